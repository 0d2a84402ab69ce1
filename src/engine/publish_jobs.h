#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/clock.h"
#include "common/json.h"
#include "engine/outputs.h"
#include "engine/publish_path.h"
#include "engine/publish_turns.h"
#include "net/api.h"

namespace pelivo::automation {
class BrowserPool;
}  // namespace pelivo::automation

// The publish executions: each listed task runs as a job of its own on the
// worker's loop under a time limit, from its record to its one report.
//
// Threads: everything but `publishing` and `report` runs on the loop, so
// the running sets need no lock; blocking calls go to the helper pool.
namespace pelivo::engine {

inline constexpr double CONFIG_MAX_AGE = 1800;  // seconds a fetched publish config is kept
inline constexpr double TASK_TIME_LIMIT = 600;  // seconds one publish execution may take

class TaskFiles;

class PublishJobs {
  public:
    // `pool`, `outputs` and `clock` must outlive the jobs; `time_limit` is in
    // seconds and stretched by the time scale like every pause.
    PublishJobs(std::shared_ptr<const net::ApiClient> api, boost::asio::thread_pool& pool,
                const Outputs& outputs, const common::Clock& clock, double time_limit);

    PublishJobs(const PublishJobs&) = delete;
    PublishJobs& operator=(const PublishJobs&) = delete;

    // Set before the loop starts; read on the loop. An empty replay path
    // means the replay on the shared profile.
    void set_publish_path(PublishPath path) { _publish_path = std::move(path); }
    void set_replay_path(PublishPath path) { _replay_path = std::move(path); }

    // Whether the built-in publisher's runs share one browser (on by
    // default); off, each run starts its own, as the benchmark's reference.
    void set_share_browser(bool share);
    // The browser the built-in publisher's runs share; null when they do not.
    const std::shared_ptr<automation::BrowserPool>& browsers() const { return _browsers; }
    // Kills the shared browser if one is kept; the owner calls it once the
    // loop has stopped and before it is destroyed.
    void drop_browser();

    // Reads settings.json's max_parallel_publish for the tasks started from
    // now on. Loop.
    boost::asio::awaitable<void> refresh_limit();

    // Fetches the publish config when the cache is empty or older than
    // CONFIG_MAX_AGE; a failed fetch keeps the old cache. Loop.
    boost::asio::awaitable<void> refresh_config();
    const std::optional<Json>& config_cache() const { return _config_cache; }

    // Puts the task's key into the running set and starts its guarded job
    // on `loop`, unless a job of that key is running already. Loop.
    void start(const boost::asio::any_io_executor& loop, net::Task task);

    // True while at least one execution is under way. Any thread.
    bool publishing() const { return _publishing.load() > 0; }

    // Reports an outcome on a thread of its own and returns at once; an
    // absent id sends nothing. Failures are swallowed. Any thread.
    void report(std::optional<std::int64_t> task_id, net::ReportStatus status,
                std::string error_msg = {}, std::string note_url = {}) const;

  private:
    // Waits for the task's turn, then runs it under the time limit, and
    // releases its key afterwards. The
    // back-end gets one report per execution: the first of the execution's
    // own outcome, the time-out and an unexpected failure.
    boost::asio::awaitable<void> _guarded(net::Task task);
    boost::asio::awaitable<void> _execute(net::Task task);
    // The account's session, then the images and the publishing path.
    boost::asio::awaitable<void> _execute_inner(net::Task task);
    // Images, then the publishing path, then the outcome; `files` tracks
    // what the task put into tmp/ for the clean-up.
    boost::asio::awaitable<void> _publish_prepared(net::Task task,
                                                   std::filesystem::path session_file,
                                                   std::shared_ptr<TaskFiles> files);
    void _deliver(const net::Task& task, PublishResult result);
    // Starts keeping `result`'s evidence (it has some) of a failure of task
    // `task_id` on the helper pool and returns the folder it goes to. Loop.
    std::filesystem::path _keep_evidence(std::int64_t task_id, const std::string& failure,
                                         const PublishResult& result);
    // Waits out the time limit, then claims the execution's outcome for the
    // time-out: true unless the execution under `key` has reported already.
    boost::asio::awaitable<bool> _time_limit(std::string key);
    // Reports an outcome of the execution of `task`, unless that execution,
    // running under the guard, has reported one already.
    void _report_outcome(const net::Task& task, net::ReportStatus status, std::string error_msg,
                         std::string note_url = {});

    const std::shared_ptr<const net::ApiClient> _api;
    boost::asio::thread_pool& _pool;
    const Outputs& _outputs;
    const common::Clock& _clock;
    const double _time_limit_seconds;
    PublishPath _publish_path;
    PublishPath _replay_path;
    std::shared_ptr<automation::BrowserPool> _browsers;

    // Loop thread only: jobs interleave only at co_await, so no lock.
    std::optional<Json> _config_cache;
    common::Clock::time_point _config_cache_time{};
    std::set<std::string> _running;  // task keys: the ids as sent, as JSON text
    // Those of the running set whose outcome has gone to the back-end (or
    // that the time-out has claimed).
    std::set<std::string> _reported;
    PublishTurns _turns;
    // Written by the jobs on the loop, read by the UI thread.
    std::atomic<int> _publishing{0};
};

}  // namespace pelivo::engine
