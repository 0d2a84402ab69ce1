/*
 * Hands out a limited number of turns to coroutines by plain counting. take() either counts a free
 * turn at once or queues a Waiter and sleeps on a timer; when a Turn is destroyed, _end() lowers
 * the counts and _admit() looks for waiters that now fit. A waiter's turn is counted before it
 * wakes, so no other task can take it in between.
 */
#include "engine/publish_turns.h"

#include <algorithm>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace asio = boost::asio;

namespace pelivo::engine {

// A moved-from Turn holds null, so each turn is ended once. The PublishTurns must outlive its
// turns.
PublishTurns::Turn::~Turn() {
    if (turns_) {
        turns_->_end(account_);
    }
}

// Lowering the limit stops nothing: with 4 running and a new limit of 2, the next turn comes when
// running_ has fallen to 1.
void PublishTurns::set_limit(int limit) {
    limit_ = std::max(limit, 1);
    _admit();
}

bool PublishTurns::_free_for(std::int64_t account) const {
    return running_ < limit_ && (account == 0 || !accounts_running_.contains(account));
}

void PublishTurns::_begin(std::int64_t account) {
    ++running_;
    if (account != 0) {
        ++accounts_running_[account];
    }
}

void PublishTurns::_end(std::int64_t account) {
    --running_;
    if (account != 0) {
        if (auto it = accounts_running_.find(account);
            it != accounts_running_.end() && --it->second == 0) {
            accounts_running_.erase(it);
        }
    }
    _admit();
}

void PublishTurns::_admit() {
    for (auto& waiter : waiting_) {
        if (running_ >= limit_) {
            return;
        }
        // An admitted waiter stays listed until it resumes, so it must not be counted twice. One
        // whose account is busy is passed over without holding up those behind it.
        if (!waiter.admitted && _free_for(waiter.account)) {
            waiter.admitted = true;
            _begin(waiter.account);
            waiter.wake->cancel();
        }
    }
}

asio::awaitable<PublishTurns::Turn> PublishTurns::take(std::int64_t account) {
    // Every waiter is blocked (the place or its account is taken), so a
    // task that finds both free passes them without jumping the queue.
    if (_free_for(account)) {
        _begin(account);
        co_return Turn(this, account);
    }
    // This expiry is never reached; the timer serves only as a signal that cancel() sets off.
    asio::steady_timer wake(co_await asio::this_coro::executor,
                            asio::steady_timer::time_point::max());
    auto place = waiting_.insert(waiting_.end(), Waiter{account, &wake});
    // However the wait ends, the place is left; a turn given to a wait that
    // was cancelled meanwhile is handed back.
    struct Leave {
        PublishTurns* turns;
        std::list<Waiter>::iterator place;
        bool keep_turn = false;
        ~Leave() {
            const bool admitted = place->admitted;
            const std::int64_t account = place->account;
            turns->waiting_.erase(place);
            if (admitted && !keep_turn) {
                turns->_end(account);
            }
        }
    } leave{this, place};
    while (!place->admitted) {
        boost::system::error_code ignored;
        // Being cancelled is the normal way to wake, so the error is redirected instead of thrown.
        co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        if (!place->admitted && (co_await asio::this_coro::cancellation_state).cancelled() !=
                                    asio::cancellation_type::none) {
            throw boost::system::system_error(asio::error::operation_aborted);
        }
    }
    // From here the returned Turn owns the count; otherwise Leave would end it as well.
    leave.keep_turn = true;
    co_return Turn(this, account);
}

}  // namespace pelivo::engine
