#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

// Who logged in: the nickname and user id read from the creator portal's
// home page, with fallbacks so that neither is ever empty.
namespace pelivo::automation::driver {
class BrowserContext;
class Page;
}  // namespace pelivo::automation::driver

namespace pelivo::automation::login {

struct AccountInfo {
    std::string nickname;
    std::string user_id;
};

// The nickname selectors, tried in this order.
inline constexpr const char* NICKNAME_SELECTORS[] = {
    "div.user-name",
    "span.nickname",
    ".account-name",
    "div.sidebar-header span",
    "div[class*=\"user\"] span[class*=\"name\"]",
};

// Opens the creator home on `page` and reads the account there. Whatever
// the page fails to give is filled in: "小红书账号{seconds mod 100000}" for the
// nickname; for the user id the first 16 characters of the context's
// `web_session` cookie, or the current time in milliseconds. Page failures
// are swallowed; only a failure to read the context's cookies is thrown (and
// a cancellation).
boost::asio::awaitable<AccountInfo> _grab_account_info(
    std::shared_ptr<driver::Page> page, std::shared_ptr<driver::BrowserContext> context);

}  // namespace pelivo::automation::login
