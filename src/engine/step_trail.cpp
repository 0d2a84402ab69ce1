/*
 * Shortens a run's step lines for display: step_trail picks the last lines and passes each through
 * utf8_tail, which cuts by code points so that no multi-byte character is split.
 */
#include "engine/step_trail.h"

#include <algorithm>

#include "common/text.h"

namespace pelivo::engine {

std::string utf8_tail(std::string_view text, std::size_t max_chars) {
    std::size_t total = common::utf8_length(text);
    if (total <= max_chars) {
        return std::string(text);
    }
    // Drop the leading characters by cutting them off and measuring what they took.
    std::string head = common::utf8_cut(text, total - max_chars);
    return std::string(text.substr(head.size()));
}

std::string step_trail(const std::vector<std::string>& steps, std::size_t count,
                       std::size_t width) {
    // Testing the size before subtracting keeps the unsigned difference from wrapping: 5 steps
    // with count 3 start at index 2.
    std::size_t first = steps.size() > count ? steps.size() - count : 0;
    std::string trail;
    for (std::size_t i = first; i < steps.size(); ++i) {
        if (i > first) {
            trail += " → ";
        }
        trail += utf8_tail(steps[i], width);
    }
    return trail;
}

}  // namespace pelivo::engine
