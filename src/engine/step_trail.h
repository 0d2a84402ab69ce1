#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pelivo::engine {

// The last `max_chars` code points of `text` (a broken byte counts as one).
std::string utf8_tail(std::string_view text, std::size_t max_chars);

// The last `count` step lines, each cut to its last `width` characters,
// joined by " → ": what the publish log and failure reports show of a run.
std::string step_trail(const std::vector<std::string>& steps, std::size_t count, std::size_t width);

}  // namespace pelivo::engine
