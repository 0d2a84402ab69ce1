#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

// The local publish log, release_new/publish_log.txt under the resource
// directory: one "[YYYY-MM-DD HH:MM:SS] text" line per publish outcome,
// appended, never read by the program.
namespace pelivo::engine {

// Where the next line goes: release_new/ is created when missing; when it
// cannot be, the file lies in the resource directory itself.
std::filesystem::path publish_log_path();

// "[2024-05-01 09:03:07] text" in local time.
std::string publish_log_line(std::chrono::system_clock::time_point when, std::string_view text);

// Appends one line; never throws.
void append_publish_log(std::string_view text) noexcept;

}  // namespace pelivo::engine
