#pragma once

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "automation/browser_pool.h"
#include "automation/driver/driver.h"
#include "automation/driver/errors.h"
#include "automation/driver/types.h"
#include "automation/launch_profiles.h"
#include "common/json.h"

// One job's browser: a context and its first page, in a browser started
// under a launch profile, either with a driver of its own or on the browser
// a BrowserPool shares. Whatever happens to the job, its context is closed,
// and its own browser and driver ended: close() does it politely, and a
// session dropped without close() kills them all (a shared browser stays for
// the other jobs; the pool closes it after the last).
//
// Thread safety: belongs to the loop it was opened on (a worker job or a
// recording thread's own loop).
namespace pelivo::automation {

namespace driver {
class Browser;
class BrowserContext;
class Page;
}  // namespace driver

struct SessionRequest {
    // The session file the profile loads (publish, scrape, image fetch:
    // required; record: optional; replay: its cookies only).
    std::optional<std::filesystem::path> session_file;
    // settings.json's publish_headless, read by the replay profile.
    bool publish_headless = false;
    // Where ms-playwright/ and browser_profiles/ are; the application directory by default.
    std::optional<std::filesystem::path> app_dir;
    // Another driver than the located one (tests).
    std::optional<driver::DriverCommand> driver_command;
    // The browser to share with other jobs, when it is one of this profile
    // (a persistent profile never shares); none: a browser of the job's own.
    std::shared_ptr<BrowserPool> pool;
};

// The browser started, but its context or first page could not be made: the
// driver refused the session file's state, or the page would not open. The
// text is the driver's own. Not a DriverError, so that callers which hand a
// failed launch on can tell the two apart.
class SessionSetupError : public pelivo::Error {
  public:
    using pelivo::Error::Error;
};

class BrowserSession {
  public:
    // Starts driver, browser, context and page as `profile` says. Throws
    // BrowserMissingError (no process started) when a packaged build lacks
    // the browser, pelivo::Error when a required session file cannot be
    // read, DriverError when the driver or the browser cannot be started,
    // SessionSetupError when the context or the page cannot be made after
    // that; nothing is left running.
    static boost::asio::awaitable<std::unique_ptr<BrowserSession>> open(Profile profile,
                                                                        SessionRequest request);

    ~BrowserSession();
    BrowserSession(const BrowserSession&) = delete;
    BrowserSession& operator=(const BrowserSession&) = delete;

    const LaunchProfile& profile() const { return *profile_; }
    driver::Driver& driver() { return host_->driver; }
    const std::shared_ptr<driver::Browser>& browser() const { return host_->browser; }
    // Whether the browser is one a pool shares.
    bool shared() const { return pool_ != nullptr; }
    const std::shared_ptr<driver::BrowserContext>& context() const { return context_; }
    const std::shared_ptr<driver::Page>& page() const { return page_; }

    // Writes the context's (or the persistent profile's) state to `path`, owner-only.
    boost::asio::awaitable<void> save_session(std::filesystem::path path);

    // Closes the context, then (unless shared) the browser, then ends the
    // driver, each step bounded in time and its failure ignored. Safe to call
    // again. A cancellation during it still ends everything of the job's
    // own, then propagates.
    boost::asio::awaitable<void> close();

  private:
    explicit BrowserSession(const LaunchProfile& profile) : profile_(&profile) {}
    // The context (unless the persistent launch made it), its scripts and the first page.
    boost::asio::awaitable<void> _open_context_and_page(SessionRequest request,
                                                        driver::ContextOptions context_opts,
                                                        std::optional<Json> state);

    const LaunchProfile* profile_;
    std::shared_ptr<BrowserHost> host_;
    std::shared_ptr<BrowserPool> pool_;  // set while the session holds a place on it
    std::shared_ptr<driver::BrowserContext> context_;
    std::shared_ptr<driver::Page> page_;
    bool closed_ = false;
};

// Runs `body(session)` on a session of `profile` and closes the session
// afterwards, also when the body fails or the job is cancelled (then the
// close runs to its end before the cancellation goes on). Returns the body's
// result.
template <typename Body>
auto with_browser_session(Profile profile, SessionRequest request, Body body)
    -> decltype(body(std::declval<BrowserSession&>())) {
    using Result = typename decltype(body(std::declval<BrowserSession&>()))::value_type;
    auto session = co_await BrowserSession::open(profile, std::move(request));
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<Result>, bool, Result>> result;
    try {
        if constexpr (std::is_void_v<Result>) {
            co_await body(*session);
            result = true;
        } else {
            result = co_await body(*session);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (driver::is_cancellation(failure)) {
        // Cancelled at a wait: lift the cancellation for the clean-up's own waits.
        co_await boost::asio::this_coro::reset_cancellation_state();
    }
    co_await session->close();
    if (failure) {
        std::rethrow_exception(failure);
    }
    if constexpr (!std::is_void_v<Result>) {
        co_return std::move(*result);
    }
}

}  // namespace pelivo::automation
