#pragma once

#include <string>
#include <string_view>

#include "sim/json.h"

namespace pelivo::sim {

// Decodes an application/x-www-form-urlencoded body into an object of text
// fields in the order they were sent ("+" is a space, %XX a byte). A name
// sent twice keeps its first place and its last value. Malformed escapes
// are kept literally: the log should show what arrived, not refuse it.
Json parse_form(std::string_view body);

std::string decode_form_component(std::string_view text);

}  // namespace pelivo::sim
