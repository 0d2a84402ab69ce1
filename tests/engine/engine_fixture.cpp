/*
 * Builds the surroundings in which a Worker runs inside a test: a private home directory,
 * shortened pauses, accounts on disk and a sim that answers as the back-end. The usual path is
 * SetUp, accounts, make_worker, starting the worker, listing a task and waiting for its report.
 * The worker's threads and the test's thread meet in Outputs, under its mutex. TearDown ends the
 * worker before it removes what the worker uses.
 */
#include "engine_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include <QtCore/QBuffer>
#include <QtCore/QByteArray>
#include <QtCore/QCryptographicHash>
#include <QtGui/QColor>
#include <QtGui/QImage>

#include <boost/asio/post.hpp>

#include "common/pause.h"
#include "state/accounts.h"
#include "state/paths.h"
#include "state/platforms.h"

namespace fs = std::filesystem;

namespace pelivo::test {

namespace {
// Ten-second rounds become 50 ms; the 600-second limit would be 3 s.
constexpr double TIME_SCALE = 0.005;
}  // namespace

// Polls with a pause instead of blocking, so the caller's loop keeps running other work. At a
// scale of 0.005 one round takes about 5 ms.
boost::asio::awaitable<void> Gate::wait() const {
    while (!is_open()) {
        co_await common::pause(1);
    }
}

// Each posted job occupies one thread until the release, so `threads` must equal the pool's size:
// with 2 jobs on a pool of 3, one thread would stay free. Every job owns a copy of the state
// pointer.
PoolHold::PoolHold(boost::asio::thread_pool& pool, std::size_t threads) : threads_(threads) {
    for (std::size_t i = 0; i < threads; ++i) {
        boost::asio::post(pool, [state = state_] {
            std::unique_lock lock(state->mutex);
            ++state->holding;
            state->changed.notify_all();
            state->changed.wait(lock, [&] { return state->released; });
        });
    }
}

bool PoolHold::held() const {
    std::unique_lock lock(state_->mutex);
    // Returns the predicate's value, so threads that are already held give true at once, and 30
    // seconds without them gives false.
    return state_->changed.wait_for(lock, std::chrono::seconds(30),
                                    [&] { return state_->holding >= threads_; });
}

// Can be called more than once: the destructor calls it again after an explicit release and only
// sets the same flag.
void PoolHold::release() {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
}

// The callbacks keep `this`, so this object must outlive every call the worker makes.
void Outputs::wire(engine::Worker& worker) {
    worker.set_callbacks(
        [this](const std::string& title, const std::string& text) {
            std::lock_guard lock(mutex_);
            notices_.push_back({title, text});
        },
        [this](const std::string& text) {
            std::lock_guard lock(mutex_);
            log_.push_back(text);
        },
        [this](const std::string& title, const std::string& status, const std::string& text) {
            std::lock_guard lock(mutex_);
            records_.push_back({title, status, text});
        });
}

// Returns a copy made under the lock, so a caller can loop over it while the worker goes on adding
// lines.
std::vector<std::string> Outputs::log() const {
    std::lock_guard lock(mutex_);
    return log_;
}
std::vector<Outputs::Record> Outputs::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}
std::vector<Outputs::Notice> Outputs::notices() const {
    std::lock_guard lock(mutex_);
    return notices_;
}
std::size_t Outputs::count_log(const std::string& line) const {
    std::lock_guard lock(mutex_);
    // Compares whole lines; a line that merely contains the text is not counted.
    return static_cast<std::size_t>(std::count(log_.begin(), log_.end(), line));
}

void Outputs::clear() {
    std::lock_guard lock(mutex_);
    log_.clear();
    records_.clear();
    notices_.clear();
}

