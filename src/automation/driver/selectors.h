#pragma once

#include <optional>
#include <string>
#include <string_view>

// Selector strings for the role, text and label queries, in the driver's own
// `internal:` forms. Strings from elsewhere (config, built-in lists) are in
// the driver's dialect already and pass through unchanged.
namespace pelivo::automation::driver {

// Elements of `role` whose accessible name contains `name` ignoring case, or
// equals it exactly when `exact`.
std::string role_selector(std::string_view role, std::optional<std::string_view> name, bool exact);

// Innermost elements whose text contains `text` (whitespace collapsed, case
// ignored), or whose whole trimmed text equals it when `exact`.
std::string text_selector(std::string_view text, bool exact);

// Elements whose accessible label contains (or equals) `text`.
std::string label_selector(std::string_view text, bool exact);

// `right` applied to the matches of `left`.
std::string chain_selector(std::string_view left, std::string_view right);

// The matches of `left` and of `right` together, in document order.
std::string or_selector(std::string_view left, std::string_view right);

}  // namespace pelivo::automation::driver
