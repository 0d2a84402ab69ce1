#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>

#include "sim/json.h"

namespace pelivo::sim {

// Who may have an image of the image host.
enum class ImageAccess {
    Session,      // the main site's web_session cookie and a Referer from the site
    CreatorPage,  // the same, asked for by a page of the creator portal (its Origin)
    Open,         // anyone
    Nobody,       // no one: every request is refused
};

struct HostedImage {
    std::string body;
    std::optional<std::string> content_type;  // none: the reply names no type
    ImageAccess access = ImageAccess::Session;
};

// The model service's key when the admin sets none.
inline constexpr const char* DEFAULT_MODEL_KEY = "sk-sim-vision-0000";

// What image recognition meets in the sim: the platform's image host and the
// model service. Part of SimState, so the same lock guards it and
// /admin/reset forgets it.
struct VisionSimState {
    std::map<std::string, HostedImage> images;  // by name
    Json image_requests = Json::array();        // every request to the image host, oldest first

    std::string model_key = DEFAULT_MODEL_KEY;
    std::deque<Json> model_replies;       // scripted replies, each used by one accepted request
    Json model_requests = Json::array();  // every chat-completions request, oldest first
};

}  // namespace pelivo::sim
