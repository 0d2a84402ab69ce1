// Flow recording: the recording thread, its browser on the platform's
// publish page, the stop signal, and the saving of what was recorded.
#include "engine/recording.h"

#include <chrono>
#include <exception>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "automation/browser_session.h"
#include "automation/driver/errors.h"
#include "automation/driver/page.h"
#include "automation/failure_evidence.h"
#include "automation/recorder/capture.h"
#include "common/async.h"
#include "common/path_text.h"
#include "common/pause.h"
#include "common/text.h"
#include "engine/failure_folders.h"
#include "engine/unsaved_flows.h"
#include "engine/worker.h"
#include "state/accounts.h"
#include "state/paths.h"
#include "state/platforms.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace pelivo::engine {
namespace {

constexpr const char* LOG_PREFIX = "[录制] ";
constexpr const char* OPENING = "🟢 正在打开浏览器开始录制…";
constexpr const char* STOP_RECEIVED = "收到停止信号，正在保存录制流程…";
constexpr const char* FETCH_FAILED = "获取录制步骤失败：";  // + error
constexpr const char* NOTHING_RECORDED = "未录制到任何操作（请确认已点击/输入操作）";
constexpr const char* SAVE_FAILED = "保存流程失败：";   // + error
constexpr const char* START_FAILED = "录制启动失败：";  // + error
constexpr const char* NO_RECORDING = "当前没有进行中的录制";
constexpr const char* SIGNAL_SENT = "已发送停止信号，正在保存录制流程…";
constexpr const char* SIGNAL_MISSING = "录制停止信号缺失";
constexpr const char* ALREADY_RECORDING =
    "已有录制正在进行，请先完成当前录制并点「停止录制并保存」，再开始新的录制";

constexpr automation::driver::Timeout PAGE_LOAD_LIMIT{60'000};
constexpr double SETTLE_PAUSE = 2;  // seconds the page gets after loading
// These limits shorten only what step_line prints; the steps that are saved keep their full text.
constexpr std::size_t TEXT_CHARS = 40;
constexpr std::size_t PLACEHOLDER_CHARS = 30;
constexpr std::size_t CLS_CHARS = 40;

std::string recording_line(const std::string& platform_name) {
    return "🔴 录制中（" + platform_name + "）：请手动完成一次发布操作，完成后点「停止录制并保存」";
}

std::string saved_line(std::size_t count) {
    return "✅ 流程已保存（" + std::to_string(count) + " 步），后续发布将自动重放";
}

std::string kept_line(const fs::path& file) {
    return "录制的步骤已保存在本机文件 " + common::path_to_utf8(file) +
           "，连接恢复后会自动重新上传";
}

std::string resent_line(const ResentFlow& flow) {
    return "之前未能保存的录制流程已补传（" + flow.platform + "，" + std::to_string(flow.steps) +
           " 步）";
}

// "  步骤{n}: type=…, tag=…, text=…, placeholder=…, cls=…"
std::string step_line(std::size_t number, const Json& step) {
    // A step that is not an object, or has no object as its target, still gets its line: the
    // target fields are then read from an empty object. contains() is asked first because the step
    // is const and a missing key cannot be added by reading it.
    const Json target = step.is_object() && step.contains("target") && step["target"].is_object()
                            ? step["target"]
                            : Json::object();
    const std::string type = step.is_object() ? common::text_or(step, "type") : std::string();
    return "  步骤" + std::to_string(number) + ": type=" + type +
           ", tag=" + common::text_or(target, "tag") +
           ", text=" + common::utf8_cut(common::text_or(target, "text"), TEXT_CHARS) +
           ", placeholder=" +
           common::utf8_cut(common::text_or(target, "placeholder"), PLACEHOLDER_CHARS) +
           ", cls=" + common::utf8_cut(common::text_or(target, "cls"), CLS_CHARS);
}

}  // namespace

// Walks the records in their stored order and does not stop at the first one of the platform: if
// the first "xhs" account names a file that is gone and the second names one that exists, the
// second is used. Only the record's key is normalized here, so the caller must pass a `platform`
// that already is.
std::optional<fs::path> recording_session_file(const std::string& platform) {
    try {
        for (const auto& record : state::load_accounts()) {
            if (!record.is_object() ||
                state::normalize_platform_key(common::text_or(record, "platform")) != platform) {
                continue;
            }
            auto file = state::session_file_of(record);
            // With an error code the check answers false instead of throwing, so a path that
            // cannot be examined costs one record and not the whole search.
            std::error_code ec;
            if (file && fs::is_regular_file(*file, ec)) {
                return file;
            }
        }
    } catch (...) {
        // Records that cannot be read: the recording opens without a session.
    }
    return std::nullopt;
}

FlowRecorder::FlowRecorder(std::shared_ptr<const net::ApiClient> api, LogFn log)
    : _api(std::move(api)), _log(std::move(log)) {}

// A std::thread destroyed while still joinable ends the process, so the join must come before the
// members go. After an earlier shutdown() this second call finds nothing left to join.
FlowRecorder::~FlowRecorder() {
    shutdown();
}

// Each receiver has its own try block: a log function that throws does not keep the line from
// `on_message`, and neither of them can break off a recording. Runs on the callers' threads as
// well as on the recording thread.
void FlowRecorder::_output(const MessageFn& on_message, const std::string& line) const {
    if (_log) {
        try {
            _log(LOG_PREFIX + line);
        } catch (...) {
        }
    }
    if (on_message) {
        try {
            on_message("info", line);
        } catch (...) {
        }
    }
}

// The caller gets a share of the slot, so the object stays valid for it even after the recording
// has cleared `_slot`.
std::shared_ptr<const RecordingSlot> FlowRecorder::slot() const {
    std::lock_guard lock(_slot_mutex);
    return _slot;
}

void FlowRecorder::record(std::string platform, MessageFn on_message, std::string flow_name) {
    bool idle = false;
    // Test and claim are one atomic step: of two calls arriving together, one turns false into
    // true and goes on, the other is turned away.
    if (!_active.compare_exchange_strong(idle, true)) {
        // One slot, one stop signal: a second recording would take them from the first.
        _output(on_message, ALREADY_RECORDING);
        return;
    }
    platform = state::normalize_platform_key(platform);
    // A key outside the catalogue records on the xhs page but keeps its own key.
    const state::Platform& entry = state::platform_or_xhs(platform);
    Job job{platform, entry.publish_url, entry.name,
            flow_name.empty() ? std::string(DEFAULT_FLOW_NAME) : std::move(flow_name),
            std::move(on_message)};
    // The job is moved into the thread's function below; this copy is what can still report that
    // the thread did not start.
    const MessageFn answer = job.on_message;
    // Held until the new thread is stored. A shutdown() arriving meanwhile either has set its flag
    // before the check below, or waits here and then finds the new thread to join. The recording
    // thread never takes this mutex, so joining it under the lock cannot deadlock.
    std::lock_guard lock(_thread_mutex);
    {
        std::lock_guard loop_lock(_loop_mutex);
        if (_shutting_down) {
            // No thread will start that could give the claim back, so it is given back here.
            _active.store(false);
            return;
        }
    }
    // The previous recording has given `_active` back as its last act: its
    // thread has ended or is about to.
    if (_thread.joinable()) {
        // Needed even when the thread has already ended: assigning to a std::thread that is still
        // joinable terminates the process.
        _thread.join();
    }
    try {
        _thread =
            std::thread([this, job = std::move(job)]() mutable { _thread_body(std::move(job)); });
    } catch (const std::exception& e) {
        // The std::thread constructor throws when the system cannot provide a thread; _thread_body
        // then never runs, and without this store every later record() would be refused.
        _active.store(false);
        _output(answer, START_FAILED + std::string(e.what()));
    }
}

// Both pointers are copied under the lock and used after it is released, so a message function may
// itself call slot() or stop(). The slot stays set while the steps are being saved: a second
// stop() in that time gets the same answer and sets a flag that is already set.
void FlowRecorder::stop(MessageFn on_message) {
    std::shared_ptr<const RecordingSlot> slot;
    std::shared_ptr<StopSignal> signal;
    {
        std::lock_guard lock(_slot_mutex);
        slot = _slot;
        signal = _stop_signal;
    }
    if (!slot) {
        _output(on_message, NO_RECORDING);
        return;
    }
    if (!signal) {
        _output(on_message, SIGNAL_MISSING);
        return;
    }
    // Said before it is set, so that this line comes before the recording's answer to it.
    _output(on_message, SIGNAL_SENT);
    signal->set.store(true);
}

// The flag is never cleared, so a record() after this starts nothing. The loop's lock is released
// before the join because the recording thread needs it to withdraw `_loop`; holding it across the
// join would leave both waiting for each other.
void FlowRecorder::shutdown() {
    {
        std::lock_guard lock(_loop_mutex);
        _shutting_down = true;
        if (_loop) {
            _loop->stop();
        }
    }
    std::lock_guard lock(_thread_mutex);
    if (_thread.joinable()) {
        _thread.join();
    }
}

// The whole life of one recording thread. Exceptions are caught here because one that leaves a
// thread's function terminates the process.
void FlowRecorder::_thread_body(Job job) {
    _output(job.on_message, OPENING);
    try {
        asio::io_context loop(1);
        {
            // Blocking calls run here and leave the loop free for the browser. With a single
            // thread they run one after another, so a save queued behind a resend waits for it.
            asio::thread_pool helpers(1);
            bool run = false;
            {
                // Checking the flag and publishing the loop share one lock, so shutdown() either
                // is seen here or sees the loop and can stop it. If it stops the loop before run()
                // is reached, run() returns at once.
                std::lock_guard lock(_loop_mutex);
                if (!_shutting_down) {
                    _loop = &loop;
                    run = true;
                }
            }
            if (run) {
                auto recording = _recording_job(job, helpers);
                asio::co_spawn(loop, std::move(recording), asio::detached);
                // Returns when the recording and the resend started beside it are both through, or
                // as soon as shutdown() stops the loop. In the second case the suspended
                // coroutines do not go on; they are destroyed with the loop.
                loop.run();
                std::lock_guard lock(_loop_mutex);
                _loop = nullptr;
            }
            // A save still under way on the helper finishes before its loop goes.
            helpers.join();
        }
    } catch (const std::exception& e) {
        _output(job.on_message, START_FAILED + std::string(e.what()));
    } catch (...) {
    }
    {
        // _recording_job clears these itself when it gets that far; after a stopped loop it does
        // not, and the slot would go on naming a page whose loop is gone.
        std::lock_guard lock(_slot_mutex);
        _slot.reset();
        _stop_signal.reset();
    }
    // Nothing may touch the members after this store: record() can now accept a new job that uses
    // the same fields.
    _active.store(false);
}

asio::awaitable<void> FlowRecorder::_recording_job(Job job, asio::thread_pool& helpers) {
    // Flows that earlier recordings could not save go up alongside, so that
    // the browser does not wait for a back-end that may be slow to answer.
    auto resend = _resend_kept(job, helpers);
    asio::co_spawn(co_await asio::this_coro::executor, std::move(resend), asio::detached);

    std::exception_ptr failure;
    try {
        automation::SessionRequest request;
        request.session_file = recording_session_file(job.platform);
        auto slot = std::make_shared<RecordingSlot>();
        slot->platform = job.platform;
        slot->start_url = job.start_url;
        slot->flow_name = job.flow_name;
        slot->executor = co_await asio::this_coro::executor;
        // The slot is filled completely before _record_in_page publishes it, so other threads
        // never see it change. The session stays open until the returned coroutine has finished,
        // saving included.
        auto body = [this, job, slot, &helpers](automation::BrowserSession& session) {
            slot->page = session.page();
            slot->context = session.context();
            slot->browser = session.browser();
            return _record_in_page(job, slot, helpers);
        };
        co_await automation::with_browser_session(automation::Profile::Record, std::move(request),
                                                  body);
    } catch (...) {
        // Kept for later, so that the slot is cleared before anything is reported, whether the
        // recording succeeded or failed.
        failure = std::current_exception();
    }
    {
        std::lock_guard lock(_slot_mutex);
        _slot.reset();
        _stop_signal.reset();
    }
    if (failure) {
        automation::driver::rethrow_if_cancelled(failure);
        _output(job.on_message, START_FAILED + automation::driver::failure_text(failure));
    }
}

// Opens the start page, starts the capture, publishes the slot, waits for the signal, then
// collects and saves the steps. Until the slot is published stop() finds nothing to signal.
asio::awaitable<void> FlowRecorder::_record_in_page(Job job, std::shared_ptr<RecordingSlot> slot,
                                                    asio::thread_pool& helpers) {
    auto page = slot->page;
    automation::driver::NavigateOptions loaded{
        .wait_until = automation::driver::WaitUntil::DomContentLoaded, .timeout = PAGE_LOAD_LIMIT};
    co_await page->navigate(job.start_url, loaded);
    // DomContentLoaded does not wait for images or for content that scripts fetch later, hence the
    // extra time before capturing starts.
    co_await common::pause(SETTLE_PAUSE);

    automation::recorder::StatusCallback on_status =
        [this, on_message = job.on_message](const std::string& line) { _output(on_message, line); };
    co_await automation::recorder::record_flow(page, on_status);
    _output(job.on_message, recording_line(job.platform_name));

    auto signal = std::make_shared<StopSignal>();
    {
        std::lock_guard lock(_slot_mutex);
        _slot = slot;
        _stop_signal = signal;
    }
    // The flag is set from another thread, so it is looked at about every 0.3 seconds. The pause
    // lets the loop serve the page in between; there is no time limit.
    while (!signal->set.load()) {
        co_await common::pause(STOP_POLL);
    }
    _output(job.on_message, STOP_RECEIVED);

    Json steps = Json::array();
    std::exception_ptr failure;
    try {
        steps = co_await automation::recorder::stop_recording(page);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        automation::driver::rethrow_if_cancelled(failure);
        _output(job.on_message, FETCH_FAILED + automation::driver::failure_text(failure));
        // An empty list sends a failed fetch down the same path as a recording without steps: the
        // operator gets both lines, and the page's evidence is kept.
        steps = Json::array();
    }
    if (steps.empty()) {
        _output(job.on_message, NOTHING_RECORDED);
        co_await _keep_evidence(job, page, helpers);
        co_return;
    }
    co_await _save(job, std::move(steps), helpers);
}

// Must run while the browser is still open, since the evidence is taken from the live page;
// _record_in_page therefore awaits it before returning.
asio::awaitable<void> FlowRecorder::_keep_evidence(Job job,
                                                   std::shared_ptr<automation::driver::Page> page,
                                                   asio::thread_pool& helpers) {
    // Which page the recorder was on, for the operator to look at.
    const automation::FailureEvidence evidence = co_await automation::capture_evidence(page);
    const fs::path folder = failures_dir() / failure_folder_name("record-" + job.platform,
                                                                 std::chrono::system_clock::now());
    const std::string report =
        failure_report_text({evidence.url, {}, NOTHING_RECORDED, evidence.missing},
                            {_api ? _api->token : std::string()});
    // The callback owns a copy of the log function and so does not depend on this object or on the
    // coroutine's frame.
    auto log = _log;
    keep_failure_folder(helpers, folder, evidence, report, [log](const std::string& line) {
        if (log) {
            log(LOG_PREFIX + line);
        }
    });
    if (_log) {
        try {
            _log(LOG_PREFIX + std::string("录制页面现场：") + path_text(folder));
        } catch (...) {
        }
    }
}

// Ends in one of three ways: saved by the back-end, kept in a local file for a later resend, or
// written to the log as a last resort.
asio::awaitable<void> FlowRecorder::_save(Job job, Json steps, asio::thread_pool& helpers) {
    RecordedFlow flow{job.platform, job.flow_name, job.start_url, std::move(steps)};
    // The save works on its own copy of the flow, because `flow` is read again below for the step
    // lines or the log.
    auto save = [api = _api, flow] { return save_or_keep_flow(*api, flow); };
    const FlowSaveOutcome outcome = co_await common::on_pool(helpers, save);
    if (outcome.saved) {
        _output(job.on_message, saved_line(flow.steps.size()));
        std::size_t number = 0;
        for (const auto& step : flow.steps) {
            _output(job.on_message, step_line(++number, step));
        }
        co_return;
    }
    _output(job.on_message, SAVE_FAILED + outcome.error);
    if (!outcome.kept_file.empty()) {
        _output(job.on_message, kept_line(outcome.kept_file));
    } else {
        // Not even a local file: the log keeps the steps, so that they can still be put back.
        _output(job.on_message,
                "录制的步骤也无法保存在本机（" + outcome.keep_error + "），已写入日志 agent.log");
        if (_log) {
            try {
                _log(LOG_PREFIX + std::string("未保存的录制步骤（") + flow.platform + "）：" +
                     common::to_wire_json(flow.steps));
            } catch (...) {
            }
        }
    }
}

// Started detached, so nobody waits for its result: success shows as one line for each flow sent,
// and a failure ends here without a line.
asio::awaitable<void> FlowRecorder::_resend_kept(Job job, asio::thread_pool& helpers) {
    try {
        if (!has_unsaved_flows()) {
            co_return;
        }
        auto resend = [api = _api] { return resend_unsaved_flows(*api); };
        const auto resent = co_await common::on_pool(helpers, resend);
        for (const auto& flow : resent) {
            _output(job.on_message, resent_line(flow));
        }
    } catch (...) {
        // The next chance tries again.
    }
}

// --- the Worker's side ---

void Worker::record_flow(std::string platform, MessageFn on_message, std::string flow_name) {
    _recorder->record(std::move(platform), std::move(on_message), std::move(flow_name));
}

void Worker::stop_record_flow(std::string /*flow_name*/, MessageFn on_message) {
    // The recording saves under the name it was started with.
    _recorder->stop(std::move(on_message));
}

bool Worker::is_recording() const {
    return _recorder->is_recording();
}

std::shared_ptr<const RecordingSlot> Worker::recording_slot_for_testing() const {
    return _recorder->slot();
}

// The same resend as the recorder's, on the worker's pool. Its lines do not pass through
// FlowRecorder::_output, so the prefix is added here. attempt() hands a failure back as a result
// without a value, which gives no line.
asio::awaitable<void> Worker::_resend_unsaved_flows() {
    if (!has_unsaved_flows()) {
        co_return;
    }
    auto resend = [api = api] { return resend_unsaved_flows(*api); };
    const auto resent = co_await common::attempt(common::on_pool(_pool, resend));
    if (resent.value) {
        for (const auto& flow : *resent.value) {
            _emit_log(LOG_PREFIX + resent_line(flow));
        }
    }
}

}  // namespace pelivo::engine
