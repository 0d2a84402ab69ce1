#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/message.h"
#include "net/api.h"

// What the engine's login job hands to the QR-code login flow and gets back.
namespace pelivo::engine {

using common::MessageFn;
using common::send;

struct LoginRequest {
    std::shared_ptr<const net::ApiClient> api;
    std::filesystem::path session_file;    // the temporary name in cookies/
    std::string login_url;                 // the catalogue entry's login page
    MessageFn on_message;                  // may be empty
    std::string platform;                  // the key as given, sent with bind_account
    boost::asio::any_io_executor helpers;  // for the flow's blocking calls
};

struct LoginOutcome {
    std::string account_name;
    std::int64_t platform_account_id = 0;  // 0: the back-end named none
};

// Runs on the worker's loop; writes the session at `session_file` and binds
// the account, or throws with a text for the operator.
using LoginFlow = std::function<boost::asio::awaitable<LoginOutcome>(LoginRequest)>;

// The QR-code login in a visible browser.
LoginFlow builtin_login_flow();

// Room, in real seconds, for everything a login does besides waiting for the
// scan: starting the browser, loading its pages, reading the account, saving
// the session and binding it.
inline constexpr double LOGIN_MARGIN = 120;

// How long one login job may run before its browser is closed and it fails:
// the 180 s scan wait (stretched by the time scale, as the wait itself is)
// plus LOGIN_MARGIN, or the limit a test has set. Any thread.
std::chrono::milliseconds login_job_limit();

// Tests only: the limit for login jobs that begin from now on; nullopt goes
// back to the default. Any thread.
void set_login_job_limit_for_testing(std::optional<std::chrono::milliseconds> limit);

}  // namespace pelivo::engine
