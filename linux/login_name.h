#ifndef WATCHDOG_LINUX_LOGIN_NAME_H
#define WATCHDOG_LINUX_LOGIN_NAME_H

#include <string>

/// The login name of the real user, from the user database; empty when it
/// has no entry there.
std::string LoginName();

#endif
