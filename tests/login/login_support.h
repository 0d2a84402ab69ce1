#pragma once

#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "engine/login_flow.h"
#include "support/processes.h"

namespace pelivo::test {

// Every process this binary started (driver, browser) has ended, waiting a
// little for those on their way out.
inline void expect_no_process_left() {
    for (int pid : processes_left()) {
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
