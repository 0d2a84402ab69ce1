#pragma once

#include <functional>

// Work that nobody waits for (a tray action, a back-end call, a report)
// runs on a thread of its own. This is the program's one way to start it.
namespace pelivo::common {

// Runs `job` and swallows what it throws, with a warning in the log: such a
// thread must never take the process down.
void run_guarded(const std::function<void()>& job) noexcept;

// Runs `job` through run_guarded on a new detached thread and returns at
// once. A thread that cannot be started loses the job; the program goes on.
void run_detached(std::function<void()> job) noexcept;

}  // namespace pelivo::common
