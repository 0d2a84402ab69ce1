// Jobs' browsers: the launch profiles as sessions, their clean-up whatever
// happens to the job, and several jobs sharing one loop.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "automation/browser_session.h"
#include "automation/driver/browser_context.h"
#include "automation/driver/page.h"
#include "automation/driver/playwright.h"
#include "automation/session_file.h"
#include "automation/stealth.h"
#include "common/json.h"
#include "support/page_server.h"
#include "support/shared_browser.h"
#include "support/test_loop.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;

namespace pelivo::automation {
namespace {

using driver::ProcessIdentity;

class JobBrowsers : public ::testing::Test {
  protected:
    void SetUp() override {
        app_dir_ =
            fs::temp_directory_path() / ("pelivo-jobs-" + std::to_string(std::random_device{}()));
        fs::create_directories(app_dir_);
        session_file_ = app_dir_ / "cookies" / "account.json";
        common::write_json_file(session_file_,
                                Json{{"cookies", Json::array({Json{{"name", "sid"},
                                                                   {"value", "from-file"},
                                                                   {"domain", "127.0.0.1"},
                                                                   {"path", "/"},
                                                                   {"expires", -1},
                                                                   {"httpOnly", true},
                                                                   {"secure", false},
                                                                   {"sameSite", "Lax"}}})},
                                     {"origins", Json::array()}},
                                common::FileAccess::OwnerOnly);
    }
    void TearDown() override { fs::remove_all(app_dir_); }

    SessionRequest request() const {
        SessionRequest r;
        r.session_file = session_file_;
        r.app_dir = app_dir_;
        return r;
    }

    static bool headed_possible() { return std::getenv("DISPLAY") != nullptr; }

