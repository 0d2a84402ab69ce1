#include "common/background.h"

#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "common/log.h"

namespace pelivo::common {

void run_guarded(const std::function<void()>& job) noexcept {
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

void run_detached(std::function<void()> job) noexcept {
    try {
        std::thread([job = std::move(job)] { run_guarded(job); }).detach();
    } catch (...) {
        // Out of threads: the job is lost, the program goes on.
    }
}

}  // namespace pelivo::common
