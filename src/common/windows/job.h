#pragma once

#ifdef _WIN32

#include "common/windows/handle.h"

namespace pelivo::common::windows {

// Puts `process` into the job that ties our children to us: the program holds
// the job's only handle for its whole life and never closes it, and the
// system kills every process in the job when that handle goes, however the
// program ends (exit, crash, a kill from the task manager). Processes the
// child starts join the job too. Returns false, with GetLastError() set, when
// the job cannot be made or the process cannot join it.
bool tie_to_program(HANDLE process);

}  // namespace pelivo::common::windows

#endif
