#include "engine/worker.h"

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

#include "common/log.h"
#include "common/pause.h"
#include "engine/async.h"
#include "engine/publish_log.h"
#include "engine/texts.h"
#include "vision/vision.h"

namespace asio = boost::asio;

namespace pelivo::engine {
namespace {

std::string describe(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "未知错误";
    }
}

// The running set's key: the id exactly as the back-end sent it, so 5 and
// "5" are two different tasks, as they are to the back-end.
std::string task_key(const Json& task) {
    auto it = task.find("task_id");
    return it == task.end() ? std::string("null")
                            : it->dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json task_id_as_sent(const Json& task) {
    auto it = task.find("task_id");
    return it == task.end() ? Json() : *it;
}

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

Worker::Worker(const state::Config& cfg_) : Worker(cfg_, Options{}) {}

Worker::Worker(const state::Config& cfg_, Options options)
    : cfg(cfg_),
      api(std::make_shared<const net::ApiClient>(cfg_.server_url, cfg_.device_token)),
      _options(options),
      _publish_path(builtin_publish_path()),
      _pool(options.helper_threads),
      _recorder(std::make_unique<FlowRecorder>(
          api, [this](const std::string& text) { _emit_log(text); })) {
    _scrape = builtin_scraper(api, _pool.get_executor());
}

Worker::~Worker() {
    _recorder->shutdown();
    _stop.store(true);
    if (auto* loop = _loop.load()) {
        loop->stop();
    }
    if (_thread.joinable()) {
        _thread.join();
    }
    // Helpers still running (a download) finish first; their results are
    // posted to the loop and dropped with it. The members then go in their
    // order: the pool with the work it never began, then the loop with the
    // jobs still suspended on it, while the rest of the worker is still there.
    _pool.stop();
    _pool.join();
    _loop.store(nullptr);
}

void Worker::set_callbacks(NotifyFn notify, LogFn log, TaskRecordFn on_task) {
    std::lock_guard lock(_callbacks_mutex);
    _notify = std::move(notify);
    _log = std::move(log);
    _on_task = std::move(on_task);
}

void Worker::set_publish_path_for_testing(PublishPath path) {
    _publish_path = std::move(path);
}

void Worker::set_replay_path_for_testing(PublishPath path) {
    _replay_path = std::move(path);
}

void Worker::set_round_steps_for_testing(RoundStep vision, RoundStep monitoring) {
    _vision_step = std::move(vision);
    _monitoring_step = std::move(monitoring);
}

void Worker::start_in_thread() {
    _loop_owner = std::make_unique<asio::io_context>(1);
    _stop.store(false);
    _running.store(true);
    _loop.store(_loop_owner.get());
    _thread = std::thread([this] { _run_loop(); });
}

void Worker::stop() {
    _stop.store(true);
}

void Worker::_run_loop() {
    auto& loop = *_loop_owner;
    // The thread lives as long as the rounds do; jobs still on the loop when
    // they end are left where they are (the program is about to exit).
    asio::co_spawn(loop, run(), [this, &loop](std::exception_ptr failure) {
        if (failure) {
            log::error("工作线程意外结束", failure);
        }
        _running.store(false);
        loop.stop();
    });
    try {
        loop.run();
    } catch (const std::exception& e) {
        log::error("工作线程意外结束", e);
    }
    _running.store(false);
}

bool Worker::submit(std::function<asio::awaitable<void>()> job) {
    auto* loop = _loop.load();
    if (!loop || !job) {
        return false;
    }
    try {
        // The job is made on the loop, so nothing of it runs on the caller's thread.
        asio::co_spawn(
            *loop, [job = std::move(job)]() { return job(); }, asio::detached);
        return true;
    } catch (const std::exception& e) {
        log::error("无法提交任务", e);
        return false;
    }
}

asio::awaitable<void> Worker::run() {
    while (!_stop.load()) {
        try {
            if (cfg.connected()) {
                co_await _refresh_config();
                auto ask = [api = api] { return api->pending(); };
                Json tasks = co_await on_pool(_pool, ask);
                if (!tasks.is_array()) {
                    throw net::ApiError("服务器返回异常数据");
                }
                for (const auto& task : tasks) {
                    _start_task(task);
                }
                co_await _resend_unsaved_flows();
                co_await _poll_vision_tasks();
                co_await _monitor_next_due();
            } else {
                _emit_log(texts::NOT_CONNECTED);
            }
        } catch (const std::exception& e) {
            _emit_log(std::string(texts::ROUND_FAILED) + e.what());
        }
        co_await common::pause(_options.round_pause);
    }
}

void Worker::_start_task(const Json& task) {
    if (!task.is_object()) {
        return;  // no id to run or report it under
    }
    std::string key = task_key(task);
    if (_running_task_ids.contains(key)) {
        return;
    }
    _running_task_ids.insert(key);
    try {
        asio::co_spawn(*_loop.load(), _execute_task_guarded(task), asio::detached);
    } catch (const std::exception& e) {
        _running_task_ids.erase(key);
        _safe_report(task_id_as_sent(task), 3, std::string(texts::SCHEDULE_FAILED) + e.what());
    }
}

asio::awaitable<void> Worker::_refresh_config() {
    const auto now = _options.clock->now();
    const bool empty = !_config_cache || _config_cache->is_null() || _config_cache->empty();
    const auto max_age = std::chrono::duration<double>(CONFIG_MAX_AGE);
    if (!empty && now - _config_cache_time <= max_age) {
        co_return;
    }
    try {
        auto fetch = [api = api] { return api->fetch_config(); };
        auto fetched = co_await on_pool(_pool, fetch);
        _config_cache = fetched ? std::move(*fetched) : Json::object();
        _config_cache_time = now;
    } catch (const std::exception&) {
        if (is_cancellation(std::current_exception())) {
            throw;
        }
        // A failed fetch keeps the old cache; the next round tries again.
    }
}

asio::awaitable<void> Worker::_execute_task_guarded(Json task) {
    const std::string key = task_key(task);
    try {
        using namespace asio::experimental::awaitable_operators;
        auto outcome = co_await (capture_failure(execute_task(task)) || _time_limit(key));
        if (outcome.index() == 1) {
            // The execution was cancelled at its next wait and has cleaned up.
            if (std::get<1>(outcome)) {
                _safe_report(task_id_as_sent(task), 3, texts::TIMED_OUT);
            }
        } else if (auto failure = std::get<0>(outcome)) {
            _report_outcome(task, 3, std::string(texts::UNEXPECTED) + describe(failure));
        }
    } catch (...) {
        _report_outcome(task, 3,
                        std::string(texts::UNEXPECTED) + describe(std::current_exception()));
    }
    _reported_task_ids.erase(key);
    _running_task_ids.erase(key);
}

asio::awaitable<bool> Worker::_time_limit(std::string key) {
    asio::steady_timer limit(co_await asio::this_coro::executor,
                             common::scaled(_options.task_time_limit));
    co_await limit.async_wait(asio::use_awaitable);
    // From here on the time-out is the execution's outcome, unless it has
    // reported one already (its clean-up may still be waiting for a helper);
    // whatever it would report while it winds down is dropped.
    co_return _reported_task_ids.insert(std::move(key)).second;
}

void Worker::_report_outcome(const Json& task, int status, std::string error_msg,
                             std::string note_url) {
    const std::string key = task_key(task);
    // One guarded execution, one report: the first outcome wins.
    if (_running_task_ids.contains(key) && !_reported_task_ids.insert(key).second) {
        return;
    }
    _safe_report(task_id_as_sent(task), status, std::move(error_msg), std::move(note_url));
}

void Worker::_safe_report(const Json& task_id, int status, std::string error_msg,
                          std::string note_url) const {
    // The id is checked before the thread starts: one that is not a number
    // has nothing to send, so no thread is needed for it.
    auto id = common::as_whole_number(task_id);
    if (!id) {
        return;
    }
    try {
        std::thread([api = api, id = *id, status, error_msg = std::move(error_msg),
                     note_url = std::move(note_url)] {
            try {
                api->report_result(id, status, error_msg, note_url);
            } catch (...) {
                // The back-end then never learns the outcome; nothing to do about it here.
            }
        }).detach();
    } catch (...) {
    }
}

void Worker::_log_local(const std::string& text) const {
    append_publish_log(text);
}

asio::awaitable<void> Worker::_poll_vision_tasks() {
    if (_vision_step) {
        co_await _vision_step();
        co_return;
    }
    vision::VisionContext context;
    context.api = api;
    context.helpers = _pool.get_executor();
    co_await vision::poll_vision_tasks(std::move(context));
}

void Worker::_emit_log(const std::string& text) const {
    LogFn log;
    {
        std::lock_guard lock(_callbacks_mutex);
        log = _log;
    }
    if (log) {
        try {
            log(text);
        } catch (...) {
        }
    }
}

void Worker::_emit_notify(const std::string& title, const std::string& text) const {
    NotifyFn notify;
    {
        std::lock_guard lock(_callbacks_mutex);
        notify = _notify;
    }
    if (notify) {
        try {
            notify(title, text);
        } catch (...) {
        }
    }
}

void Worker::_emit_task(const std::string& title, const std::string& status,
                        const std::string& text) const {
    TaskRecordFn on_task;
    {
        std::lock_guard lock(_callbacks_mutex);
        on_task = _on_task;
    }
    if (on_task) {
        try {
            on_task(title, status, text);
        } catch (...) {
        }
    }
}

}  // namespace pelivo::engine