    asio::io_context io_;
    testing::PageServer server_;
    fs::path app_dir_;
    fs::path session_file_;
};

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

TEST_F(JobBrowsers, LoginProfileIsHeadedStealthyAndGrantsNothing) {
    if (!headed_possible()) {
        GTEST_SKIP() << "headed browsers need a display (run under xvfb-run)";
    }
    server_.page("/login", "<p>login</p>");
    auto seen = testing::run_on(
        io_, with_browser_session(
                 Profile::Login, request(), [&](BrowserSession& session) -> asio::awaitable<Json> {
                     auto page = session.page();
                     co_await page->navigate(server_.url("/login"));
                     co_return co_await page->evaluate(
                         "async () => [navigator.webdriver, navigator.plugins.length > 0, typeof "
                         "window.chrome,"
                         " (await navigator.permissions.query({name: 'geolocation'})).state]");
                 }));
    EXPECT_EQ(seen[0], nullptr) << "navigator.webdriver reads as undefined";
    EXPECT_EQ(seen[1], true);
    EXPECT_EQ(seen[2], "object");
    EXPECT_NE(seen[3], "granted");
}

TEST_F(JobBrowsers, PublishProfileLoadsTheSessionFileAndSavesItBackOwnerOnly) {
    if (!headed_possible()) {
        GTEST_SKIP() << "headed browsers need a display (run under xvfb-run)";
    }
    auto saved = app_dir_ / "cookies" / "saved.json";
    auto echoed = testing::run_on(
        io_,
        with_browser_session(Profile::Publish, request(),
                             [&](BrowserSession& session) -> asio::awaitable<Json> {
                                 auto page = session.page();
                                 co_await page->navigate(server_.url("/cookie/echo"));
                                 auto cookie = co_await page->locator("body").text_content();
                                 auto size = co_await page->evaluate("[innerWidth, innerHeight]");
                                 co_await session.save_session(saved);
                                 co_return Json{{"cookie", cookie.value_or("")}, {"size", size}};
                             }));
    EXPECT_EQ(echoed["cookie"], "sid=from-file");
    EXPECT_EQ(echoed["size"], Json::parse("[1440, 900]"));
    struct stat info {};
    ASSERT_EQ(::stat(saved.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);
    EXPECT_EQ(load_session_state(saved)["cookies"][0]["value"], "from-file");
}

TEST_F(JobBrowsers, ReplayProfileAddsTheFilesCookiesToThePersistentProfileAndHidesWebdriver) {
    auto req = request();
    req.publish_headless = true;
    auto saved = app_dir_ / "cookies" / "after-replay.json";
    auto seen = testing::run_on(
        io_, with_browser_session(
                 Profile::Replay, req, [&](BrowserSession& session) -> asio::awaitable<Json> {
                     auto page = session.page();
                     co_await page->navigate(server_.url("/cookie/echo"));
                     auto cookie = co_await page->locator("body").text_content();
                     auto webdriver = co_await page->evaluate("navigator.webdriver === undefined");
                     co_await session.save_session(saved);
                     co_return Json{{"cookie", cookie.value_or("")}, {"hidden", webdriver}};
                 }));
    EXPECT_EQ(seen["cookie"], "sid=from-file");
    EXPECT_EQ(seen["hidden"], true);
    EXPECT_TRUE(fs::is_directory(replay_profile_dir(app_dir_)));
    EXPECT_EQ(load_session_state(saved)["cookies"].size(), 1u);
}

TEST_F(JobBrowsers, AMissingSessionFileStopsTheJobBeforeAnyBrowserStarts) {
    auto req = request();
    req.session_file = app_dir_ / "cookies" / "nobody.json";
    EXPECT_THROW(testing::run_on(io_, BrowserSession::open(Profile::Scrape, req)), pelivo::Error);
    testing::expect_all_ended(testing::leftover_processes());
}

// A state the driver refuses fails the context, after the browser started:
// not a DriverError (which callers take for a failed launch) but the
// driver's own words, and the browser does not outlive it.
TEST_F(JobBrowsers, AStateTheDriverRefusesIsASetupFailureWithTheDriversText) {
    Json state = load_session_state(session_file_);
    state["cookies"][0]["sameSite"] = "Sometimes";
    common::write_json_file(session_file_, state, common::FileAccess::OwnerOnly);

    std::string text;
    bool driver_error = false;
    try {
        testing::run_on(io_, BrowserSession::open(Profile::Scrape, request()));
    } catch (const SessionSetupError& e) {
        text = e.what();
    } catch (const driver::DriverError&) {
        driver_error = true;
    }
    EXPECT_FALSE(driver_error);
    EXPECT_NE(text.find("sameSite"), std::string::npos) << text;
    EXPECT_EQ(text.find("Call log"), std::string::npos) << "the driver's words only: " << text;
    testing::expect_all_ended(testing::leftover_processes());
}

// Two jobs on one loop, each with its own driver and browser, each waiting
// three seconds in its page: the waits overlap.
TEST_F(JobBrowsers, TwoJobsOnOneLoopWaitSideBySide) {
    server_.page("/wait.html", "<p>wait</p>");
    int ready = 0;
    asio::steady_timer both_ready(io_, asio::steady_timer::time_point::max());
    std::vector<std::chrono::steady_clock::time_point> starts, ends;
    auto job = [&]() -> asio::awaitable<void> {
        auto body = [&](BrowserSession& session) -> asio::awaitable<void> {
            auto page = session.page();
            co_await page->navigate(server_.url("/wait.html"));
            // Start the waits together, so that launch times do not blur the measure.
            if (++ready == 2) {
                both_ready.cancel();
            } else {
                co_await both_ready.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            starts.push_back(std::chrono::steady_clock::now());
            co_await page->evaluate("new Promise(resolve => setTimeout(resolve, 3000))");
            ends.push_back(std::chrono::steady_clock::now());
        };
        auto req = request();
        co_await with_browser_session(Profile::Scrape, std::move(req), std::move(body));
    };
    testing::run_on(io_, [&]() -> asio::awaitable<void> { co_await (job() && job()); }());
    ASSERT_EQ(ends.size(), 2u);
    auto span = *std::max_element(ends.begin(), ends.end()) -
                *std::min_element(starts.begin(), starts.end());
    EXPECT_LT(span, std::chrono::seconds{5})
        << "two three-second waits took " << std::chrono::duration<double>(span).count() << " s";
    testing::expect_all_ended(testing::leftover_processes());
}

// The worker's time limit cancels a job at its next wait; the job's browser
// and driver must not outlive it.
TEST_F(JobBrowsers, ACancelledJobLeavesNoProcessBehind) {
    std::vector<ProcessIdentity> processes;
    bool navigating = false;
    auto job = [&]() -> asio::awaitable<void> {
        auto body = [&](BrowserSession& session) -> asio::awaitable<void> {
            processes = session.driver().connection()->processes();
            navigating = true;
            co_await session.page()->navigate(server_.url("/slow"));
        };
        auto req = request();
        co_await with_browser_session(Profile::ImageFetch, std::move(req), std::move(body));
    };
    auto limit = [&]() -> asio::awaitable<void> {
        while (!navigating) {
            co_await sleep_for(std::chrono::milliseconds{50});
        }
        co_await sleep_for(std::chrono::milliseconds{500});
    };
    auto outcome = testing::run_on(
        io_, [&]() -> asio::awaitable<std::variant<std::monostate, std::monostate>> {
            co_return co_await (job() || limit());
        }());
    EXPECT_EQ(outcome.index(), 1u) << "the time limit won";
    ASSERT_GT(processes.size(), 1u) << "the driver and its browser ran";
    testing::expect_all_ended(processes);
    testing::expect_all_ended(testing::leftover_processes());
}

// Jobs of a pool share its driver and browser, each in its own context:
// one job cancelled at a wait closes only its context, the other goes on,
// and the browser closes a moment after the last job.
TEST_F(JobBrowsers, JobsOfAPoolShareOneBrowserAndItClosesAfterTheLast) {
    server_.page("/wait.html", "<p>wait</p>");
    auto pool = BrowserPool::create(Profile::Scrape, std::chrono::milliseconds{300});
    std::vector<std::shared_ptr<driver::Browser>> browsers;
    std::vector<std::shared_ptr<driver::BrowserContext>> contexts;
    bool second_done = false;
    auto job = [&](bool stays) -> asio::awaitable<void> {
        auto body = [&, stays](BrowserSession& session) -> asio::awaitable<void> {
            EXPECT_TRUE(session.shared());
            browsers.push_back(session.browser());
            contexts.push_back(session.context());
            auto page = session.page();
            co_await page->navigate(server_.url("/wait.html"));
            co_await page->evaluate(stays ? "new Promise(r => setTimeout(r, 60000))"
                                          : "new Promise(r => setTimeout(r, 4000))");
            second_done = true;
        };
        auto req = request();
        req.pool = pool;
        co_await with_browser_session(Profile::Scrape, std::move(req), std::move(body));
    };
    auto limit = [&]() -> asio::awaitable<void> {
        while (contexts.size() < 2) {
            co_await sleep_for(std::chrono::milliseconds{50});
        }
        co_await sleep_for(std::chrono::milliseconds{1000});
    };
    auto cancelled_job = [&]() -> asio::awaitable<void> { co_await (job(true) || limit()); };
    testing::run_on(io_,
                    [&]() -> asio::awaitable<void> { co_await (cancelled_job() && job(false)); }());

    EXPECT_TRUE(second_done) << "the cancelled job's close left the other job running";
    ASSERT_EQ(browsers.size(), 2u);
    EXPECT_EQ(browsers[0], browsers[1]);
    EXPECT_NE(contexts[0], contexts[1]);
    EXPECT_EQ(pool->launches(), 1);
    EXPECT_EQ(pool->peak_sessions(), 2);
    EXPECT_EQ(pool->sessions(), 0);
    ASSERT_FALSE(browsers[0]->is_closed()) << "kept for the linger time";
    testing::run_on(io_, sleep_for(std::chrono::milliseconds{3000}));
    EXPECT_TRUE(browsers[0]->is_closed());
    testing::expect_all_ended(testing::leftover_processes());
}

}  // namespace
}  // namespace pelivo::automation
