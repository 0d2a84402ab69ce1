#pragma once

#include <string_view>

namespace pelivo::update {

// True when version `a` is newer than `b`. Each version is read as three
// numbers: "-" counts as ".", a piece that is not a plain decimal number
// counts as 0, missing pieces are 0 and pieces past the third are ignored,
// so "1.3.0-beta" is 1.3.0 and "v1.3.0" is 0.3.0.
bool _version_gt(std::string_view a, std::string_view b);

}  // namespace pelivo::update
