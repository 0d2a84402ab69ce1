#include "automation/browser_session.h"

#include <string>

#include <boost/asio/this_coro.hpp>

#include "automation/driver/browser_context.h"
#include "automation/driver/page.h"
#include "automation/driver/playwright.h"
#include "automation/session_file.h"
#include "automation/stealth.h"
#include "common/log.h"
#include "state/paths.h"

namespace asio = boost::asio;

namespace pelivo::automation {

BrowserSession::~BrowserSession() {
    // Dropped without close(): its own driver takes the browser down with
    // it; a shared browser loses this session's place (its context goes
    // with the browser).
    if (pool_) {
        pool_->release(host_, /*linger=*/false);
    }
}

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

    std::unique_ptr<BrowserSession> session(new BrowserSession(profile));
    // From here on a failure drops `session`: a driver of its own takes the
    // browser down with it, a place on a shared browser is given back.
    auto options = launch_options(profile, std::move(executable), request.publish_headless);
    auto context_opts = context_options(profile);
    if (request.pool && request.pool->profile() == which && !profile.persistent) {
        session->host_ = co_await request.pool->lease(std::move(options), request.driver_command);
        session->pool_ = request.pool;
    } else {
        session->host_ = std::make_shared<BrowserHost>();
        BrowserHost& host = *session->host_;
        host.driver = co_await driver::Driver::start(request.driver_command);
        auto chromium = host.driver.chromium();
        if (profile.persistent) {
            auto folder = replay_profile_dir(app_dir);
            std::filesystem::create_directories(folder);
            session->context_ =
                co_await chromium->launch_persistent_context(folder, options, context_opts);
            host.browser = session->context_->browser();
        } else {
            host.browser = co_await chromium->launch(options);
        }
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
        // A context half made must not stay in a browser other jobs share.
        if (session->shared()) {
            co_await asio::this_coro::reset_cancellation_state();
            co_await session->close();
        }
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
        context_ = co_await host_->browser->new_context(context_opts);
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
    auto context = context_;
    std::exception_ptr failure;
    if (context) {
        failure = co_await bounded_close_step(context->close());
    }
    if (pool_) {
        // The browser stays for the other jobs; the pool closes it after the last.
        auto pool = std::move(pool_);
        pool->release(host_, /*linger=*/true);
        driver::rethrow_if_cancelled(failure);
        co_return;
    }
    if (driver::is_cancellation(failure)) {
        // No more waiting: end the driver and everything below it now.
        host_->driver.connection()->terminate("浏览器驱动连接已关闭");
        std::rethrow_exception(failure);
    }
    co_await host_->close();
}

}  // namespace pelivo::automation
