#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "engine/login_flow.h"
#include "net/api.h"

// Flow recording: an operator publishes once by hand in a visible browser on
// a platform's publish page while the capture script writes down each step;
// on "停止录制并保存" the steps go to the back-end as the platform's flow.
//
// Each recording runs on a thread of its own with an event loop of its own,
// so that a recording of many minutes never holds the worker's loop up. One
// recording at a time: the recorder slot and the stop signal serve one.
namespace pelivo::automation::driver {
class Browser;
class BrowserContext;
class Page;
}  // namespace pelivo::automation::driver

namespace pelivo::engine {

inline constexpr const char* DEFAULT_FLOW_NAME = "发布流程";
// How often the recording looks for its stop signal, in seconds.
inline constexpr double STOP_POLL = 0.3;

// The recording that waits for its stop signal.
struct RecordingSlot {
    std::shared_ptr<automation::driver::Page> page;
    std::shared_ptr<automation::driver::BrowserContext> context;
    std::shared_ptr<automation::driver::Browser> browser;
    std::string platform;
    std::string start_url;
    std::string flow_name;
    // The recording thread's loop, which the page belongs to.
    boost::asio::any_io_executor executor;
};

// The session file a recording of `platform` loads: that of the first
// account record of the platform ("xhs" when a record has none) that names
// a session file present in cookies/. None when there is no such record or
// accounts.json cannot be read.
std::optional<std::filesystem::path> recording_session_file(const std::string& platform);

// The Worker's recorder. Its outputs: every line goes to the log function as
// "[录制] {line}" and to the caller's message function as ("info", line).
class FlowRecorder {
  public:
    using LogFn = std::function<void(const std::string& text)>;

    // `log` must stay callable until shutdown() has returned.
    FlowRecorder(std::shared_ptr<const net::ApiClient> api, LogFn log);
    ~FlowRecorder();
    FlowRecorder(const FlowRecorder&) = delete;
    FlowRecorder& operator=(const FlowRecorder&) = delete;

    // Starts a recording of `platform` ("xhs" when empty) on a new thread and
    // returns at once. While one runs, answers through `on_message` and
    // leaves the running one as it is. Any thread.
    void record(std::string platform, MessageFn on_message, std::string flow_name);

    // Sends the stop signal to the recording that waits for it and returns
    // at once; before a recording is ready (and after it), answers
    // "当前没有进行中的录制". Any thread.
    void stop(MessageFn on_message);

    // Ends a recording where it stands, without saving, and waits for its
    // thread. For the worker's destruction; the program itself ends the
    // process instead. Any thread but the recording's own.
    void shutdown();

    // True from an accepted record() until its thread has done. Any thread.
    bool is_recording() const { return _active.load(); }

    // The slot now; null while no recording waits. Any thread.
    std::shared_ptr<const RecordingSlot> slot() const;

  private:
    struct Job {
        std::string platform;
        std::string start_url;
        std::string platform_name;
        std::string flow_name;
        MessageFn on_message;
    };
    struct StopSignal {
        std::atomic<bool> set{false};
    };

    void _thread_body(Job job);
    boost::asio::awaitable<void> _recording_job(Job job, boost::asio::thread_pool& helpers);
    boost::asio::awaitable<void> _record_in_page(Job job, std::shared_ptr<RecordingSlot> slot,
                                                 boost::asio::thread_pool& helpers);
    boost::asio::awaitable<void> _save(Job job, Json steps, boost::asio::thread_pool& helpers);
    // Keeps what the recording page shows (a recording that captured nothing).
    boost::asio::awaitable<void> _keep_evidence(Job job,
                                                std::shared_ptr<automation::driver::Page> page,
                                                boost::asio::thread_pool& helpers);
    boost::asio::awaitable<void> _resend_kept(Job job, boost::asio::thread_pool& helpers);
    void _output(const MessageFn& on_message, const std::string& line) const;

    const std::shared_ptr<const net::ApiClient> _api;
    const LogFn _log;

    // Taken by record() on the calling thread, given back by the recording
    // thread as its last act; one value, read and written whole.
    std::atomic<bool> _active{false};

    // The slot and the stop signal: written by the recording thread, read
    // (and the signal set) by the calling threads of stop(); both under the lock.
    mutable std::mutex _slot_mutex;
    std::shared_ptr<const RecordingSlot> _slot;
    std::shared_ptr<StopSignal> _stop_signal;

    // The recording thread and its loop: the thread is replaced by record()
    // (once the previous one has given back `_active`) and joined by
    // shutdown(); the loop is published by its thread for shutdown().
    std::mutex _thread_mutex;
    std::thread _thread;
    std::mutex _loop_mutex;
    boost::asio::io_context* _loop = nullptr;
    bool _shutting_down = false;  // under _loop_mutex
};

}  // namespace pelivo::engine
