/*
 * Formats records, masks registered secrets in them and hands the finished lines to one target,
 * standard error at first and a file once it is opened. Two loggers share a single redacting sink,
 * so both pass through the same masking and the same lock. The current set of loggers and the list
 * of secrets are process-wide, and the list outlives a change of target so that the new sink can
 * be filled from it. Failures are logged as one record: their chain of nested exceptions is walked
 * into text, followed by the stack of the innermost known throw site or, without one, that of the
 * log call.
 */
#include "common/log.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#ifdef PELIVO_HAVE_STACKTRACE
#include <boost/stacktrace.hpp>
#endif

#include "common/path_text.h"

#if defined(_WIN32) && !defined(SPDLOG_WCHAR_FILENAMES)
// Narrow file names reach the ANSI code page there: no log under C:\\Users\\张三.
#error "spdlog must be built with SPDLOG_WCHAR_FILENAMES on Windows"
#endif

namespace pelivo::log {
namespace {

// Writes the level as the log file spells it: INFO, WARNING, ERROR.
class LevelName final : public spdlog::custom_flag_formatter {
  public:
    // Levels above error are also written as ERROR, and those below info as DEBUG.
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        std::string_view name = msg.level >= spdlog::level::err    ? "ERROR"
                                : msg.level == spdlog::level::warn ? "WARNING"
                                : msg.level == spdlog::level::info ? "INFO"
                                                                   : "DEBUG";
        dest.append(name.data(), name.data() + name.size());
    }
    // spdlog clones a pattern formatter together with its custom flags, so each copy needs its own
    // instance.
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelName>();
    }
};

// Masks registered secrets in every formatted record before it reaches the file.
class RedactingSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    explicit RedactingSink(spdlog::sink_ptr inner) : inner_(std::move(inner)) {}

    void add_secret(std::string secret) {
        // The same mutex is held by base_sink around sink_it_, so the list cannot change while a
        // record is being masked.
        std::lock_guard lock(mutex_);
        secrets_.push_back(std::move(secret));
    }

  protected:
    // Runs with mutex_ held. Masking works on the formatted line rather than the raw message, and
    // the inner sink gets that line as its whole payload.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        std::string line(formatted.data(), formatted.size());
        for (const auto& secret : secrets_) {
            // The search resumes after the three inserted asterisks, so the replacement is not
            // scanned again. With the secret "abcd", "key=abcd!" becomes "key=***!".
            for (auto pos = line.find(secret); pos != std::string::npos;
                 pos = line.find(secret, pos + 3)) {
                line.replace(pos, secret.size(), "***");
            }
        }
        inner_->log(
            spdlog::details::log_msg(msg.time, msg.source, msg.logger_name, msg.level, line));
    }
    void flush_() override { inner_->flush(); }

  private:
    spdlog::sink_ptr inner_;            // writes the already formatted line as it is
    std::vector<std::string> secrets_;  // guarded by base_sink's mutex_
};

std::unique_ptr<spdlog::formatter> record_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    // The flag has to be registered before set_pattern, which compiles the pattern with the flags
    // known by then. A line looks like "2024-01-31 09:05:07,042 WARNING text".
    formatter->add_flag<LevelName>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e %* %v");
    return formatter;
}

// The set is replaced as a whole, so the sink that receives new secrets is the one both loggers
// write to.
struct Loggers {
    std::shared_ptr<RedactingSink> sink;
    std::shared_ptr<spdlog::logger> main;
    std::shared_ptr<spdlog::logger> vision;
};

std::mutex g_mutex;  // guards g_loggers' replacement; the loggers themselves are thread-safe
std::shared_ptr<Loggers> g_loggers;
std::vector<std::string> g_secrets;  // guarded by g_mutex; kept to re-apply on reopen

std::shared_ptr<Loggers> make_loggers(spdlog::sink_ptr target) {
    // The inner pattern is the bare message with an empty line ending, because the record
    // formatter has already added the line break; the default ending would leave blank lines.
    auto inner = std::move(target);
    // The redacting sink formats; the target writes its line as it is.
    inner->set_formatter(
        std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, ""));
    auto loggers = std::make_shared<Loggers>();
    loggers->sink = std::make_shared<RedactingSink>(inner);
    loggers->sink->set_formatter(record_formatter());
    for (const auto& secret : g_secrets) {
        loggers->sink->add_secret(secret);
    }
    loggers->main = std::make_shared<spdlog::logger>("pelivo", loggers->sink);
    loggers->vision = std::make_shared<spdlog::logger>("vision", loggers->sink);
    // Each accepted record is flushed at once, so the last lines before a crash are not left in a
    // buffer.
    for (auto* logger : {&loggers->main, &loggers->vision}) {
        (*logger)->set_level(spdlog::level::info);
        (*logger)->flush_on(spdlog::level::info);
    }
    return loggers;
}

