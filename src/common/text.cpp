/*
 * Decodes UTF-8 and builds character counting, cutting and trimming on it, next to a few
 * byte-level helpers. Every walk over characters steps by the decoded size, and a malformed byte
 * counts as one character of size 1, so the walks always move forward and never split a valid
 * character.
 */
#include "common/text.h"

#include <algorithm>

namespace pelivo::common {
namespace {

std::size_t code_point_size(std::string_view text, std::size_t i) {
    return decode_utf8(text, i).size;
}

// Size in bytes of the white space at `text[i]`, 0 when there is none.
std::size_t space_size(std::string_view text, std::size_t i) {
    static constexpr std::string_view kSpaces[] = {
        "\xC2\xA0",     "\xE3\x80\x80", "\xEF\xBB\xBF", "\xE2\x80\x80", "\xE2\x80\x81",
        "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
        "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\x8B",
        "\xE2\x80\xA8", "\xE2\x80\xA9"};
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        return 1;
    }
    for (auto space : kSpaces) {
        // Near the end substr returns fewer bytes, so a sequence cut short simply does not match.
        if (text.substr(i, space.size()) == space) {
            return space.size();
        }
    }
    return 0;
}

}  // namespace

// `i` must lie inside the text. On malformed input the result holds the lead byte itself, size 1
// and false, so a caller can step over it and try again at the next byte.
CodePoint decode_utf8(std::string_view text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
        return {lead, 1, true};
    }
    // The high bits of the lead byte give the length: 110 means 2, 1110 means 3, 11110 means 4. A
    // continuation byte in this place gives 0.
    const std::size_t size = (lead >> 5) == 0x6    ? 2
                             : (lead >> 4) == 0xE  ? 3
                             : (lead >> 3) == 0x1E ? 4
                                                   : 0;
    if (size == 0 || i + size > text.size()) {
        return {lead, 1, false};
    }
    // The mask keeps the payload bits of the lead, four of them for size 3. The bytes E2 82 AC
    // build up as 0x2, 0x82, 0x20AC.
    char32_t value = lead & (0x7F >> size);
    for (std::size_t k = 1; k < size; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) {
            return {lead, 1, false};
        }
        value = (value << 6) | (next & 0x3F);
    }
    // Overlong forms and surrogates are not characters.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // The table is indexed by size and holds the smallest value that needs that many bytes: C0 80
    // decodes to 0, below 0x80, and is refused.
    if (value < kMin[size] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return {lead, 1, false};
    }
    return {value, size, true};
}

std::size_t utf8_length(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); i += code_point_size(text, i)) {
        ++count;
    }
    return count;
}

// Counts characters, not bytes, so "é!" cut to 1 keeps both bytes of "é". A limit beyond the
// length returns the whole text.
std::string utf8_cut(std::string_view text, std::size_t max_chars) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < max_chars && i < text.size(); ++n) {
        i += code_point_size(text, i);
    }
    return std::string(text.substr(0, i));
}

std::string trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t n = space_size(text, begin);
        if (n == 0) {
            break;
        }
        begin += n;
    }
    // Walk forward so multi-byte spaces at the end are recognised whole.
    std::size_t end = begin;
    // `end` moves only past characters that are not spaces, so inner spaces stay: " a b " gives "a
    // b". Text of spaces alone leaves end equal to begin and gives an empty string.
    for (std::size_t i = begin; i < text.size();) {
        std::size_t n = space_size(text, i);
        if (n == 0) {
            i += code_point_size(text, i);
            end = i;
        } else {
            i += n;
        }
    }
    return std::string(text.substr(begin, end - begin));
}

// The result points into the caller's text and is valid only as long as that is.
std::string_view strip_trailing(std::string_view text, char ch) {
    while (!text.empty() && text.back() == ch) {
        text.remove_suffix(1);
    }
    return text;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.starts_with(prefix);
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// Bytes outside a-z stay as they are, so multi-byte characters survive and the locale has no
// influence.
std::string to_upper_ascii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : char(c); });
    return out;
}

std::string to_lower_ascii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : char(c); });
    return out;
}

}  // namespace pelivo::common
