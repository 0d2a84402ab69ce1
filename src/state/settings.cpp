/*
 * Reads and writes two options in the settings file. Each getter reads the file afresh, so an edit
 * takes effect at the next call without a restart. The setter changes one key of the document it
 * has just read, which is how the other keys survive.
 */
#include "state/settings.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>

#include "common/json.h"
#include "state/paths.h"

namespace pelivo::state {

bool get_publish_headless() {
    auto document = common::read_json_file(settings_path());
    if (!document || !document->is_object()) {
        return false;
    }
    auto it = document->find("publish_headless");
    if (it == document->end()) {
        return false;
    }
    // Any true value counts, as in the file's original readers.
    const Json& v = *it;
    if (v.is_boolean())
        return v.get<bool>();
    if (v.is_number())
        return v.get<double>() != 0;
    // Text counts by being non-empty, not by its meaning: "false" and "0" both switch the mode on.
    if (v.is_string())
        return !v.get<std::string>().empty();
    if (v.is_array() || v.is_object())
        return !v.empty();
    // What reaches this point is null, which counts as off.
    return false;
}

int get_max_parallel_publish(int fallback) {
    auto document = common::read_json_file(settings_path());
    if (!document || !document->is_object()) {
        return fallback;
    }
    auto it = document->find("max_parallel_publish");
    // Only JSON integers pass: 4 is accepted, while 4.0 and "4" give the fallback.
    if (it == document->end() || !it->is_number_integer()) {
        return fallback;
    }
    const auto value = it->get<std::int64_t>();
    if (value < 1) {
        return fallback;
    }
    // Clamped before the narrowing cast: with a 32-bit int, 5000000000 becomes 2147483647 instead
    // of wrapping.
    return static_cast<int>(std::min<std::int64_t>(value, std::numeric_limits<int>::max()));
}

void set_publish_headless(bool headless) {
    try {
        Json document = Json::object();
        // A missing file starts from the empty object, so the first change creates it.
        if (std::filesystem::exists(settings_path())) {
            auto existing = common::read_json_file(settings_path());
            if (!existing || !existing->is_object()) {
                return;  // a damaged file is left for the operator, not replaced
            }
            document = std::move(*existing);
        }
        document["publish_headless"] = headless;
        common::write_json_file(settings_path(), document);
    } catch (const std::exception&) {
        // The switch simply does not take; the caller reads the mode back.
    }
}

}  // namespace pelivo::state
