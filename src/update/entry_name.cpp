/*
 * Turns a raw archive entry name into a relative path, or refuses it. Separators are unified
 * first, so the later checks for network paths, drive prefixes and parts need to know only "/".
 * Each remaining part must then pass is_acceptable_part, and the accepted ones are joined again.
 */
#include "update/entry_name.h"

#include <algorithm>
#include <array>
#include <vector>

#include "common/text.h"

namespace pelivo::update {
namespace {

bool is_drive_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// CON, PRN, AUX, NUL, COM1-9, LPT1-9: Windows opens the device whatever the
// extension ("nul.txt") and whatever dots or blanks follow the stem.
bool is_reserved_device(std::string_view part) {
    // Cut at the first dot, so "nul.tar.gz" is judged as "NUL"; the loop below turns the "CON " of
    // "con .txt" into "CON".
    std::string stem = common::to_upper_ascii(part.substr(0, part.find('.')));
    while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) {
        stem.pop_back();
    }
    static constexpr std::array<std::string_view, 4> PLAIN = {"CON", "PRN", "AUX", "NUL"};
    if (std::find(PLAIN.begin(), PLAIN.end(), stem) != PLAIN.end()) {
        return true;
    }
    return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
           stem[3] >= '1' && stem[3] <= '9';
}

bool is_acceptable_part(std::string_view part) {
    // Unsigned on purpose: with a signed char, UTF-8 bytes from 0x80 up would be negative and fail
    // the test for control characters.
    for (unsigned char c : part) {
        if (c < 0x20 || c == 0x7F || c == ':' || c == '<' || c == '>' || c == '"' || c == '|' ||
            c == '?' || c == '*') {
            return false;
        }
    }
    // Needs a non-empty part; clean_entry_name skips empty ones before it calls this.
    if (part.back() == '.' || part.back() == ' ') {
        return false;
    }
    return !is_reserved_device(part);
}

}  // namespace

std::optional<std::string> clean_entry_name(std::string_view raw) {
    std::string name(raw);
    std::replace(name.begin(), name.end(), '\\', '/');

    if (name.starts_with("//")) {
        return std::nullopt;  // \\server\share, \\?\C:\…
    }
    if (name.size() >= 2 && is_drive_letter(name[0]) && name[1] == ':') {
        if (name.size() == 2 || name[2] != '/') {
            return std::nullopt;  // "C:x" is relative to drive C's current folder
        }
        name.erase(0, 2);
    }

    // These views point into `name`, which must not change from here on.
    std::vector<std::string_view> parts;
    std::string_view rest = name;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        // ".." is dropped, not resolved: "a/../b" becomes "a/b", not "b".
        if (part.empty() || part == "." || part == "..") {
            continue;
        }
        if (!is_acceptable_part(part)) {
            return std::nullopt;
        }
        parts.push_back(part);
    }

    std::string clean;
    for (const auto part : parts) {
        if (!clean.empty()) {
            clean += '/';
        }
        clean += part;
    }
    return clean;
}

}  // namespace pelivo::update
