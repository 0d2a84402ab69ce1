#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

// Whose turn it is among the listed publish tasks: at most `limit` run at
// once, never two of one account (both would write its session file), and
// the others wait in the order they came, each taking the first free turn
// its account allows.
//
// Thread safety: loop thread only.
namespace pelivo::engine {

inline constexpr int DEFAULT_MAX_PARALLEL_PUBLISH = 4;

class PublishTurns {
  public:
    // Held while a task runs; the turn passes on when it goes.
    class Turn {
      public:
        Turn(Turn&& other) noexcept : turns_(other.turns_), account_(other.account_) {
            other.turns_ = nullptr;
        }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        Turn& operator=(Turn&&) = delete;
        ~Turn();

      private:
        friend class PublishTurns;
        Turn(PublishTurns* turns, std::int64_t account) : turns_(turns), account_(account) {}
        PublishTurns* turns_;
        std::int64_t account_;
    };

    PublishTurns() = default;
    PublishTurns(const PublishTurns&) = delete;
    PublishTurns& operator=(const PublishTurns&) = delete;

    // Takes effect for the turns given from now on; values below 1 count as 1.
    void set_limit(int limit);
    int limit() const { return limit_; }

    // Waits for a turn for a task of `account` (0: no account, which never
    // waits for another task of its own). A cancelled wait leaves the queue.
    boost::asio::awaitable<Turn> take(std::int64_t account);

    // Whether take() would give a turn at once.
    bool free_for(std::int64_t account) const { return _free_for(account); }
    // Whether a task of `account` runs now.
    bool account_busy(std::int64_t account) const {
        return account != 0 && accounts_running_.contains(account);
    }

    int running() const { return running_; }
    int waiting() const { return static_cast<int>(waiting_.size()); }

  private:
    struct Waiter {
        std::int64_t account;
        boost::asio::steady_timer* wake;  // cancelled when the turn is given
        bool admitted = false;
    };

    bool _free_for(std::int64_t account) const;
    void _begin(std::int64_t account);
    void _end(std::int64_t account);
    // Gives free turns to the waiters, in their order.
    void _admit();

    int limit_ = DEFAULT_MAX_PARALLEL_PUBLISH;
    int running_ = 0;
    std::map<std::int64_t, int> accounts_running_;
    std::list<Waiter> waiting_;
};

}  // namespace pelivo::engine
