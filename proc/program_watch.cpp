#include "proc/program_watch.h"

#include <utility>

ProgramWatch::ProgramWatch(std::string name, ProcessSystem& system)
    : m_name(std::move(name)), m_system(system) {}

bool ProgramWatch::Seen() { return FindProcess(m_name.c_str(), FindFirst, m_system) != 0; }
