#pragma once

#include <functional>

#include "common/background.h"

// Work that must not hold up the UI thread (a pairing request, a tray action,
// a back-end call) runs on a thread of its own that nobody waits for.
namespace pelivo::desktop {

using Job = std::function<void()>;
// Starts `job` somewhere other than the calling thread and returns at once.
using Spawn = std::function<void(Job job)>;

// Runs each job on a new detached thread (common::run_detached).
Spawn detached_spawn();

using common::run_guarded;

}  // namespace pelivo::desktop