// Builds the standard error set on first use. The caller gets a shared pointer of its own, which
// keeps the set alive for the current write even if open_log replaces it meanwhile.
std::shared_ptr<Loggers> loggers() {
    std::lock_guard lock(g_mutex);
    if (!g_loggers) {
        g_loggers = make_loggers(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    }
    return g_loggers;
}

void write(spdlog::logger& logger, spdlog::level::level_enum level, std::string_view message) {
    try {
        // This overload takes finished text, not a format string, so braces in a message are
        // written as they are.
        logger.log(level, spdlog::string_view_t(message.data(), message.size()));
    } catch (...) {
        // A log line that cannot be written is lost; the program goes on.
    }
}

#ifdef PELIVO_HAVE_STACKTRACE
using Stack = boost::stacktrace::stacktrace;
// Bounds the size of a record when the failure comes from deep recursion.
constexpr std::size_t MAX_FRAMES = 48;

// Frames of the capture itself: ThrowSite, Traced, the log's own calls.
bool is_capture_frame(const std::string& name) {
    for (const char* own : {"pelivo::log::(anonymous namespace)::capture_stack",
                            "pelivo::log::ThrowSite::", "pelivo::log::Traced<",
                            "pelivo::log::throw_traced<", "pelivo::log::error("}) {
        if (name.find(own) != std::string::npos) {
            return true;
        }
    }
    return false;
}

#endif

// The frames are returned as a pointer to void so that the header needs no stack trace library.
// Null means that this build has no support or that the capture failed; stack_lines turns it into
// empty text.
std::shared_ptr<const void> capture_stack() {
#ifdef PELIVO_HAVE_STACKTRACE
    try {
        Stack stack(0, MAX_FRAMES);
        return std::make_shared<const Stack>(std::move(stack));
    } catch (...) {
    }
#endif
    return nullptr;
}

// Each frame begins with a line break, so the result can be appended straight after a heading, and
// an empty result tells the caller to leave the heading out.
std::string stack_lines(const std::shared_ptr<const void>& frames) {
    std::string out;
#ifdef PELIVO_HAVE_STACKTRACE
    if (!frames) {
        return out;
    }
    try {
        const auto& stack = *std::static_pointer_cast<const Stack>(frames);
        bool leading = true;
        int number = 0;
        for (const auto& frame : stack) {
            // Names are looked up here, not at capture time, so an exception that is never logged
            // does not pay for it.
            std::string name = frame.name();
            // The stack starts where the program's code called the capture.
            if (leading && is_capture_frame(name)) {
                continue;
            }
            // After the first frame of other code nothing more is dropped, even if a later name
            // matches. Numbering starts at 0 with that frame.
            leading = false;
            if (name.empty()) {
                char address[32];
                std::snprintf(address, sizeof address, "%p", frame.address());
                name = address;
            }
            out += "\n  #" + std::to_string(number++) + ' ' + name;
            if (const std::string file = frame.source_file(); !file.empty()) {
                out += " at " + file + ':' + std::to_string(frame.source_line());
            }
        }
    } catch (...) {
        // A stack that cannot be read costs the trace, never the record.
    }
#else
    (void)frames;
#endif
    return out;
}

// Limits the recursion: the record holds the outermost failure and at most fifteen causes.
constexpr int MAX_CAUSES = 16;

// "Traceback: " with the failure's text, then one "Caused by: " line per
// nested exception. `site` ends up as the innermost throw site in the chain.
void append_chain(std::string& out, const std::exception& failure, std::optional<ThrowSite>& site,
                  int depth) {
    out += depth == 0 ? "Traceback: " : "\nCaused by: ";
    out += failure.what();
    // The cast crosses from the exception base to the ThrowSite base beside it, as in Traced.
    // Deeper calls overwrite the site, while a cause without one leaves the outer site in place.
    if (const auto* traced = dynamic_cast<const ThrowSite*>(&failure)) {
        site = *traced;
    }
    if (depth + 1 >= MAX_CAUSES) {
        return;
    }
    try {
        // Does nothing when no exception is nested, which ends the recursion.
        std::rethrow_if_nested(failure);
    } catch (const std::exception& inner) {
        // The recursion runs inside the handler because `inner` must stay alive while its text is
        // read. The site is copied out and shares its frames, so it remains usable afterwards.
        append_chain(out, inner, site, depth + 1);
    } catch (...) {
        out += "\nCaused by: unknown failure";
    }
}

std::string describe(const std::exception& failure, const std::shared_ptr<const void>& logged_at) {
    std::string out;
    std::optional<ThrowSite> site;
    append_chain(out, failure, site, 0);
    // An empty throw stack counts as none, so the stack of the log call takes its place.
    if (std::string thrown = site ? site->stack_text() : std::string(); !thrown.empty()) {
        out += "\nStack where thrown:" + thrown;
    } else if (std::string logged = stack_lines(logged_at); !logged.empty()) {
        out += "\nStack where logged:" + logged;
    }
    return out;
}

// `failure` must not be null, since rethrowing a null pointer is undefined; the public error()
// checks this first. Rethrowing is the way to reach the exception object behind the pointer.
std::string describe(const std::exception_ptr& failure,
                     const std::shared_ptr<const void>& logged_at) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return describe(e, logged_at);
    } catch (...) {
        std::string out = "Traceback: unknown failure";
        if (std::string logged = stack_lines(logged_at); !logged.empty()) {
            out += "\nStack where logged:" + logged;
        }
        return out;
    }
}

}  // namespace

