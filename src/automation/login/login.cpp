#include "automation/login/login.h"

#include <chrono>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "automation/browser_lookup.h"
#include "automation/browser_session.h"
#include "automation/driver/browser_context.h"
#include "automation/driver/errors.h"
#include "automation/driver/frame.h"
#include "automation/driver/page.h"
#include "automation/driver/signal.h"
#include "automation/launch_profiles.h"
#include "automation/login/account_info.h"
#include "common/pause.h"
#include "state/platforms.h"

namespace pelivo::automation::login {

namespace asio = boost::asio;
using driver::NavigateOptions;
using driver::rethrow_if_cancelled;
using driver::WaitUntil;
using std::chrono::milliseconds;

namespace {

struct LoginInput {
    std::shared_ptr<const net::ApiClient> api;
    std::filesystem::path cookie_path;
    std::string login_url;
    MessageFn on_message;
    std::string platform;
    asio::any_io_executor helpers;
};

using common::send;

// Whether, within `limit`, a main-frame navigation lands on an address
// without "login" (any letter case). Only navigations after this call count:
// the login page's own load is over by then.
asio::awaitable<bool> wait_for_leaving_login(std::shared_ptr<driver::Page> page,
                                             milliseconds limit) {
    auto left = std::make_shared<driver::Signal<bool>>(co_await asio::this_coro::executor);
    std::weak_ptr<driver::Page> weak_page = page;
    auto on_navigated = [left, weak_page](const std::shared_ptr<driver::Frame>& frame) {
        auto current = weak_page.lock();
        if (!current || frame != current->main_frame()) {
            return;  // an iframe's navigation says nothing about the login
        }
        if (state::login_finished(current->url())) {
            left->set(true);
        }
    };
    driver::Subscription watch = page->on_frame_navigated(on_navigated);
    auto outcome = co_await left->wait(driver::deadline_after(limit));
    co_return outcome.has_value();
}

// The main site's own cookies, so the session file serves its pages too.
// Nothing here may fail the login.
asio::awaitable<void> visit_main_site(std::shared_ptr<driver::BrowserContext> context) {
    std::shared_ptr<driver::Page> page;
    std::exception_ptr failure;
    try {
        const NavigateOptions loaded{.wait_until = WaitUntil::DomContentLoaded,
                                     .timeout = milliseconds{30000}};
        page = co_await context->new_page();
        co_await page->navigate(state::xhs_site_home_url(), loaded);
        co_await common::pause(3);
    } catch (...) {
        failure = std::current_exception();
    }
    rethrow_if_cancelled(failure);
    if (page) {
        failure = nullptr;
        try {
            co_await page->close();
        } catch (...) {
            failure = std::current_exception();
        }
        rethrow_if_cancelled(failure);
    }
}

asio::awaitable<void> save_login(BrowserSession& session, std::filesystem::path path) {
    std::exception_ptr failure;
    std::string reason;
    try {
        if (path.has_parent_path()) {
            std::filesystem::create_directories(path.parent_path());
        }
        co_await session.save_session(path);
    } catch (const std::exception& e) {
        failure = std::current_exception();
        reason = e.what();
    }
    rethrow_if_cancelled(failure);
    if (failure) {
        throw pelivo::Error("会话文件保存失败：" + reason);
    }
}

asio::awaitable<std::int64_t> bind_blocking(std::shared_ptr<const net::ApiClient> api,
                                            std::string nickname, std::string user_id,
                                            std::string platform) {
    co_return api->bind_account(nickname, user_id, {}, platform);
}

asio::awaitable<LoginResult> run_login(BrowserSession& session, const LoginInput& in) {
    auto page = session.page();
    auto context = session.context();

    const NavigateOptions loaded{.wait_until = WaitUntil::DomContentLoaded,
                                 .timeout = milliseconds{60000}};
    co_await page->navigate(in.login_url, loaded);
    send(in.on_message, "waiting", WAITING_TEXT);

    if (!co_await wait_for_leaving_login(page, common::scaled(SCAN_LIMIT))) {
        throw LoginError(TIMEOUT_TEXT);
    }
    send(in.on_message, "success", SCANNED_TEXT);

    AccountInfo account = co_await _grab_account_info(page, context);
    co_await visit_main_site(context);
    co_await save_login(session, in.cookie_path);

    // bind_account blocks on the network: it waits on a helper thread.
    auto bind = bind_blocking(in.api, account.nickname, account.user_id, in.platform);
    const std::int64_t id =
        co_await asio::co_spawn(in.helpers, std::move(bind), asio::use_awaitable);

    send(in.on_message, "done", "账号「" + account.nickname + "」绑定成功");
    co_return LoginResult{account.nickname, account.user_id, id};
}

}  // namespace

asio::awaitable<LoginResult> login_xhs(std::shared_ptr<const net::ApiClient> api,
                                       std::filesystem::path account_cookie_path,
                                       std::string login_url, MessageFn on_message,
                                       std::string platform, asio::any_io_executor helpers) {
    LoginInput in{std::move(api),
                  std::move(account_cookie_path),
                  login_url.empty() ? state::xhs_login_url() : std::move(login_url),
                  std::move(on_message),
                  platform.empty() ? std::string("xhs") : std::move(platform),
                  std::move(helpers)};
    auto body = [&in](BrowserSession& session) { return run_login(session, in); };
    const SessionRequest fresh;  // the login profile starts from no stored state
    std::optional<LoginResult> result;
    std::string missing;
    try {
        // Closes context and browser at every end, a cancellation included.
        result = co_await with_browser_session(Profile::Login, fresh, body);
    } catch (const BrowserMissingError& e) {
        missing = e.what();  // a packaged build without its browser: nothing was started
    }
    if (!result) {
        throw LoginError(missing);
    }
    co_return std::move(*result);
}

}  // namespace pelivo::automation::login