void EngineTest::SetUp() {
    SimTest::SetUp();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and the test's name keep tests that run at the same time out of each other's
    // directories.
    home_ = fs::temp_directory_path() / ("pelivo_engine_" + std::to_string(::getpid()) + "_" +
                                         info->test_suite_name() + "_" + info->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
    ::setenv("PELIVO_HOME", home_.c_str(), 1);
    // Stands between setting the variable and making the Config, so that the Config is not built
    // on the previous test's paths.
    state::reset_paths_for_testing();
    common::set_time_scale_for_testing(TIME_SCALE);
    cfg_ = std::make_unique<state::Config>();
}

void EngineTest::set_up_with_sim_sites(double time_scale) {
    for (const auto& [name, value] : sim().origin_env()) {
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    state::reset_origins_for_testing();
    // The qualified name calls this class's version even if a derived class overrides SetUp.
    EngineTest::SetUp();
    // Has to follow SetUp, which sets the scale to TIME_SCALE and would overwrite this value.
    common::set_time_scale_for_testing(time_scale);
}

void EngineTest::TearDown() {
    // Explicit and first, because out_ is declared after worker_ and would otherwise be destroyed
    // before it, while callbacks could still write to it. It also makes the log printed below
    // complete.
    worker_.reset();  // joins the worker thread and its helpers
    if (HasFailure()) {
        for (const auto& line : out_.log()) {
            std::cerr << "  worker log: " << line << '\n';
        }
    }
    cfg_.reset();
    ::unsetenv("PELIVO_HOME");
    state::reset_paths_for_testing();
    std::error_code ec;
    // With the error code a failed removal does not throw out of TearDown.
    fs::remove_all(home_, ec);
}

// Fills the config before the worker is constructed on it. Without `connected` the token is the
// empty string.
engine::Worker& EngineTest::make_worker(engine::Worker::Options options, bool connected) {
    cfg_->server_url = sim().base_url();
    cfg_->device_token = connected ? sim().create_token("测试") : std::string();
    worker_ = std::make_unique<engine::Worker>(*cfg_, options);
    out_.wire(*worker_);
    return *worker_;
}

void EngineTest::add_account(std::int64_t id, const std::string& cookie, bool create_session_file) {
    add_account_record(Json{{"platform_account_id", id},
                            {"name", "账号" + std::to_string(id)},
                            {"platform", "xhs"},
                            {"cookie", cookie}});
    // Without the file the record still names `cookie`, which gives a test an account whose
    // session is missing.
    if (create_session_file) {
        fs::create_directories(state::cookies_dir());
        std::ofstream(state::cookies_dir() / cookie) << R"({"cookies": [], "origins": []})";
    }
}

void EngineTest::add_account_record(const Json& record) {
    state::update_accounts([&](Json& accounts) { accounts.push_back(record); });
}

void EngineTest::post_task(const Json& task) {
    sim().admin_post("tasks", task);
}

void EngineTest::list_once(const Json& tasks) {
    // A single task object is wrapped, so {...} is sent as [{...}]; an array goes out as it is.
    const Json listed = tasks.is_array() ? tasks : Json::array({tasks});
    const Json reply = {{"code", 200}, {"msg", ""}, {"data", {{"tasks", listed}}}};
    sim().admin_post("faults", Json{{"action", "pending"},
                                    {"kind", "http_status"},
                                    {"status", 200},
                                    {"body", reply.dump()},
                                    {"count", 1}});
}

bool EngineTest::wait_until(const std::function<bool()>& done, std::chrono::seconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    // The condition is tested before the clock, so one that already holds gives true even with a
    // deadline of zero.
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

Json EngineTest::results() {
    Json out = Json::array();
    for (const auto& request : sim().requests("result")) {
        out.push_back(request["fields"]);
    }
    return out;
}

// The wait's result is dropped: after a time-out fewer than `n` reports come back, and more can
// come if they arrived meanwhile. Callers that need exactly `n` must check the size.
Json EngineTest::wait_for_results(std::size_t n) {
    wait_until([&] { return results().size() >= n; });
    return results();
}

std::size_t EngineTest::request_count(const std::string& action) {
    return sim().requests(action).size();
}

std::vector<std::string> EngineTest::tmp_files() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code a missing directory yields an empty list and no exception.
    for (const auto& entry : fs::directory_iterator(state::tmp_dir(), ec)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

fs::path EngineTest::publish_log_file() const {
    return state::resource_path("release_new") / "publish_log.txt";
}

// The prefix is 22 characters: two brackets, 19 for date and time, and a space. "[2024-05-06
// 09:15:02] abc" becomes "abc", and a line of 22 or fewer is kept whole.
std::vector<std::string> EngineTest::publish_log_lines() const {
    std::ifstream in(publish_log_file());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        // "[YYYY-MM-DD HH:MM:SS] " comes first; the tests read what follows.
        lines.push_back(line.size() > 22 ? line.substr(22) : line);
    }
    return lines;
}

namespace {
std::string encoded(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes.toStdString();
}
}  // namespace

std::string png_bytes(int width, int height, bool with_alpha) {
    QImage image(width, height, with_alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    // An alpha of 100 out of 255 makes every pixel partly transparent, so code that flattens the
    // image has something to do.
    image.fill(QColor(40, 120, 200, with_alpha ? 100 : 255));
    return encoded(image, "PNG");
}

std::string jpeg_bytes(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(200, 60, 20));
    return encoded(image, "JPEG");
}

std::string encode(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, 100);
    return bytes.toStdString();
}

std::string sha256_of_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    // The extra parentheses make this a variable; without them it would declare a function. A file
    // that cannot be opened reads as no bytes and gives the digest of empty input.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

}  // namespace pelivo::test
