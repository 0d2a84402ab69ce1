// The publish executions' bookkeeping: the running set, the time limit, the
// one report per execution and the cached publish config. The execution
// itself is in execute_task.cpp.
#include "engine/publish_jobs.h"

#include <chrono>
#include <exception>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "automation/browser_pool.h"
#include "automation/driver/errors.h"
#include "common/async.h"
#include "common/background.h"
#include "common/pause.h"
#include "engine/texts.h"
#include "state/settings.h"

namespace asio = boost::asio;

namespace pelivo::engine {
namespace {

// The job body as the time limit sees it: any failure becomes a value, so
// that a job failing early ends the race at once instead of leaving the
// timer to win.
asio::awaitable<std::exception_ptr> capture_failure(asio::awaitable<void> job) {
    std::exception_ptr failure;
    try {
        co_await std::move(job);
    } catch (...) {
        failure = std::current_exception();
    }
    co_return failure;
}

}  // namespace

PublishJobs::PublishJobs(std::shared_ptr<const net::ApiClient> api, asio::thread_pool& pool,
                         const Outputs& outputs, const common::Clock& clock, double time_limit)
    : _api(std::move(api)),
      _pool(pool),
      _outputs(outputs),
      _clock(clock),
      _time_limit_seconds(time_limit),
      _publish_path(builtin_publish_path()),
      _browsers(automation::BrowserPool::create(automation::Profile::Publish)) {}

void PublishJobs::set_share_browser(bool share) {
    _browsers = share ? automation::BrowserPool::create(automation::Profile::Publish) : nullptr;
}

void PublishJobs::drop_browser() {
    if (_browsers) {
        _browsers->drop();
    }
}

asio::awaitable<void> PublishJobs::refresh_limit() {
    auto read = [] { return state::get_max_parallel_publish(DEFAULT_MAX_PARALLEL_PUBLISH); };
    auto limit = co_await common::attempt(common::on_pool(_pool, read));
    if (!limit.failure) {
        _turns.set_limit(*limit.value);
    }
}

asio::awaitable<void> PublishJobs::refresh_config() {
    const auto now = _clock.now();
    const bool empty = !_config_cache || _config_cache->is_null() || _config_cache->empty();
    const auto max_age = std::chrono::duration<double>(CONFIG_MAX_AGE);
    if (!empty && now - _config_cache_time <= max_age) {
        co_return;
    }
    auto fetch = [api = _api] { return api->fetch_config(); };
    // A failed fetch keeps the old cache; the next round tries again.
    auto fetched = co_await common::attempt(common::on_pool(_pool, fetch));
    if (!fetched.failure) {
        _config_cache = *fetched.value ? std::move(**fetched.value) : Json::object();
        _config_cache_time = now;
    }
}

void PublishJobs::start(const asio::any_io_executor& loop, net::Task task) {
    if (_running.contains(task.key)) {
        return;
    }
    _running.insert(task.key);
    const std::string key = task.key;
    const auto number = task.number;
    try {
        asio::co_spawn(loop, _guarded(std::move(task)), asio::detached);
    } catch (const std::exception& e) {
        _running.erase(key);
        report(number, net::ReportStatus::failed, std::string(texts::SCHEDULE_FAILED) + e.what());
    }
}

asio::awaitable<void> PublishJobs::_guarded(net::Task task) {
    const std::string key = task.key;
    try {
        if (!_turns.free_for(task.account_id) && task.number) {
            const std::string why = _turns.account_busy(task.account_id)
                                        ? std::string(texts::WAITING_FOR_ACCOUNT)
                                        : texts::WAITING_FOR_PLACE +
                                              std::to_string(_turns.limit()) +
                                              texts::WAITING_FOR_PLACE_END;
            _outputs.log("⏳ 任务 #" + std::to_string(*task.number) + " " + why);
        }
        // Waiting is not running: the time limit starts with the turn.
        auto turn = co_await _turns.take(task.account_id);
        using namespace asio::experimental::awaitable_operators;
        auto outcome = co_await (capture_failure(_execute(task)) || _time_limit(key));
        if (outcome.index() == 1) {
            // The execution was cancelled at its next wait and has cleaned up.
            if (std::get<1>(outcome)) {
                report(task.number, net::ReportStatus::failed, texts::TIMED_OUT);
            }
        } else if (auto failure = std::get<0>(outcome)) {
            _report_outcome(
                task, net::ReportStatus::failed,
                std::string(texts::UNEXPECTED) + automation::driver::failure_text(failure));
        }
    } catch (...) {
        _report_outcome(task, net::ReportStatus::failed,
                        std::string(texts::UNEXPECTED) +
                            automation::driver::failure_text(std::current_exception()));
    }
    _reported.erase(key);
    _running.erase(key);
}

asio::awaitable<bool> PublishJobs::_time_limit(std::string key) {
    asio::steady_timer limit(co_await asio::this_coro::executor,
                             common::scaled(_time_limit_seconds));
    co_await limit.async_wait(asio::use_awaitable);
    // From here on the time-out is the execution's outcome, unless it has
    // reported one already (its clean-up may still be waiting for a helper);
    // whatever it would report while it winds down is dropped.
    co_return _reported.insert(std::move(key)).second;
}

void PublishJobs::_report_outcome(const net::Task& task, net::ReportStatus status,
                                  std::string error_msg, std::string note_url) {
    // One guarded execution, one report: the first outcome wins.
    if (_running.contains(task.key) && !_reported.insert(task.key).second) {
        return;
    }
    report(task.number, status, std::move(error_msg), std::move(note_url));
}

void PublishJobs::report(std::optional<std::int64_t> id, net::ReportStatus status,
                         std::string error_msg, std::string note_url) const {
    // The id is checked before the thread starts: one that is not a number
    // has nothing to send, so no thread is needed for it.
    if (!id) {
        return;
    }
    common::run_detached([api = _api, id = *id, status, error_msg = std::move(error_msg),
                          note_url = std::move(note_url)] {
        try {
            api->report_result(id, status, error_msg, note_url);
        } catch (...) {
            // The back-end then never learns the outcome; nothing to do about it here.
        }
    });
}

}  // namespace pelivo::engine
