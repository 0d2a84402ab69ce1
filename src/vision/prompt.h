#pragma once

#include <string>
#include <string_view>

namespace pelivo::vision {

// The English drawing prompt in a model's analysis, or an empty text.
//
// First the labelled form: the first "提示词" or "prompt" (any letter case),
// optional white space (line breaks included), an optional ":" or "：",
// optional white space, then an ASCII letter and the rest of that line: at
// least 20 and at most 600 more characters. Trimmed, it counts when at least
// 5 characters are left. Otherwise the longest line (the earliest of equal
// ones) that, trimmed, is longer than 40 characters and holds more than 8
// runs of three or more ASCII letters. Characters are code points; white
// space is Unicode white space.
std::string _extract_en_prompt(std::string_view text);

}  // namespace pelivo::vision
