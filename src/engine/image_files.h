#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

// Names and conversion of a task's images in tmp/.
namespace pelivo::engine {

// The file-name part of a downloaded image: the last path segment of
// `url` (query cut off), every character other than a letter or digit of
// any script, "_", "." or "-" replaced by "_"; "img_{idx}" when nothing is
// left; ".jpg" appended when there is no ".". The result never contains a
// path separator. Very long names are shortened (keeping the extension) so
// that "t{task}_{idx}_" + name stays within file-system limits.
std::string _safe_filename(std::string_view url, std::size_t idx);

// Where the converted JPEG of `path` goes: its extension (from the last "."
// of the file name) replaced by ".jpg", or ".jpg" added.
std::filesystem::path jpg_path_for(const std::filesystem::path& path);

// Checks that `path` is a usable image and writes it as a quality-92 RGB
// JPEG to jpg_path_for(path), replacing a file there, then deletes the input
// when it was another file. Returns the JPEG's path, or an empty path when
// the file is not a usable image (the input is then left where it is).
// Never throws. Blocking: runs on a helper thread.
std::filesystem::path _ensure_jpg(const std::filesystem::path& path);

}  // namespace pelivo::engine
