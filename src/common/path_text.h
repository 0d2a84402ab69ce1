#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Paths as text, UTF-8 on every platform. A path leaves the program as text
// in many places (the driver's protocol, command lines, the log, the window,
// JSON files); path::string() would give the ANSI code page on Windows, where
// a user folder such as C:\Users\张三 cannot be written in it. Every such
// crossing goes through these functions.
namespace pelivo::common {

// The path as UTF-8 text, in the form it holds (call make_preferred() first
// for the system's separators).
std::string path_to_utf8(const std::filesystem::path& path);

// UTF-8 text (a file's content, a setting, a message from the driver) as a path.
std::filesystem::path utf8_to_path(std::string_view text);

// An environment variable as UTF-8 text (Windows keeps them in UTF-16).
std::optional<std::string> env_utf8(const char* name);

#ifdef _WIN32
// UTF-8 to the UTF-16 the Windows calls take, and back.
std::wstring utf8_to_wide(std::string_view text);
std::string wide_to_utf8(std::wstring_view text);
#endif

}  // namespace pelivo::common
