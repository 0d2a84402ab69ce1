#include "automation/browser_session.h"

#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "automation/driver/browser_context.h"
#include "automation/driver/page.h"
#include "automation/driver/playwright.h"
#include "automation/session_file.h"
#include "automation/stealth.h"
#include "common/log.h"
#include "state/paths.h"

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace pelivo::automation {
namespace {

// How long one clean-up step may take before we stop asking nicely.
constexpr driver::Timeout CLOSE_STEP_LIMIT{10'000};

// `step`'s failure as a value, so that a race against a timer ends when the
// step ends, however it ends.
asio::awaitable<std::exception_ptr> settled(asio::awaitable<void> step) {
    try {
        co_await std::move(step);
    } catch (...) {
        co_return std::current_exception();
    }
    co_return nullptr;
}

// Runs `step` for at most CLOSE_STEP_LIMIT; returns its failure (a time-out
// included) rather than throwing it.
asio::awaitable<std::exception_ptr> bounded(asio::awaitable<void> step) {
    try {
        asio::steady_timer limit(co_await asio::this_coro::executor, CLOSE_STEP_LIMIT);
        auto outcome = co_await (settled(std::move(step)) || limit.async_wait(asio::use_awaitable));
        if (outcome.index() == 0) {
            co_return std::get<0>(outcome);
        }
        co_return std::make_exception_ptr(
            driver::timeout_error(CLOSE_STEP_LIMIT.count(), "a close"));
    } catch (...) {
        co_return std::current_exception();
    }
}

}  // namespace

BrowserSession::BrowserSession(const LaunchProfile& profile, driver::Driver driver)
    : profile_(&profile), driver_(std::move(driver)) {}

BrowserSession::~BrowserSession() = default;  // the driver's own destructor kills what is left

asio::awaitable<std::unique_ptr<BrowserSession>> BrowserSession::open(Profile which,
                                                                      SessionRequest request) {
    const LaunchProfile& profile = launch_profile(which);
    const auto app_dir = request.app_dir ? *request.app_dir : state::app_dir();

    // Everything that can fail without a browser fails before one starts.
    auto executable = choose_executable(profile.executable, app_dir);
    std::optional<Json> state;
    if ((profile.state_loaded == StateLoaded::SessionFile ||
         profile.state_loaded == StateLoaded::SessionFileWhenGiven) &&
        request.session_file) {
        state = load_session_state(*request.session_file);
    } else if (profile.state_loaded == StateLoaded::SessionFile) {
        throw pelivo::Error("缺少会话文件，无法打开浏览器");
    }

    auto driver = co_await driver::Driver::start(request.driver_command);
    std::unique_ptr<BrowserSession> session(new BrowserSession(profile, std::move(driver)));
    // From here on a failure drops `session`, whose driver takes the browser down with it.
    auto options = launch_options(profile, std::move(executable), request.publish_headless);
    auto context_opts = context_options(profile);
    auto chromium = session->driver_.chromium();
    if (profile.persistent) {
        auto folder = replay_profile_dir(app_dir);
        std::filesystem::create_directories(folder);
        session->context_ =
            co_await chromium->launch_persistent_context(folder, options, context_opts);
        session->browser_ = session->context_->browser();
    } else {
        session->browser_ = co_await chromium->launch(options);
    }

    // The browser runs: what fails from here on is this job's context or
    // page (a session state the driver refuses, a page that will not open),
    // which the job reports as its own failure rather than a failed launch.
    std::exception_ptr failure;
    try {
        co_await session->_open_context_and_page(std::move(request), std::move(context_opts),
                                                 std::move(state));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        driver::rethrow_if_cancelled(failure);
        throw SessionSetupError(automation::driver::failure_text(failure, "浏览器页面无法打开"));
    }
    co_return session;
}

asio::awaitable<void> BrowserSession::_open_context_and_page(SessionRequest request,
                                                             driver::ContextOptions context_opts,
                                                             std::optional<Json> state) {
    const LaunchProfile& profile = *profile_;
    if (profile.persistent) {
        if (request.session_file) {
            // Added on top of what the profile keeps; an unreadable file just means no cookies.
            if (auto cookies = read_session_cookies(*request.session_file);
                cookies && !cookies->empty()) {
                std::exception_ptr failure;
                try {
                    co_await context_->add_cookies(*cookies);
                } catch (...) {
                    failure = std::current_exception();
                }
                if (driver::is_cancellation(failure)) {
                    std::rethrow_exception(failure);
                }
                if (failure) {
                    log::warning("会话文件中的 Cookie 无法加入浏览器配置，继续运行");
                }
            }
        }
        auto pages = context_->pages();
        page_ = pages.empty() ? co_await context_->new_page() : pages.front();
    } else {
        context_opts.storage_state = std::move(state);
        context_ = co_await browser_->new_context(context_opts);
        if (profile.init_scripts == InitScripts::StealthOnContext) {
            co_await add_stealth_script(context_);
        }
        page_ = co_await context_->new_page();
    }
    if (profile.init_scripts == InitScripts::WebdriverOnPage) {
        co_await hide_webdriver(page_);
    }
}

asio::awaitable<void> BrowserSession::save_session(std::filesystem::path path) {
    auto context = context_;
    co_await automation::save_session(context, std::move(path));
}

asio::awaitable<void> BrowserSession::close() {
    if (closed_) {
        co_return;
    }
    closed_ = true;
    std::exception_ptr cancelled;
    auto step = [&](std::exception_ptr failure) {
        if (driver::is_cancellation(failure) && !cancelled) {
            cancelled = failure;
        }
    };
    auto context = context_;
    auto browser = browser_;
    if (context && !cancelled) {
        step(co_await bounded(context->close()));
    }
    if (browser && !cancelled) {
        step(co_await bounded(browser->close()));
    }
    if (!cancelled) {
        step(co_await bounded(driver_.close()));
    }
    if (cancelled) {
        // No more waiting: end the driver and everything below it now.
        driver_.connection()->terminate("浏览器驱动连接已关闭");
        std::rethrow_exception(cancelled);
    }
}

}  // namespace pelivo::automation
