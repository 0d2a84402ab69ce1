#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "common/message.h"
#include "net/api.h"

// The QR-code login: opens a visible browser on a platform's login page,
// waits for the operator to scan the code with the platform's phone app,
// reads the account's nickname and user id, writes the browser's state into
// a session file and registers the account with the back-end.
namespace pelivo::automation::login {

// The login's own failures: the shipped browser is missing, or nobody
// scanned in time. The text is meant for the operator.
class LoginError : public pelivo::Error {
  public:
    using pelivo::Error::Error;
};

struct LoginResult {
    std::string account_name;              // the nickname, or its fallback
    std::string account_id;                // the platform's user id, or its fallback
    std::int64_t platform_account_id = 0;  // the back-end's id; 0 when its reply named none
};

// Progress for the operator: (status word, text). A callback that throws is ignored.
using common::MessageFn;

// How long the operator has for the scan, in seconds (stretched by the time scale).
inline constexpr double SCAN_LIMIT = 180;

inline constexpr const char* WAITING_TEXT = "请在浏览器窗口中用小红书 App 扫码登录…";
inline constexpr const char* SCANNED_TEXT = "登录成功，正在获取账号信息…";
inline constexpr const char* TIMEOUT_TEXT = "登录超时（3分钟），请重新尝试";

// Runs the whole login in a browser of the login profile and closes it at
// every end, a cancellation included.
//
// `login_url`: the page to open; empty means the creator portal's login.
// `platform`: the key sent with bind_account.
// `helpers`: where the blocking bind_account call runs, so the loop stays
// free for other jobs meanwhile (the worker passes its helper pool).
//
// Messages: "waiting" once the page has loaded, "success" once it has left
// the login address, "done" once the back-end accepted the binding. Failures
// are thrown, never sent: LoginError (browser missing, no scan in time),
// DriverError (launch or page load), SessionSetupError (no context or page
// after the launch), pelivo::Error (session file not written), net::ApiError
// (binding refused; the session file stays).
//
// Runs on the caller's loop; parameters are copied into the coroutine.
boost::asio::awaitable<LoginResult> login_xhs(std::shared_ptr<const net::ApiClient> api,
                                              std::filesystem::path account_cookie_path,
                                              std::string login_url, MessageFn on_message,
                                              std::string platform,
                                              boost::asio::any_io_executor helpers);

}  // namespace pelivo::automation::login
