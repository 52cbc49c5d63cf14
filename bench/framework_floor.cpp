// The floor loop in the framework's console application: the least that a
// steady cycle asks of the kernel, made by a process with the framework's
// image. On a virtual machine a wake-up costs more the more a process holds
// resident (doc/cost.md), so this is the floor for any program on the
// framework. Arguments: the heartbeat file, the watched pid.
#include <wx/app.h>

#include <string>

#include "bench/floor_loop.h"

class FrameworkFloor : public wxAppConsole {
 public:
  // Its arguments are its own: no parse of a command line.
  bool OnInit() override { return true; }
  int OnRun() override {
    if (argc != 3) return 2;
    const std::string heartbeat = argv[1].ToStdString();
    const std::string pid = argv[2].ToStdString();
    bench::FloorLoop(heartbeat.c_str(), pid.c_str());
  }
};

wxIMPLEMENT_APP_CONSOLE(FrameworkFloor);
