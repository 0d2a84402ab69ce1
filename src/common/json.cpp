/*
 * Writes JSON values as text in two layouts and reads JSON back, giving nullopt for bad content
 * instead of an exception. The indented layout goes to files through an atomic write, while the
 * one-line layout is built by a recursive walk over containers. The remaining functions take
 * loosely typed values and settle them as a number or a text, with nullopt or a fallback when
 * nothing usable is there.
 */
#include "common/json.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "common/text.h"

namespace pelivo::common {

std::string to_file_json(const Json& value) {
    // The replace handler turns invalid UTF-8 into U+FFFD, where the default handler would throw.
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

void write_json_file(const std::filesystem::path& path, const Json& value, FileAccess access) {
    write_file_atomic(path, to_file_json(value), access);
}

namespace {

// The library's compact dump puts no space after commas and colons, so containers are spelled out
// here and only scalars go to dump(). An object holding [1,2] under "a" comes out as {"a": [1,
// 2]}.
void write_wire(const Json& value, std::string& out) {
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : value.items()) {
            if (!first) {
                out += ", ";
            }
            first = false;
            // Wrapping the key in a Json value gives it the same quoting and escaping as any
            // string.
            out += Json(key).dump(-1, ' ', false, Json::error_handler_t::replace);
            out += ": ";
            write_wire(item, out);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first) {
                out += ", ";
            }
            first = false;
            write_wire(item, out);
        }
        out += ']';
    } else {
        out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

}  // namespace

std::string to_wire_json(const Json& value) {
    std::string out;
    write_wire(value, out);
    return out;
}

std::optional<Json> read_json_file(const std::filesystem::path& path) {
    try {
        std::string text = read_file(path);
        // With exceptions off, a syntax error yields a discarded value; the catch below covers
        // failures of reading.
        auto parsed = Json::parse(text, nullptr, false);
        if (parsed.is_discarded()) {
            return std::nullopt;
        }
        return parsed;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::int64_t> as_whole_number(const Json& value) {
    if (value.is_number_integer()) {
        // Unsigned values above the signed maximum would turn negative in the conversion.
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        double d = value.get<double>();
        // The bound lies below 2^63 (about 9.22e18), so the cast cannot overflow; NaN and
        // infinities are refused too.
        if (!std::isfinite(d) || std::fabs(d) > 9.0e18) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(d);  // a float id keeps its whole part
    }
    if (value.is_string()) {
        std::string text = trim(value.get<std::string>());
        std::string_view digits = text;
        // from_chars accepts a leading minus but no plus, so "+42" is read as "42".
        if (!digits.empty() && digits.front() == '+') {
            digits.remove_prefix(1);
        }
        std::int64_t number = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        // Stopping before the end refuses "12a"; ec refuses numbers too large for 64 bits.
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
            return std::nullopt;
        }
        return number;
    }
    return std::nullopt;
}

std::string text_or(const Json& object, const char* key, std::string fallback) {
    if (!object.is_object()) {
        return fallback;
    }
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return fallback;
    }
    if (it->is_string()) {
        return it->get<std::string>();
    }
    // A number 5 becomes "5" and true becomes "true".
    return it->dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace pelivo::common
