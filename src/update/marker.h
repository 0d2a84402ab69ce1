#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The update marker `update_pending.txt`: written when an update is staged,
// read and removed by the next start. UTF-8, fields separated by "\n", none
// after the last.
//
//   executable form: new executable, running executable
//   package form:    "ARCHIVE", unpacked folder, running executable, new executable
namespace pelivo::update {

inline constexpr const char* ARCHIVE_WORD = "ARCHIVE";

// Both write the marker atomically: a reader sees a whole marker or none.
// Throw on failure.
void write_exe_marker(const std::filesystem::path& marker, const std::filesystem::path& new_exe,
                      const std::filesystem::path& running_exe);
void write_archive_marker(const std::filesystem::path& marker, const std::filesystem::path& folder,
                          const std::filesystem::path& running_exe,
                          const std::filesystem::path& new_exe);

// The marker's lines; any line end ("\n", "\r\n", "\r") separates them.
// Nothing when the file cannot be read.
std::optional<std::vector<std::string>> read_marker(const std::filesystem::path& marker);

}  // namespace pelivo::update
