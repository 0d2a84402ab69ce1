#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json.h"

// The built-in publisher: one image note put on the creator portal through
// its image-publish page, in a browser of the publish profile that carries
// the account's session.
namespace pelivo::automation::publisher {

// Exactly one outcome is filled in: ok with a note_url (possibly empty), or
// an error. `steps` is the step log as it stood when the run ended.
struct PublishResult {
    bool ok = false;
    std::string note_url;
    std::string error;
    std::vector<std::string> steps;
};

// Opens the publish page, uploads, fills, clicks publish and judges the
// page, saves the session back and looks for the note's link.
//
// Every failure on the way becomes the result's error, except that a browser
// that cannot be launched is thrown (DriverError) for the job boundary to
// report. A cancellation (the task's time limit) propagates after the
// browser has been closed.
//
// Runs on the worker's loop; parameters are copied into the coroutine.
boost::asio::awaitable<PublishResult> publish_xhs(std::filesystem::path account_cookie_path,
                                                  std::string title, std::string content,
                                                  std::string topics,
                                                  std::vector<std::filesystem::path> image_paths,
                                                  std::optional<Json> server_config);

}  // namespace pelivo::automation::publisher
