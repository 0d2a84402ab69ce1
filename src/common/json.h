#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"

namespace pelivo {
// Key order must survive a read-modify-write, so every document is ordered.
using Json = nlohmann::ordered_json;
}  // namespace pelivo

namespace pelivo::common {

// The program's file form: two-space indentation, ": " after keys, text
// outside ASCII as itself, no final line break.
std::string to_file_json(const Json& value);

// Writes `value` in the file form, atomically (see write_file_atomic).
void write_json_file(const std::filesystem::path& path, const Json& value,
                     FileAccess access = FileAccess::Default);

// The wire form of JSON text fields (`steps`, `notes`): one line, ", "
// between items, ": " after keys, text outside ASCII as itself.
std::string to_wire_json(const Json& value);

// Parses a whole file; nullopt when it is missing, unreadable or not JSON.
std::optional<Json> read_json_file(const std::filesystem::path& path);

// A whole number given as a JSON number or its decimal text (white space
// around the digits allowed); nullopt for anything else.
std::optional<std::int64_t> as_whole_number(const Json& value);

// The text of a JSON string, or `fallback` for null/absent; other types are
// written out as their JSON text.
std::string text_or(const Json& object, const char* key, std::string fallback = {});

}  // namespace pelivo::common
