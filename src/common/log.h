#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

// The application log, `agent.log`: one line per record,
// "YYYY-MM-DD HH:MM:SS,mmm LEVEL message", INFO and above, appended across
// runs, UTF-8. Every logger of the program (the main one and `vision`) writes
// into the same file. Before `open_log` runs, records go to standard error.
//
// Thread safety: every function may be called from any thread.
namespace pelivo::log {

// Opens (creates or appends to) the log file. Throws when it cannot.
void open_log(const std::filesystem::path& path);

// Texts that must never reach the log (the device token, model keys): every
// occurrence is written as "***". Empty or very short texts are ignored.
void add_secret(std::string_view secret);

void info(std::string_view message);
void warning(std::string_view message);
void error(std::string_view message);
// An ERROR record with the failure's description on the following lines.
void error(std::string_view message, const std::exception& failure);
void error(std::string_view message, const std::exception_ptr& failure);

// The named logger of image recognition, into the same file.
namespace vision {
void info(std::string_view message);
void warning(std::string_view message);
void error(std::string_view message);
}  // namespace vision

// Tests only: flush everything written so far.
void flush();

}  // namespace pelivo::log
