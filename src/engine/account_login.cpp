// Account binding: the login guard, the login job on the worker's loop, the
// session file's lasting name and the account's record in accounts.json.
#include "engine/account_login.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "automation/driver/errors.h"
#include "automation/login/login.h"
#include "common/async.h"
#include "common/path_text.h"
#include "common/pause.h"
#include "common/text.h"
#include "state/accounts.h"
#include "state/paths.h"
#include "state/platforms.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace pelivo::engine {
namespace {

constexpr const char* GUARD_REFUSAL =
    "上一个登录窗口还在等待扫码（3分钟内），请先完成扫码或关闭该窗口后再试";
constexpr const char* NO_ACCOUNT_ID = "服务器未返回账号ID，请重试";
constexpr const char* BOUND_TITLE = "绑定成功";
constexpr const char* FAILED_TITLE = "登录失败";
constexpr const char* TOKEN_TITLE = "连接异常";
constexpr const char* TOKEN_TEXT = "令牌无效，请退出程序后重新打开，并重新生成连接码连接";
constexpr std::size_t FAILURE_CHARS = 100;
constexpr const char* LOGIN_TIMED_OUT = "登录超时（5分钟未完成），已关闭浏览器，请重新尝试";

// A test's own login job limit in milliseconds; negative: none. Set by the
// test's thread, read when a job begins on the loop.
std::atomic<std::int64_t> g_login_job_limit_for_testing{-1};

// The key ends up in a file name in cookies/: letters, digits, "_" and "-"
// only, so that no key can name a file elsewhere.
bool is_file_safe_key(std::string_view key) {
    if (key.empty()) {
        return false;
    }
    for (char c : key) {
        const bool letter_or_digit =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter_or_digit && c != '_' && c != '-') {
            return false;
        }
    }
    return true;
}

// Temporary session names held by login jobs still running. Any thread
// (each Worker's loop); guarded by g_pending_mutex.
std::mutex g_pending_mutex;
std::set<fs::path> g_pending_names;

// "pending_{seconds}.json" in `folder`, held for one login job; when that
// name is taken (a file left behind, or a login of the same second still
// running, which has not written its file yet), "pending_{seconds}_{n}.json"
// with the first free n. Given up when the job ends.
class PendingSessionName {
  public:
    explicit PendingSessionName(const fs::path& folder) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
        const std::string stem = "pending_" + std::to_string(seconds);
        std::lock_guard lock(g_pending_mutex);
        fs::path path = folder / (stem + ".json");
        std::error_code ec;
        for (int n = 2; (g_pending_names.count(path) > 0 || fs::exists(path, ec)) && n < 1000;
             ++n) {
            path = folder / (stem + "_" + std::to_string(n) + ".json");
        }
        g_pending_names.insert(path);
        path_ = std::move(path);
    }
    ~PendingSessionName() {
        std::lock_guard lock(g_pending_mutex);
        g_pending_names.erase(path_);
    }
    PendingSessionName(const PendingSessionName&) = delete;
    PendingSessionName& operator=(const PendingSessionName&) = delete;

    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// A record's platform, "xhs" when it has none.
std::string record_platform(const Json& record) {
    auto it = record.find("platform");
    if (it == record.end() || it->is_null()) {
        return "xhs";
    }
    return it->is_string() ? state::normalize_platform_key(it->get<std::string>()) : it->dump();
}

bool same_account(const Json& record, const std::string& platform, std::int64_t id) {
    if (!record.is_object() || record_platform(record) != platform) {
        return false;
    }
    return state::has_account_id(record, id);
}

// Gives the session file its lasting name and records the account, replacing
// an earlier record of the same platform and id. accounts.json is rewritten
// from a fresh read under the process-wide lock; a damaged file is an error
// and stays as it is.
void store_binding(const fs::path& temporary, const fs::path& lasting, const std::string& platform,
                   std::int64_t id, const std::string& name) {
    std::error_code ec;
    fs::remove(lasting, ec);
    fs::rename(temporary, lasting, ec);
    if (ec) {
        throw pelivo::Error("会话文件改名失败：" + common::path_to_utf8(lasting.filename()) + "（" +
                            ec.message() + "）");
    }
    Json record = Json::object();
    record["platform_account_id"] = id;
    record["name"] = name;
    record["platform"] = platform;
    record["cookie"] = common::path_to_utf8(lasting.filename());
    state::update_accounts([&](Json& accounts) {
        Json kept = Json::array();
        for (auto& existing : accounts) {
            if (!same_account(existing, platform, id)) {
                kept.push_back(std::move(existing));
            }
        }
        kept.push_back(std::move(record));
        accounts = std::move(kept);
    });
}

// What the flow gave: its outcome, or its failure as a value, so that a race
// against the clock ends as soon as the flow does, however it ends.
struct SettledFlow {
    std::optional<LoginOutcome> outcome;
    std::exception_ptr failure;
};

asio::awaitable<SettledFlow> settle(LoginFlow flow, LoginRequest request) {
    SettledFlow settled;
    try {
        settled.outcome = co_await flow(std::move(request));
    } catch (...) {
        settled.failure = std::current_exception();
    }
    co_return settled;
}

