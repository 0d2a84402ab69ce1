#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/clock.h"
#include "common/json.h"
#include "engine/worker.h"
#include "state/config.h"
#include "support/sim_fixture.h"

// What the engine tests share: a private application directory, a Worker
// wired to the in-process sim, its outputs recorded, and ways to wait for
// what happens on the worker's threads without ever asserting a duration.
class QImage;

namespace pelivo::test {

// A one-way gate a fake publishing path can wait at; a test opens it.
class Gate {
  public:
    void open() { open_.store(true); }
    bool is_open() const { return open_.load(); }
    // Waits on the caller's loop (cancellable like any pause).
    boost::asio::awaitable<void> wait() const;

  private:
    std::atomic<bool> open_{false};
};

// Keeps every thread of a helper pool busy until released, so that work
// handed to the pool meanwhile waits. Released at the latest when it ends.
class PoolHold {
  public:
    PoolHold(boost::asio::thread_pool& pool, std::size_t threads);
    ~PoolHold() { release(); }
    PoolHold(const PoolHold&) = delete;
    PoolHold& operator=(const PoolHold&) = delete;

    // True once all the threads are held (false after a generous deadline).
    bool held() const;
    void release();

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t holding = 0;
        bool released = false;
    };
    std::size_t threads_;
    // Shared with the held helpers, which may wake after the hold is gone.
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The worker's three outputs, recorded. Any thread.
class Outputs {
  public:
    struct Record {
        std::string title, status, text;
        bool operator==(const Record&) const = default;
    };
    struct Notice {
        std::string title, text;
        bool operator==(const Notice&) const = default;
    };
    void wire(engine::Worker& worker);
    std::vector<std::string> log() const;
    std::vector<Record> records() const;
    std::vector<Notice> notices() const;
    std::size_t count_log(const std::string& line) const;
    // Forgets everything recorded so far (between the cases of a table).
    void clear();

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> log_;
    std::vector<Record> records_;
    std::vector<Notice> notices_;
};

class EngineTest : public SimTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Worker options for tests: the task time limit is out of reach unless a
    // test is about it (a loaded machine must not turn a gate into a time-out).
    static engine::Worker::Options options(double task_time_limit = 1e6) {
        engine::Worker::Options o;
        o.task_time_limit = task_time_limit;
        return o;
    }

    // In place of SetUp for tests that drive the simulated sites in a browser:
    // the agent's site origins point at the sim first; pauses then run at
    // `time_scale`.
    void set_up_with_sim_sites(double time_scale);
    static bool has_display() { return std::getenv("DISPLAY") != nullptr; }

    // A Worker on the sim (or on a config without a token), outputs wired,
    // not started. Every pause runs at the test time scale.
    engine::Worker& make_worker(engine::Worker::Options options = EngineTest::options(),
                                bool connected = true);

    // An account record in accounts.json; its session file is created unless told not to.
    void add_account(std::int64_t id, const std::string& cookie, bool create_session_file = true);
    void add_account_record(const Json& record);
    void post_task(const Json& task);
    // The next `pending` reply lists `tasks` (one or an array), later ones
    // do not: a task that ends fast is then not listed again in the moment
    // between its id being released and the back-end taking in its report.
    void list_once(const Json& tasks);

    // Waits until `done` holds (checked every few milliseconds); false when
    // it still does not after a generous deadline.
    static bool wait_until(const std::function<bool()>& done,
                           std::chrono::seconds deadline = std::chrono::seconds(30));
    // Waits for `n` reports and returns them as {task_id, status, error_msg, note_url}.
    Json wait_for_results(std::size_t n);
    Json results();
    std::size_t request_count(const std::string& action);

    // Files in tmp/ now, by name.
    std::vector<std::string> tmp_files() const;
    std::filesystem::path publish_log_file() const;
    std::vector<std::string> publish_log_lines() const;

    std::filesystem::path home_;
    // Made in SetUp, once PELIVO_HOME points at home_: a Config reads its
    // file (and creates cookies/ and tmp/) as it is constructed.
    std::unique_ptr<state::Config> cfg_;
    std::unique_ptr<engine::Worker> worker_;
    Outputs out_;
};

// Encoded test images.
std::string png_bytes(int width, int height, bool with_alpha = false);
std::string jpeg_bytes(int width, int height);
// `image` encoded in `format` ("PNG", "JPEG", ...) at full quality.
std::string encode(const QImage& image, const char* format);
// The SHA-256 of a file's bytes, in lower-case hex.
std::string sha256_of_file(const std::filesystem::path& file);

}  // namespace pelivo::test
