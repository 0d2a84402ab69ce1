#include "engine/worker.h"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async.h"
#include "common/log.h"
#include "common/pause.h"
#include "engine/texts.h"
#include "state/platforms.h"
#include "vision/vision.h"

namespace asio = boost::asio;

namespace pelivo::engine {

Worker::Worker(const state::Config& cfg_) : Worker(cfg_, Options{}) {}

Worker::Worker(const state::Config& cfg_, Options options)
    : cfg(cfg_),
      api(std::make_shared<const net::ApiClient>(cfg_.server_url, cfg_.device_token)),
      _options(options),
      _publish_jobs(api, _pool, _outputs, *options.clock, options.task_time_limit),
      _login(api, _pool, _outputs, *options.clock),
      _pool(options.helper_threads),
      _recorder(std::make_unique<FlowRecorder>(
          api, [this](const std::string& text) { _emit_log(text); })) {
    _scrape = builtin_scraper(api, _pool.get_executor());
    _publish_jobs.set_share_browser(options.share_publish_browser);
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
    // The shared browser's driver speaks through pipes on the loop: it ends
    // while the loop still exists.
    _publish_jobs.drop_browser();
    _loop.store(nullptr);
}

void Worker::set_callbacks(NotifyFn notify, LogFn log, TaskRecordFn on_task) {
    _outputs.set(std::move(notify), std::move(log), std::move(on_task));
}

void Worker::set_evidence_record_callback(Outputs::EvidenceRecordFn on_task) {
    _outputs.set_evidence_records(std::move(on_task));
}

void Worker::set_publish_path_for_testing(PublishPath path) {
    _publish_jobs.set_publish_path(std::move(path));
}

void Worker::set_replay_path_for_testing(PublishPath path) {
    _publish_jobs.set_replay_path(std::move(path));
}

void Worker::set_login_flow_for_testing(LoginFlow flow) {
    _login.set_flow(std::move(flow));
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
    asio::co_spawn(loop, _run(), [this, &loop](std::exception_ptr failure) {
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

asio::awaitable<void> Worker::_run() {
    while (!_stop.load()) {
        try {
            if (cfg.connected()) {
                co_await _publish_jobs.refresh_config();
                co_await _publish_jobs.refresh_limit();
                auto ask = [api = api] { return api->pending_tasks(); };
                std::vector<net::Task> tasks = co_await common::on_pool(_pool, ask);
                const auto loop = co_await asio::this_coro::executor;
                for (auto& task : tasks) {
                    _publish_jobs.start(loop, std::move(task));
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

void Worker::login_account(std::string platform, MessageFn on_message) {
    if (!cfg.connected()) {
        return;
    }
    const auto ticket = _login.begin(on_message);
    if (!ticket) {
        return;
    }
    auto job = [this, platform = state::normalize_platform_key(platform), on_message,
                ticket = *ticket]() { return _login.run(platform, on_message, ticket); };
    if (!submit(job)) {
        _login.abandon(*ticket);
    }
}

void Worker::_safe_report(const Json& task_id, net::ReportStatus status, std::string error_msg,
                          std::string note_url) const {
    _publish_jobs.report(common::as_whole_number(task_id), status, std::move(error_msg),
                         std::move(note_url));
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

}  // namespace pelivo::engine
