#pragma once

#include <functional>

// Work that must not hold up the UI thread (a pairing request, a tray action,
// a back-end call) runs on a thread of its own that nobody waits for.
namespace pelivo::desktop {

using Job = std::function<void()>;
// Starts `job` somewhere other than the calling thread and returns at once.
using Spawn = std::function<void(Job job)>;

// Runs each job on a new detached std::thread. A job's own failure is
// swallowed (a thread must never take the process down), and so is a failure
// to start the thread.
Spawn detached_spawn();

// Runs `job` and swallows what it throws; what detached_spawn's threads run.
void run_guarded(const Job& job) noexcept;

}  // namespace pelivo::desktop
