#pragma once

#include <filesystem>

namespace pelivo::update {

// The path the running program was started from.
std::filesystem::path started_executable();

// Starts `executable` as a new process without arguments, not waiting for
// it; false when it could not be started.
bool start_program(const std::filesystem::path& executable);

// Starts the program anew from the running executable's path (a failure to
// start it is ignored) and ends this process with status 0: by an orderly
// exit on the main thread, at once on any other thread, where unwinding
// static objects under the program's running threads is not safe.
[[noreturn]] void self_restart();

}  // namespace pelivo::update
