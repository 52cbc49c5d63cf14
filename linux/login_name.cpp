#include "linux/login_name.h"

#include <pwd.h>
#include <unistd.h>

std::string LoginName() {
  const passwd* user = getpwuid(getuid());
  return user ? user->pw_name : "";
}
