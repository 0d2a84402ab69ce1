#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "sim/faults.h"
#include "sim/json.h"
#include "sim/site_state.h"
#include "sim/vision_sim_state.h"

namespace pelivo::sim {

using Clock = std::chrono::steady_clock;

// How long a connection code from the admin interface stays good.
inline constexpr std::chrono::minutes CODE_LIFETIME{15};

struct ConnectionCode {
    std::string nickname;
    Clock::time_point expires_at;
    bool used = false;
};

struct DeviceToken {
    std::string nickname;
    std::string device_name;
};

struct StoredFile {
    std::string body;
    std::string content_type;
};

// Everything the back-end remembers. Plain data; SimContext's mutex guards it.
struct SimState {
    std::map<std::string, ConnectionCode> codes;  // by the code, upper-case
    std::map<std::string, DeviceToken> tokens;
    Json tasks = Json::array();  // publish tasks not yet finished, in queue order, verbatim
    Json results = Json::array();
    std::map<std::string, Json> replies;  // admin-set values, by action
    Json accounts = Json::array();
    std::int64_t next_account_id = 1001;
    Json flows = Json::object();  // by platform key
    std::int64_t next_flow_id = 1;
    Json vision_results = Json::array();
    Json reports = Json::array();
    std::vector<Fault> faults;
    Json requests = Json::array();   // every agent API request, oldest first
    Json downloads = Json::array();  // every GET of /files, /stream, /redirect
    std::map<std::string, StoredFile> files;
    SiteState sites;  // the simulated platform sites
    // The image host and the model service of image recognition.
    VisionSimState vision;
    std::mt19937_64 random{std::random_device{}()};

    // Registers a connection code; a random one when `code` is empty.
    // Returns the code as stored (upper-case).
    std::string add_code(std::string code, std::string nickname, Clock::time_point expires_at);
    // Registers a device token; a random one when `token` is empty.
    std::string add_token(std::string token, std::string nickname);

    std::string random_hex(std::size_t length);

    // The view behind GET /admin/state.
    Json snapshot() const;
};

// The state and the lock around it, plus the server's "stopping" signal so
// that handlers which deliberately wait (delays, stalls, slow streams) end
// promptly when the server stops.
class SimContext {
  public:
    std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
    SimState& state() { return state_; }  // only with lock() held

    // Sleeps up to `seconds`; false when the server began stopping first.
    bool pause_for(double seconds);
    bool stopping() const;
    void begin_stop();
    void end_stop();

  private:
    std::mutex mutex_;
    SimState state_;  // guarded by mutex_

    mutable std::mutex stop_mutex_;
    std::condition_variable stop_signal_;
    bool stopping_ = false;  // guarded by stop_mutex_; written by start/stop, read by handlers
};

}  // namespace pelivo::sim
