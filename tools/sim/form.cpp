/*
 * Splits a form body into pairs at "&" and each pair at its first "=", and decodes the halves only
 * afterwards, so an escaped %26 or %3D inside a value is not taken for a separator.
 */
#include "sim/form.h"

#include <optional>

namespace pelivo::sim {
namespace {

std::optional<int> hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return std::nullopt;
}

}  // namespace

std::string decode_form_component(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
            continue;
        }
        // Both digits must lie inside the text: "%41" gives 4 * 16 + 1 = 65, "A", while a final
        // "%4" is copied as it stands.
        if (c == '%' && i + 2 < text.size()) {
            const auto high = hex_value(text[i + 1]);
            const auto low = hex_value(text[i + 2]);
            if (high && low) {
                out.push_back(static_cast<char>(*high * 16 + *low));
                i += 2;
                continue;
            }
        }
        out.push_back(c);
    }
    return out;
}

Json parse_form(std::string_view body) {
    Json fields = Json::object();
    while (!body.empty()) {
        const auto end = body.find('&');
        const std::string_view pair = body.substr(0, end);
        // The last pair has no "&" after it; emptying `body` then ends the loop.
        body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
        if (pair.empty())
            continue;
        const auto eq = pair.find('=');
        const std::string name = decode_form_component(pair.substr(0, eq));
        const std::string value = eq == std::string_view::npos
                                      ? std::string()
                                      : decode_form_component(pair.substr(eq + 1));
        fields[name] = value;
    }
    return fields;
}

}  // namespace pelivo::sim
