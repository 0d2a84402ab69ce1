#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 text helpers. "The first N characters" counts code points; a broken
// byte sequence counts one character per byte so nothing is ever lost or read
// past the end.
namespace pelivo::common {

// One code point read at `text[i]` (i < text.size()). A byte that starts no
// well-formed sequence (cut short, overlong, a surrogate, past U+10FFFF)
// comes back alone: `ok` false, `size` 1 and the byte as `value`.
struct CodePoint {
    char32_t value;
    std::size_t size;
    bool ok;
};
CodePoint decode_utf8(std::string_view text, std::size_t i);

std::size_t utf8_length(std::string_view text);

// The first `max_chars` code points of `text`.
std::string utf8_cut(std::string_view text, std::size_t max_chars);

// `text` without white space at either end (ASCII white space and the
// Unicode spaces an operator may paste: U+00A0, U+3000, U+2000..U+200B, U+FEFF).
std::string trim(std::string_view text);

// `text` without any trailing `ch`.
std::string_view strip_trailing(std::string_view text, char ch);

bool starts_with(std::string_view text, std::string_view prefix);
bool contains(std::string_view text, std::string_view part);

std::string to_upper_ascii(std::string_view text);
std::string to_lower_ascii(std::string_view text);

}  // namespace pelivo::common
