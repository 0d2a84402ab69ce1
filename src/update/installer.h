#pragma once

#include <functional>
#include <string_view>

#include "update/check.h"
#include "update/options.h"

namespace pelivo::update {

// Progress of an update run: level "info" or "error", and the text for the
// operator. A failure inside the callback is ignored.
using UpdateMessage = std::function<void(std::string_view level, std::string_view text)>;

// Downloads the update that `info` names, checks it and stages it for the
// next start; true when a restart will apply it.
//
// An address ending in ".zip" (any letter case) is a full package, anything
// else a new executable. The download must match `info.md5` and, when the
// options carry a public key, `info.sig` as well; until it does, no marker
// exists (a marker left by an earlier run is removed first). Only http and
// https are fetched, redirects included; past `max_download` bytes the
// download fails. Development builds only say so and return false.
//
// Blocks its caller for the whole download; runs on any thread. Runs in one
// process take turns, as they share the work files.
bool download_and_install(const UpdateInfo& info, const UpdateMessage& on_message = {},
                          const UpdateOptions& options = {});

}  // namespace pelivo::update
