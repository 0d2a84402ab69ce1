#include "automation/driver/selectors.h"

#include "common/json.h"

namespace pelivo::automation::driver {
namespace {

// A quoted JSON string with the match-mode suffix: `i` ignores case and
// matches a part, `s` matches exactly.
std::string quoted_text(std::string_view text, bool exact) {
    return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace) +
           (exact ? "s" : "i");
}

// A nested selector, written as a JSON string.
std::string quoted_json(std::string_view selector) {
    return Json(std::string(selector)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Attribute values escape only the backslash and the double quote.
std::string quoted_attribute(std::string_view value, bool exact) {
    std::string out = "\"";
    for (char c : value) {
        if (c == '\\' || c == '"') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"" + (exact ? "s" : "i");
}

}  // namespace

std::string role_selector(std::string_view role, std::optional<std::string_view> name, bool exact) {
    std::string selector = "internal:role=" + std::string(role);
    if (name) {
        selector += "[name=" + quoted_attribute(*name, exact) + "]";
    }
    return selector;
}

std::string text_selector(std::string_view text, bool exact) {
    return "internal:text=" + quoted_text(text, exact);
}

std::string label_selector(std::string_view text, bool exact) {
    return "internal:label=" + quoted_text(text, exact);
}

std::string chain_selector(std::string_view left, std::string_view right) {
    return std::string(left) + " >> " + std::string(right);
}

std::string or_selector(std::string_view left, std::string_view right) {
    // The driver sorts the union into document order itself.
    return chain_selector(left, "internal:or=" + quoted_json(right));
}

}  // namespace pelivo::automation::driver
