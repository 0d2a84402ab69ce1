/*
 * Converts between paths, UTF-8 text and, on Windows, UTF-16, using std::filesystem::path as the
 * converter throughout.
 */
#include "common/path_text.h"

#include <cstdlib>

namespace pelivo::common {

std::string path_to_utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    // Copies char8_t units to char one by one; the bytes stay the same.
    return std::string(text.begin(), text.end());
}

std::filesystem::path utf8_to_path(std::string_view text) {
    // A char8_t string is read as UTF-8 on every platform, unlike a plain char one.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

#ifdef _WIN32

std::wstring utf8_to_wide(std::string_view text) {
    return utf8_to_path(text).native();
}

std::string wide_to_utf8(std::wstring_view text) {
    return path_to_utf8(std::filesystem::path(std::wstring(text)));
}

std::optional<std::string> env_utf8(const char* name) {
    const std::wstring wide_name = utf8_to_wide(name);
    const wchar_t* value = ::_wgetenv(wide_name.c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return wide_to_utf8(value);
}

#else

std::optional<std::string> env_utf8(const char* name) {
    const char* value = std::getenv(name);
    // Unset gives nullopt; set but empty gives an empty string.
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

#endif

}  // namespace pelivo::common
