#pragma once

#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "automation/driver/driver_process.h"
#include "engine/login_flow.h"

namespace pelivo::test {

// Every process this binary started (driver, browser) has ended, waiting a
// little for those on their way out.
inline void expect_no_process_left() {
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
    for (int pid : running()) {
        ADD_FAILURE() << "process " << pid << " outlived the login";
    }
}

// A login job limit of the test's own while it is in scope.
class LoginJobLimit {
  public:
    explicit LoginJobLimit(std::chrono::milliseconds limit) {
        engine::set_login_job_limit_for_testing(limit);
    }
    ~LoginJobLimit() { engine::set_login_job_limit_for_testing(std::nullopt); }
    LoginJobLimit(const LoginJobLimit&) = delete;
    LoginJobLimit& operator=(const LoginJobLimit&) = delete;
};

}  // namespace pelivo::test
