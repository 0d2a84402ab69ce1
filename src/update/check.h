#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "state/paths.h"

namespace pelivo::update {

// What the back-end says about the newest release.
struct UpdateInfo {
    bool need = false;      // a version newer than the running one is available
    std::string latest;     // the back-end's latest version; may be empty
    std::string url;        // download address; empty when `need` is false or none was given
    std::string md5;        // expected digest, lower-case hex; empty as `url`
    std::string changelog;  // carried along, shown nowhere
    std::int64_t force_update = 0;  // not 0: a forced update
    std::string sig;                // Base64 Ed25519 signature of the download; empty when none
};

// Asks the back-end (`action=version`) for its latest release and compares it
// with `current`. Nothing when the check failed in any way: transport, a
// status other than 200, a body that is not JSON, a `code` other than 200, a
// `data` that is not an object or a `force` that is not a whole number.
//
// Blocks for up to VERSION_TIMEOUT per wait; any thread.
std::optional<UpdateInfo> check_update(std::string_view api_base, const std::string& token,
                                       std::string_view current = state::APP_VERSION);

}  // namespace pelivo::update
