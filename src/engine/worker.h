#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/clock.h"
#include "common/json.h"
#include "engine/account_login.h"
#include "engine/login_flow.h"
#include "engine/outputs.h"
#include "engine/publish_jobs.h"
#include "engine/publish_path.h"
#include "engine/recording.h"
#include "net/api.h"
#include "state/config.h"

// The task engine: one thread with one event loop that polls the back-end
// every round and hands the work to its jobs: publish executions
// (PublishJobs), account logins (AccountLogin), flow recordings
// (FlowRecorder), competitor scrapes and vision tasks. The Worker is the
// facade the rest of the program calls.
//
// Threads: the worker thread runs the loop; every job is a coroutine on it,
// so loop-only state needs no lock. Blocking calls go to the helper pool
// (common/async.h `on_pool`). Other threads may call `stop`,
// `is_publishing`, `is_running` and `submit`; `set_callbacks` and the
// setters for tests are meant for before `start_in_thread`.
namespace pelivo::engine {

inline constexpr double ROUND_PAUSE = 10;  // seconds between rounds
inline constexpr std::size_t HELPER_THREADS = 4;
// Seconds between two scheduled scrapes of one competitor, and the pause after each.
inline constexpr double MONITOR_COOLDOWN = 1800;
inline constexpr double MONITOR_PAUSE = 5;

// What a competitor scrape gave: the number of notes found and reported, and
// an error text that is empty on success.
struct ScrapeOutcome {
    std::size_t notes = 0;
    std::string error;
};

// Scrapes the profile at `url` and reports its notes under `competitor_id`;
// sends its progress to the message callback (which may be empty). Runs on
// the worker's loop.
using ScrapeFn = std::function<boost::asio::awaitable<ScrapeOutcome>(
    std::string url, std::int64_t competitor_id, MessageFn on_message)>;

// The competitor scraper with its report to the back-end; blocking calls go
// to `helpers`.
ScrapeFn builtin_scraper(std::shared_ptr<const net::ApiClient> api,
                         boost::asio::any_io_executor helpers);

class Worker {
  public:
    using NotifyFn = Outputs::NotifyFn;
    using LogFn = Outputs::LogFn;
    using TaskRecordFn = Outputs::TaskRecordFn;
    // One step of a polling round that another part of the engine provides.
    using RoundStep = std::function<boost::asio::awaitable<void>()>;

    struct Options {
        // Decides the age of the cached publish config and of the login guard.
        const common::Clock* clock = &common::system_clock();
        // Both in seconds and stretched by the time scale like every pause.
        double round_pause = ROUND_PAUSE;
        double task_time_limit = TASK_TIME_LIMIT;
        std::size_t helper_threads = HELPER_THREADS;
        // Whether the built-in publisher's runs share one browser; off, each
        // starts its own (the benchmark's reference).
        bool share_publish_browser = true;
    };

    // Makes the worker's own ApiClient from `cfg` as it is now; later
    // changes to `cfg` do not reach it. Starts nothing. `cfg` must outlive
    // the worker.
    explicit Worker(const state::Config& cfg);
    Worker(const state::Config& cfg, Options options);
    // Ends the loop where it stands (jobs on it are dropped) and joins the
    // worker thread and the helper pool. The program itself ends the process
    // instead of destroying a running worker.
    ~Worker();

    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Replaces all three outputs; an empty one switches that output off.
    // Any thread; the engine reads them under a lock.
    void set_callbacks(NotifyFn notify, LogFn log, TaskRecordFn on_task);
    // Where failed task records with the folder of their evidence go; while
    // unset they go to the plain task-record callback. Any thread.
    void set_evidence_record_callback(Outputs::EvidenceRecordFn on_task);

    // Starts the worker thread, which runs the polling rounds until a stop is
    // requested. Call once.
    void start_in_thread();

    // Requests the stop: the round under way finishes, including its pause,
    // then the worker thread ends. Does not wait. Any thread.
    void stop();

    // True while at least one publish execution is under way. Any thread.
    bool is_publishing() const { return _publish_jobs.publishing(); }

    // True from an accepted login_account call until its job has ended. Any thread.
    bool is_logging_in() const { return _login.in_progress(); }

    // True from start_in_thread until the polling rounds have ended. Any thread.
    bool is_running() const { return _running.load(); }

    // Hands a job to the worker's loop. Any thread. False (and the job is
    // dropped) when the worker was never started.
    bool submit(std::function<boost::asio::awaitable<void>()> job);

    // Binds a platform account by QR-code login ("xhs" when `platform` is
    // empty): returns at once and runs the login later as a job on the loop.
    // Does nothing when the device is not connected or the worker was never
    // started; refuses through `on_message` (status "error") while another
    // login of the last 200 seconds is under way. `on_message` then receives
    // the login's progress on the worker thread and may be empty. Any thread.
    void login_account(std::string platform = "xhs", MessageFn on_message = {});

    // Scrapes a competitor's profile at `url` and reports its notes (the
    // window passes competitor id 0): returns at once and runs the scrape
    // later as a job on the loop. Does nothing when the device is not
    // connected or the worker was never started. `on_message` receives the
    // scrape's progress, then "done" or "error", on the worker thread, and
    // may be empty. Any thread.
    void scrape_competitor(std::string url, std::int64_t competitor_id = 0,
                           MessageFn on_message = {});

