/*
 * Starts one driver and browser on demand and shares them among the tests of a binary, while every
 * test gets a context and page of its own. The global environment at the bottom shuts the browser
 * down after the last test and then looks for child processes that are still alive.
 */
#include "support/shared_browser.h"

#include <unistd.h>

#include <thread>

#include "automation/browser_lookup.h"

namespace pelivo::testing {

using namespace automation::driver;

LaunchOptions test_launch_options(bool headless) {
    LaunchOptions options;
    options.headless = headless;
    options.executable = automation::development_browser();
    options.args = automation::with_environment_switches({});
    return options;
}

SharedBrowser& SharedBrowser::get() {
    static SharedBrowser* shared =
        new SharedBrowser();  // lives until the environment shuts it down
    return *shared;
}

const std::shared_ptr<Browser>& SharedBrowser::browser() {
    // shut_down() resets both members, so a call after it would start a new driver and browser.
    if (!browser_) {
        driver_.emplace(run(Driver::start()));
        browser_ = run(driver_->chromium()->launch(test_launch_options()));
    }
    return browser_;
}

void SharedBrowser::shut_down() {
    if (driver_) {
        run(driver_->close());
        driver_.reset();
        browser_.reset();
    }
}

void BrowserTest::SetUp() {
    auto& shared = SharedBrowser::get();
    context_ = shared.run(shared.browser()->new_context());
    page_ = shared.run(context_->new_page());
}

void BrowserTest::TearDown() {
    // Null when SetUp() failed before it had a context; gtest calls TearDown() even then.
    if (context_) {
        SharedBrowser::get().run(context_->close());
    }
}

std::vector<ProcessIdentity> leftover_processes() {
    auto tree = process_tree(static_cast<int>(::getpid()));
    std::vector<ProcessIdentity> others;
    for (const auto& process : tree) {
        // The tree is a snapshot, so a process listed in it may have ended by now.
        if (process.pid != ::getpid() && is_running(process)) {
            others.push_back(process);
        }
    }
    return others;
}

void expect_all_ended(const std::vector<ProcessIdentity>& processes) {
    auto running = [&] {
        std::vector<int> alive;
        for (const auto& process : processes) {
            if (is_running(process)) {
                alive.push_back(process.pid);
            }
        }
        return alive;
    };
    // At most 100 waits of 50 ms, about five seconds, ending early once nothing runs.
    for (int i = 0; i < 100 && !running().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds{50});
    }
    for (int pid : running()) {
        ADD_FAILURE() << "process " << pid << " outlived its job";
    }
}

namespace {

// Closes the shared browser after the last test and insists that nothing we
// started outlives the binary.
class SharedBrowserEnvironment : public ::testing::Environment {
  public:
    void TearDown() override {
        SharedBrowser::get().shut_down();
        expect_all_ended(leftover_processes());
    }
};

// Initialising this variable registers the environment before the tests run; gtest then owns the
// object and deletes it.
[[maybe_unused]] auto* const environment =
    ::testing::AddGlobalTestEnvironment(new SharedBrowserEnvironment);

}  // namespace

}  // namespace pelivo::testing
