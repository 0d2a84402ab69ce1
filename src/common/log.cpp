#include "common/log.h"

#include <memory>
#include <mutex>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace pelivo::log {
namespace {

// Writes the level as the log file spells it: INFO, WARNING, ERROR.
class LevelName final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name = msg.level >= spdlog::level::err    ? "ERROR"
                                : msg.level == spdlog::level::warn ? "WARNING"
                                : msg.level == spdlog::level::info ? "INFO"
                                                                   : "DEBUG";
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelName>(); }
};

// Masks registered secrets in every formatted record before it reaches the file.
class RedactingSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit RedactingSink(spdlog::sink_ptr inner) : inner_(std::move(inner)) {}

    void add_secret(std::string secret) {
        std::lock_guard lock(mutex_);
        secrets_.push_back(std::move(secret));
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        std::string line(formatted.data(), formatted.size());
        for (const auto& secret : secrets_) {
            for (auto pos = line.find(secret); pos != std::string::npos; pos = line.find(secret, pos + 3)) {
                line.replace(pos, secret.size(), "***");
            }
        }
        inner_->log(spdlog::details::log_msg(msg.time, msg.source, msg.logger_name, msg.level, line));
    }
    void flush_() override { inner_->flush(); }

private:
    spdlog::sink_ptr inner_;          // writes the already formatted line as it is
    std::vector<std::string> secrets_;  // guarded by base_sink's mutex_
};

std::unique_ptr<spdlog::formatter> record_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<LevelName>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e %* %v");
    return formatter;
}

struct Loggers {
    std::shared_ptr<RedactingSink> sink;
    std::shared_ptr<spdlog::logger> main;
    std::shared_ptr<spdlog::logger> vision;
};

std::mutex g_mutex;  // guards g_loggers' replacement; the loggers themselves are thread-safe
std::shared_ptr<Loggers> g_loggers;
std::vector<std::string> g_secrets;  // guarded by g_mutex; kept to re-apply on reopen

std::shared_ptr<Loggers> make_loggers(spdlog::sink_ptr target) {
    auto inner = std::move(target);
    // The redacting sink formats; the target writes its line as it is.
    inner->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, ""));
    auto loggers = std::make_shared<Loggers>();
    loggers->sink = std::make_shared<RedactingSink>(inner);
    loggers->sink->set_formatter(record_formatter());
    for (const auto& secret : g_secrets) {
        loggers->sink->add_secret(secret);
    }
    loggers->main = std::make_shared<spdlog::logger>("pelivo", loggers->sink);
    loggers->vision = std::make_shared<spdlog::logger>("vision", loggers->sink);
    for (auto* logger : {&loggers->main, &loggers->vision}) {
        (*logger)->set_level(spdlog::level::info);
        (*logger)->flush_on(spdlog::level::info);
    }
    return loggers;
}

std::shared_ptr<Loggers> loggers() {
    std::lock_guard lock(g_mutex);
    if (!g_loggers) {
        g_loggers = make_loggers(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    }
    return g_loggers;
}

void write(spdlog::logger& logger, spdlog::level::level_enum level, std::string_view message) {
    try {
        logger.log(level, spdlog::string_view_t(message.data(), message.size()));
    } catch (...) {
        // A log line that cannot be written is lost; the program goes on.
    }
}

std::string describe(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace

void open_log(const std::filesystem::path& path) {
    auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.string(), false);
    auto fresh = make_loggers(file);
    std::lock_guard lock(g_mutex);
    g_loggers = std::move(fresh);
}

void add_secret(std::string_view secret) {
    if (secret.size() < 4) {
        return;  // masking a few letters would garble ordinary text
    }
    std::lock_guard lock(g_mutex);
    g_secrets.emplace_back(secret);
    if (g_loggers) {
        g_loggers->sink->add_secret(std::string(secret));
    }
}

void info(std::string_view message) { write(*loggers()->main, spdlog::level::info, message); }
void warning(std::string_view message) { write(*loggers()->main, spdlog::level::warn, message); }
void error(std::string_view message) { write(*loggers()->main, spdlog::level::err, message); }

void error(std::string_view message, const std::exception& failure) {
    error(std::string(message) + "\nTraceback: " + failure.what());
}

void error(std::string_view message, const std::exception_ptr& failure) {
    error(std::string(message) + "\nTraceback: " + describe(failure));
}

namespace vision {
void info(std::string_view message) { write(*loggers()->vision, spdlog::level::info, message); }
void warning(std::string_view message) { write(*loggers()->vision, spdlog::level::warn, message); }
void error(std::string_view message) { write(*loggers()->vision, spdlog::level::err, message); }
}  // namespace vision

void flush() { loggers()->main->flush(); }

}  // namespace pelivo::log
