#include "automation/login/account_info.h"

#include <chrono>
#include <exception>

#include "automation/driver/browser_context.h"
#include "automation/driver/errors.h"
#include "automation/driver/page.h"
#include "common/async.h"
#include "common/json.h"
#include "common/pause.h"
#include "common/text.h"
#include "state/platforms.h"

namespace pelivo::automation::login {

namespace asio = boost::asio;
using driver::rethrow_if_cancelled;
using std::chrono::milliseconds;

namespace {

// The portal keeps its state in one of two page globals; the user id is the
// value under the first of its usual keys: five or more letters and digits
// when quoted (the platform's ids are 24 hexadecimal characters), five or
// more digits when written as a number.
constexpr const char* USER_ID_SCRIPT = R"JS(() => {
  try {
    const state = window.__INITIAL_STATE__ ?? window._ROUTER_DATA ?? {};
    const text = JSON.stringify(state);
    const match = /"(?:userId|user_id|userNo)":(?:"([A-Za-z0-9]{5,})|(\d{5,}))/.exec(text || '');
    return match ? (match[1] ?? match[2]) : '';
  } catch (e) {
    return '';
  }
})JS";

constexpr std::size_t WEB_SESSION_CHARS = 16;

asio::awaitable<std::string> read_nickname(std::shared_ptr<driver::Page> page) {
    for (const char* selector : NICKNAME_SELECTORS) {
        std::exception_ptr failure;
        std::string text;
        try {
            auto match = page->locator(selector).first();
            if (co_await match.count() > 0) {
                auto content = co_await match.text_content();  // absent counts as empty
                text = common::trim(content ? *content : std::string());
            }
        } catch (...) {
            failure = std::current_exception();
        }
        rethrow_if_cancelled(failure);
        if (!text.empty()) {
            co_return text;
        }
    }
    co_return std::string();
}

asio::awaitable<std::string> read_user_id(std::shared_ptr<driver::Page> page) {
    auto found = co_await common::attempt(page->evaluate(USER_ID_SCRIPT));
    if (found.failure || !found.value->is_string()) {
        co_return std::string();
    }
    co_return found.value->get<std::string>();
}

std::string now_milliseconds() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::to_string(std::chrono::duration_cast<milliseconds>(now).count());
}

}  // namespace

asio::awaitable<AccountInfo> _grab_account_info(std::shared_ptr<driver::Page> page,
                                                std::shared_ptr<driver::BrowserContext> context) {
    AccountInfo info;
    {
        // Whichever login page was used, the account is read on the creator home.
        std::exception_ptr failure;
        const driver::NavigateOptions loaded{.wait_until = driver::WaitUntil::DomContentLoaded,
                                             .timeout = milliseconds{60000}};
        try {
            co_await page->navigate(state::xhs_home_url(), loaded);
            co_await common::pause(3);
        } catch (...) {
            failure = std::current_exception();
        }
        rethrow_if_cancelled(failure);
    }
    info.nickname = co_await read_nickname(page);
    info.user_id = co_await read_user_id(page);

    if (info.nickname.empty()) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
        info.nickname = "小红书账号" + std::to_string(seconds % 100000);
    }
    if (info.user_id.empty()) {
        // The session cookie stands in for the id; without it, the moment does.
        Json cookies = co_await context->cookies();
        std::string web_session;
        if (cookies.is_array()) {
            for (const auto& cookie : cookies) {
                if (cookie.is_object() && cookie.value("name", Json()) == "web_session") {
                    const Json& value = cookie.value("value", Json());
                    web_session = value.is_string() ? value.get<std::string>() : std::string();
                    break;
                }
            }
        }
        info.user_id = web_session.empty() ? now_milliseconds()
                                           : common::utf8_cut(web_session, WEB_SESSION_CHARS);
    }
    co_return info;
}

}  // namespace pelivo::automation::login
