#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "automation/publish_request.h"
#include "common/json.h"

// The built-in publisher: one image note put on the creator portal through
// its image-publish page, in a browser of the publish profile that carries
// the account's session.
namespace pelivo::automation::publisher {

using automation::PublishRequest;
using automation::PublishResult;

// Opens the publish page, uploads, fills, clicks publish and judges the
// page, saves the session back and looks for the note's link.
//
// Every failure on the way becomes the result's error, except that a browser
// that cannot be launched is thrown (DriverError) for the job boundary to
// report. A cancellation (the task's time limit) propagates after the
// browser has been closed.
//
// A failure on the opened page brings the page's evidence (capture_evidence,
// at most 2 s more) in the result; a cancellation there hands it and the
// step log to the request's on_cancelled before the browser closes.
//
// Runs on the worker's loop; the request is moved into the coroutine (its
// task id and platform are not looked at).
boost::asio::awaitable<PublishResult> publish_xhs(PublishRequest request);

// The same with the request's parts as arguments.
boost::asio::awaitable<PublishResult> publish_xhs(std::filesystem::path account_cookie_path,
                                                  std::string title, std::string content,
                                                  std::string topics,
                                                  std::vector<std::filesystem::path> image_paths,
                                                  std::optional<Json> server_config);

}  // namespace pelivo::automation::publisher
