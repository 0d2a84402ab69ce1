#pragma once

#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "automation/driver/driver_process.h"

namespace pelivo::test {

// The processes this binary started (driver, browser) that still run, after
// waiting up to ten seconds for those on their way out.
inline std::vector<int> processes_left() {
    auto running = [] {
        std::vector<int> alive;
        for (const auto& process : automation::driver::process_tree(static_cast<int>(::getpid()))) {
            if (process.pid != ::getpid() && automation::driver::is_running(process)) {
                alive.push_back(process.pid);
            }
        }
        return alive;
    };
    for (int i = 0; i < 200 && !running().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds{50});
    }
    return running();
}

}  // namespace pelivo::test