void open_log(const std::filesystem::path& path) {
    // spdlog built with wide file names (Windows) takes the path as it is;
    // otherwise its narrow names are UTF-8 here, the system's own form.
#ifdef SPDLOG_WCHAR_FILENAMES
    const spdlog::filename_t name = path.wstring();
#else
    const spdlog::filename_t name = common::path_to_utf8(path);
#endif
    // The second argument keeps the existing content instead of truncating. A failure to open
    // throws here, before the current loggers are touched, so logging goes on to the old target.
    auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(name, false);
    auto fresh = make_loggers(file);
    std::lock_guard lock(g_mutex);
    g_loggers = std::move(fresh);
}

void add_secret(std::string_view secret) {
    // The length is counted in bytes: "abc" is ignored and "abcd" is masked.
    if (secret.size() < 4) {
        return;  // masking a few letters would garble ordinary text
    }
    // The sink's own mutex is taken inside this one. loggers() releases g_mutex before anything is
    // written, so a record being logged does not take the two in the opposite order.
    std::lock_guard lock(g_mutex);
    if (std::find(g_secrets.begin(), g_secrets.end(), secret) != g_secrets.end()) {
        return;
    }
    g_secrets.emplace_back(secret);
    // Without loggers the list alone is enough, since make_loggers copies it into the new sink.
    if (g_loggers) {
        g_loggers->sink->add_secret(std::string(secret));
    }
}

std::size_t secret_count() {
    std::lock_guard lock(g_mutex);
    return g_secrets.size();
}

void info(std::string_view message) {
    write(*loggers()->main, spdlog::level::info, message);
}
void warning(std::string_view message) {
    write(*loggers()->main, spdlog::level::warn, message);
}
void error(std::string_view message) {
    write(*loggers()->main, spdlog::level::err, message);
}

void error(std::string_view message, const std::exception& failure) {
    // Captured before anything else is called, while the caller's frames are directly below this
    // one.
    const auto logged_at = capture_stack();
    error(std::string(message) + "\n" + describe(failure, logged_at));
}

void error(std::string_view message, const std::exception_ptr& failure) {
    // A null pointer carries no failure, so the message is logged alone.
    if (!failure) {
        error(message);
        return;
    }
    const auto logged_at = capture_stack();
    error(std::string(message) + "\n" + describe(failure, logged_at));
}

// Runs while the exception object is being built, so the frames are those of the throw point,
// before unwinding removes them.
ThrowSite::ThrowSite() : _frames(capture_stack()) {}

std::string ThrowSite::stack_text() const {
    return stack_lines(_frames);
}

namespace vision {
// The record pattern does not print the logger's name, so these lines look like those of the main
// logger.
void info(std::string_view message) {
    write(*loggers()->vision, spdlog::level::info, message);
}
void warning(std::string_view message) {
    write(*loggers()->vision, spdlog::level::warn, message);
}
void error(std::string_view message) {
    write(*loggers()->vision, spdlog::level::err, message);
}
}  // namespace vision

void flush() {
    // Both loggers share one sink, so flushing through the main one covers both.
    loggers()->main->flush();
}

}  // namespace pelivo::log
