#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// Paths as UTF-8 text and back, the same on every platform (the marker file
// and archive entry names are UTF-8; Windows paths are UTF-16 inside).
namespace pelivo::update {

inline std::string path_to_utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

inline std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace pelivo::update
