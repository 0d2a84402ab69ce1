#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "automation/driver/browser_context.h"
#include "automation/driver/driver.h"
#include "automation/driver/page.h"
#include "automation/driver/playwright.h"
#include "support/page_server.h"
#include "support/test_loop.h"

namespace pelivo::testing {

// Launch options of the tests: this machine's browser, headless unless told,
// with the switches the environment needs.
automation::driver::LaunchOptions test_launch_options(bool headless = true);

// One loop, one driver and one headless Chromium for a whole test binary,
// started on first use and closed by the binary's environment, which then
// checks that no process of ours is left.
class SharedBrowser {
  public:
    static SharedBrowser& get();

    boost::asio::io_context& io() { return io_; }
    PageServer& server() { return server_; }
    const std::shared_ptr<automation::driver::Browser>& browser();
    automation::driver::Driver& driver() {
        browser();
        return *driver_;
    }

    template <typename T>
    T run(boost::asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds{120}) {
        return run_on(io_, std::move(task), limit);
    }

    void shut_down();

  private:
    SharedBrowser() = default;
    boost::asio::io_context io_;
    PageServer server_;
    std::optional<automation::driver::Driver> driver_;
    std::shared_ptr<automation::driver::Browser> browser_;
};

// A fresh context and page in the shared browser for each test.
class BrowserTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    template <typename T>
    T run(boost::asio::awaitable<T> task) {
        return SharedBrowser::get().run(std::move(task));
    }
    PageServer& server() { return SharedBrowser::get().server(); }

    std::shared_ptr<automation::driver::BrowserContext> context_;
    std::shared_ptr<automation::driver::Page> page_;
};

// The processes below this test process (itself excluded) that still run.
std::vector<automation::driver::ProcessIdentity> leftover_processes();

// Expects every one of `processes` to have ended. A killed process takes a
// moment to be gone, so this waits up to a few seconds before it judges.
void expect_all_ended(const std::vector<automation::driver::ProcessIdentity>& processes);

}  // namespace pelivo::testing