// Runs the flow for at most `limit`. When the limit passes first, the flow
// is cancelled at its next wait; its own clean-up still closes the browser
// before the race ends, and the login fails with LOGIN_TIMED_OUT.
asio::awaitable<LoginOutcome> run_bounded(LoginFlow flow, LoginRequest request,
                                          std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer clock(co_await asio::this_coro::executor, limit);
    auto run = settle(std::move(flow), std::move(request));
    auto raced = co_await (std::move(run) || clock.async_wait(asio::use_awaitable));
    if (raced.index() == 1) {
        throw pelivo::Error(LOGIN_TIMED_OUT);
    }
    SettledFlow settled = std::get<0>(std::move(raced));
    if (settled.failure) {
        std::rethrow_exception(settled.failure);
    }
    co_return std::move(*settled.outcome);
}

asio::awaitable<LoginOutcome> login_builtin(LoginRequest request) {
    auto result = co_await automation::login::login_xhs(request.api, request.session_file,
                                                        request.login_url, request.on_message,
                                                        request.platform, request.helpers);
    co_return LoginOutcome{result.account_name, result.platform_account_id};
}

}  // namespace

LoginFlow builtin_login_flow() {
    return login_builtin;
}

std::chrono::milliseconds login_job_limit() {
    const std::int64_t for_testing = g_login_job_limit_for_testing.load();
    if (for_testing >= 0) {
        return std::chrono::milliseconds(for_testing);
    }
    return common::scaled(automation::login::SCAN_LIMIT) +
           std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::duration<double>(LOGIN_MARGIN));
}

void set_login_job_limit_for_testing(std::optional<std::chrono::milliseconds> limit) {
    g_login_job_limit_for_testing.store(limit ? limit->count() : -1);
}

AccountLogin::AccountLogin(std::shared_ptr<const net::ApiClient> api, asio::thread_pool& pool,
                           const Outputs& outputs, const common::Clock& clock)
    : _api(std::move(api)), _pool(pool), _outputs(outputs), _clock(clock) {}

std::optional<std::uint64_t> AccountLogin::begin(const MessageFn& on_message) {
    const auto now = _clock.now().time_since_epoch().count();
    bool idle = false;
    if (!_in_progress.compare_exchange_strong(idle, true)) {
        const common::Clock::time_point::duration since(now - _start_ts.load());
        if (since <= std::chrono::duration<double>(LOGIN_GUARD)) {
            send(on_message, "error", GUARD_REFUSAL);
            return std::nullopt;
        }
        // A mark this old belongs to a login that never ended: this call takes it over.
    }
    const std::uint64_t ticket = ++_ticket;
    _start_ts.store(now);
    return ticket;
}

void AccountLogin::abandon(std::uint64_t ticket) {
    _release(ticket);
}

void AccountLogin::_release(std::uint64_t ticket) {
    if (_ticket.load() == ticket) {
        _in_progress.store(false);
    }
}

asio::awaitable<void> AccountLogin::run(std::string platform, MessageFn on_message,
                                        std::uint64_t ticket) {
    if (_ticket.load() == ticket) {
        _start_ts.store(_clock.now().time_since_epoch().count());
    }
    fs::path temporary;
    std::optional<PendingSessionName> pending;
    std::exception_ptr failure;
    try {
        if (!is_file_safe_key(platform)) {
            throw pelivo::Error("平台标识无效：" + platform);
        }
        // A key outside the catalogue logs in on the xhs pages but keeps its own name.
        const state::Platform entry = state::platform_or_xhs(platform);
        const fs::path folder = state::cookies_dir();
        pending.emplace(folder);
        temporary = pending->path();
        LoginRequest request{_api,       temporary, entry.login_url,
                             on_message, platform,  _pool.get_executor()};
        // The whole flow is bounded: a page that never answers must not keep
        // a browser open, and this login's mark held, for ever.
        LoginOutcome outcome = co_await run_bounded(_flow, std::move(request), login_job_limit());
        if (outcome.platform_account_id == 0) {
            throw pelivo::Error(NO_ACCOUNT_ID);
        }
        const std::int64_t id = outcome.platform_account_id;
        const fs::path lasting =
            folder / common::utf8_to_path(platform + "_" + std::to_string(id) + ".json");
        auto store = [temporary, lasting, platform, id, name = outcome.account_name] {
            store_binding(temporary, lasting, platform, id, name);
        };
        co_await common::on_pool(_pool, store);
        _outputs.notify(BOUND_TITLE,
                        "已绑定" + entry.name + "账号「" + outcome.account_name + "」");
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && common::is_cancellation(failure)) {
        _release(ticket);
        std::rethrow_exception(failure);
    }
    if (failure) {
        // A session nobody will use is not left lying around.
        if (!temporary.empty()) {
            std::error_code ec;
            fs::remove(temporary, ec);
        }
        const std::string text = automation::driver::failure_text(failure);
        send(on_message, "error", text);
        if (!text.empty()) {
            if (net::refuses_token(failure)) {
                _outputs.notify(TOKEN_TITLE, TOKEN_TEXT);
            } else {
                _outputs.notify(FAILED_TITLE, common::utf8_cut(text, FAILURE_CHARS));
            }
        }
    }
    _release(ticket);
}

}  // namespace pelivo::engine
