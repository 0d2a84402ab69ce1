#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace pelivo::sim {

// Key order is part of what tests check (tasks are handed back verbatim),
// so every document is ordered.
using Json = nlohmann::ordered_json;

// Text for the wire: non-ASCII as itself, and bytes that are not UTF-8
// (clients send what they like) become U+FFFD instead of an exception.
inline std::string dump_json(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace pelivo::sim
