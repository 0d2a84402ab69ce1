/*
 * Wraps common::run_detached as a Spawn, moving each job into it.
 */
#include "desktop/background.h"

#include <utility>

namespace pelivo::desktop {

Spawn detached_spawn() {
    return [](Job job) { common::run_detached(std::move(job)); };
}

}  // namespace pelivo::desktop
