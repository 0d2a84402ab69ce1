#include "desktop/background.h"

#include <exception>
#include <thread>

#include "common/log.h"

namespace pelivo::desktop {

void run_guarded(const Job& job) noexcept {
    try {
        if (job) {
            job();
        }
    } catch (const std::exception& e) {
        log::warning(std::string("后台操作失败：") + e.what());
    } catch (...) {
        log::warning("后台操作失败");
    }
}

Spawn detached_spawn() {
    return [](Job job) {
        try {
            std::thread([job = std::move(job)] { run_guarded(job); }).detach();
        } catch (...) {
            // Out of threads: the action is lost, the program goes on.
        }
    };
}

}  // namespace pelivo::desktop