    // --- flow recording (engine/recording.cpp) ---
    // Records a manual publish on `platform`'s publish page ("xhs" when
    // empty; a key outside the catalogue uses the xhs page and keeps its own
    // key) in a visible browser on a thread of its own, and returns at once.
    // Every line goes to the log callback as "[录制] {line}" and to
    // `on_message` as ("info", line). While a recording runs, a second one is
    // refused through `on_message`. Any thread.
    void record_flow(std::string platform = "xhs", MessageFn on_message = {},
                     std::string flow_name = DEFAULT_FLOW_NAME);
    // Sends the recording its stop signal and returns at once; it then saves
    // the flow under the name given to record_flow. Any thread.
    void stop_record_flow(std::string flow_name = DEFAULT_FLOW_NAME, MessageFn on_message = {});
    // True while a recording thread runs. Any thread.
    bool is_recording() const;
    // Tests: the recorder slot (null unless a recording waits for its stop).
    std::shared_ptr<const RecordingSlot> recording_slot_for_testing() const;

    // Reports a publish outcome on a thread of its own and returns at once;
    // a task id that is not a whole number sends nothing. Failures are
    // swallowed. Any thread.
    void _safe_report(const Json& task_id, net::ReportStatus status, std::string error_msg = {},
                      std::string note_url = {}) const;

    const state::Config& cfg;
    const std::shared_ptr<const net::ApiClient> api;

    // --- for tests ---

    // The helper pool, so that a test can keep it busy.
    boost::asio::thread_pool& helper_pool_for_testing() { return _pool; }

    // The publishing path; by default the built-in publisher.
    void set_publish_path_for_testing(PublishPath path);
    // The recorded-flow path; by default the replay on the shared profile.
    void set_replay_path_for_testing(PublishPath path);
    // The QR-code login flow; by default the visible-browser one.
    void set_login_flow_for_testing(LoginFlow flow);
    // Replaces the vision and monitoring steps of each round (an empty one
    // keeps the engine's own).
    void set_round_steps_for_testing(RoundStep vision, RoundStep monitoring);
    // The scrape behind monitoring and scrapes by hand; by default the
    // competitor scraper with its report.
    void set_scraper_for_testing(ScrapeFn scrape);
    // The publish config as cached now (loop state: read after the loop has
    // ended or from a job on it).
    std::optional<Json> config_cache_for_testing() const { return _publish_jobs.config_cache(); }
    // Tests: the browser the built-in publisher's runs share (null when off).
    const std::shared_ptr<automation::BrowserPool>& publish_browsers_for_testing() const {
        return _publish_jobs.browsers();
    }

  private:
    void _run_loop();
    // The polling rounds, until a stop is requested (loop).
    boost::asio::awaitable<void> _run();
    // Round step: sends flows that recordings could not save (loop).
    boost::asio::awaitable<void> _resend_unsaved_flows();
    // The vision step of a round: runs the pending vision tasks; the round
    // waits for it.
    boost::asio::awaitable<void> _poll_vision_tasks();
    // The monitoring step of a round: asks for the due competitors and starts
    // the monitoring job for those not scraped in the last 30 minutes, unless
    // one runs already. The round waits for the question only.
    boost::asio::awaitable<void> _monitor_next_due();
    // Scrapes `due` one after another; `_monitor_running` is cleared at its end.
    boost::asio::awaitable<void> _monitor_run(std::vector<net::Competitor> due,
                                              std::string interval_hours);
    // A scrape the operator asked for.
    boost::asio::awaitable<void> _scrape_job(std::string url, std::int64_t competitor_id,
                                             MessageFn on_message);

    void _emit_log(const std::string& text) const { _outputs.log(text); }
    void _emit_notify(const std::string& title, const std::string& text) const {
        _outputs.notify(title, text);
    }

    const Options _options;
    RoundStep _vision_step;  // set before start; read on the loop
    RoundStep _monitoring_step;
    ScrapeFn _scrape;  // set before start; read on the loop

    // The jobs and what they emit. Declared before the loop so that they
    // outlive the jobs suspended on it.
    Outputs _outputs;
    PublishJobs _publish_jobs;
    AccountLogin _login;

    // Loop thread only: the monitoring schedule: a job runs; when (Options
    // clock) the schedule last scraped each competitor id. Kept in memory only.
    bool _monitor_running = false;
    std::map<std::int64_t, common::Clock::time_point> _monitor_cooldown;

    // Written by start_in_thread and stop (any thread), read by the loop.
    std::atomic<bool> _stop{false};
    // Written by start_in_thread and the worker thread, read anywhere.
    std::atomic<bool> _running{false};

    // Created by start_in_thread before the thread starts; the pointer is
    // published atomically for submitting threads. Destroyed after the helper
    // pool, and so after every member declared below it.
    std::unique_ptr<boost::asio::io_context> _loop_owner;
    std::atomic<boost::asio::io_context*> _loop{nullptr};
    std::thread _thread;
    // Declared after the loop so that it is destroyed first: work it still
    // holds when the worker ends (a helper call not yet begun, a result on
    // its way back) refers to the loop and to the jobs suspended on it.
    boost::asio::thread_pool _pool;
    // The recorder: its own thread and loop per recording; it logs through
    // this worker's callbacks, so the destructor ends it first.
    const std::unique_ptr<FlowRecorder> _recorder;
};

}  // namespace pelivo::engine
