#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json.h"

// Replaying a recorded flow (steps as capture.h describes them) on a page
// opened at the flow's start address: each recorded element is found again
// by a scored match of its fingerprint, the task's title, body, tags and
// images go where the operator typed placeholders or chose files, and the
// replay ends right after the publish click.
//
// Frames: a step recorded inside a child frame (it has "frame") is looked for
// in that frame first, then in every frame of the page; a step of the top
// document is looked for there first and then in the child frames. On a
// page without frames that is simply the page.
//
// Thread safety: everything runs on the loop that owns the page; every wait
// is a timer wait on that loop.
namespace pelivo::automation::driver {
class Page;
}

namespace pelivo::automation::recorder {

// What the task puts in place of the placeholders, in the order the
// replacements are made. A missing value is empty.
struct Placeholders {
    std::string title;                          // TITLE_HERE
    std::string content;                        // CONTENT_HERE
    std::string tags;                           // TAGS_HERE: "#a #b"
    std::vector<std::filesystem::path> images;  // IMAGES_HERE
};

// A success flag and, on failure, the text for the operator (naming the step).
struct ReplayResult {
    bool ok = false;
    std::string error;
};

// The attribute the finder puts on its best match.
inline constexpr const char* TARGET_MARKER = "data-xhs-rec-target";
inline constexpr const char* EDITABLE_SELECTOR = "[contenteditable=\"true\"]";
inline constexpr const char* PUBLISH_BUTTON_SELECTORS[] = {"button.ce-btn.bg-red", "button.bg-red",
                                                           "button[class*=\"bg-red\"]"};
inline constexpr const char* TAG_CANDIDATE_SELECTOR = "span.name";
inline constexpr const char* FILE_INPUT_SELECTOR = "input[type=file]";

// Replays `steps` in order and stops after the publish step. A step that is
// not an object, or whose target, type, tag, cls or text is of the wrong
// kind, throws (pelivo::Error naming the step); every other failure is a
// result whose text names the step number.
boost::asio::awaitable<ReplayResult> replay_flow(std::shared_ptr<driver::Page> page, Json steps,
                                                 Placeholders values);

// --- the operations of one step, for tests ---

// `frame`: the address a child-frame step names; nullopt for the top document.
using FrameHint = std::optional<std::string>;

boost::asio::awaitable<bool> _replay_click(std::shared_ptr<driver::Page> page, Json target,
                                           FrameHint frame = std::nullopt);
// Some page failures escape as errors (a forced click that fails).
boost::asio::awaitable<bool> _replay_type(std::shared_ptr<driver::Page> page, Json target,
                                          std::string value, Placeholders values,
                                          FrameHint frame = std::nullopt);
// Always true.
boost::asio::awaitable<bool> _replay_tags(std::shared_ptr<driver::Page> page, std::string tags,
                                          FrameHint frame = std::nullopt);
// (clicked, what was done or why not).
boost::asio::awaitable<std::pair<bool, std::string>> _click_publish(
    std::shared_ptr<driver::Page> page, Json target);
boost::asio::awaitable<bool> _replay_upload(std::shared_ptr<driver::Page> page, Json target,
                                            std::vector<std::filesystem::path> images,
                                            FrameHint frame = std::nullopt);

// The finder script, a page function of one argument (the fingerprint),
// with `fingerprint` embedded as a JSON literal, non-ASCII as it is.
std::string _build_finder_js(const Json& fingerprint);

// A recorded value with the placeholders replaced (IMAGES_HERE by the image
// paths joined by a blank), cut before its first "#".
std::string _fill_placeholders(std::string_view value, const Placeholders& values);

// Tests only: every pause of the replay goes to `pause` (seconds asked for,
// before the time scale) instead of a timer; an empty function goes back to
// the timer. Set while no replay runs.
using ReplayPause = std::function<boost::asio::awaitable<void>(double seconds)>;
void set_replay_pause_for_testing(ReplayPause pause);

}  // namespace pelivo::automation::recorder
