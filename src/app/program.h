#pragma once

#include <functional>

// The whole program, from the QApplication to the end of the process.
namespace pelivo::app {

// Builds the application, runs the start-up sequence and, once paired, the
// runtime until "退出". Never returns: the process ends with the program's
// status. `on_started` runs on the UI thread right after the QApplication
// exists (a scripted run drives the windows from there); the program itself
// passes nothing.
[[noreturn]] void program_main(int argc, char** argv, const std::function<void()>& on_started = {});

}  // namespace pelivo::app
