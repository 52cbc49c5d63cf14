// The framework's console application that only sleeps: the floor of the
// watchdog's memory, which it measures itself against.
#include <unistd.h>
#include <wx/app.h>

class Sleeper : public wxAppConsole {
 public:
  int OnRun() override {
    for (;;) pause();
  }
};

wxIMPLEMENT_APP_CONSOLE(Sleeper);
