#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/clock.h"
#include "engine/login_flow.h"
#include "engine/outputs.h"
#include "net/api.h"

// Account binding by QR-code login: the guard that keeps to one login at a
// time, and the login job on the worker's loop (flow, the session file's
// lasting name, accounts.json, the notification).
namespace pelivo::engine {

// Seconds after which a login's mark is stale.
inline constexpr double LOGIN_GUARD = 200;

class AccountLogin {
  public:
    // `pool`, `outputs` and `clock` must outlive the jobs.
    AccountLogin(std::shared_ptr<const net::ApiClient> api, boost::asio::thread_pool& pool,
                 const Outputs& outputs, const common::Clock& clock);

    AccountLogin(const AccountLogin&) = delete;
    AccountLogin& operator=(const AccountLogin&) = delete;

    // Set before the loop starts; read on the loop.
    void set_flow(LoginFlow flow) { _flow = std::move(flow); }

    // Takes the guard for a new login and returns its ticket; refuses
    // through `on_message` (status "error") while another login of the last
    // LOGIN_GUARD seconds is under way. The mark is taken here rather than
    // when the job begins, so that two quick calls cannot open two login
    // windows. Any thread.
    std::optional<std::uint64_t> begin(const MessageFn& on_message);
    // Gives the guard back for a login whose job never started. Any thread.
    void abandon(std::uint64_t ticket);
    // The login job of `ticket`: it releases the guard when it ends. Loop.
    boost::asio::awaitable<void> run(std::string platform, MessageFn on_message,
                                     std::uint64_t ticket);

    // True from an accepted `begin` until its job has ended. Any thread.
    bool in_progress() const { return _in_progress.load(); }

  private:
    void _release(std::uint64_t ticket);

    const std::shared_ptr<const net::ApiClient> _api;
    boost::asio::thread_pool& _pool;
    const Outputs& _outputs;
    const common::Clock& _clock;
    LoginFlow _flow = builtin_login_flow();

    // The guard. Taken by `begin` on the calling thread (UI or tray thread),
    // restamped when the job begins and released when it ends, on the loop;
    // each value is read and written whole, so atomics suffice. The ticket
    // tells whose mark it is: a stale login that ends late must not release
    // the mark of the one that took over from it.
    std::atomic<bool> _in_progress{false};
    // The clock's count since its epoch.
    std::atomic<common::Clock::time_point::rep> _start_ts{0};
    std::atomic<std::uint64_t> _ticket{0};
};

}  // namespace pelivo::engine
