#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/json.h"

// Capturing a manual publish in the recording page: the capture script
// (js/capture.js) writes down each click, text input and file choice as a
// step, kept in the page until the recording asks for them.
//
// A step is a JSON object with the keys "type" ("click", "type" or
// "upload"), "target" (the element's fingerprint: "tag", "text",
// "placeholder", "cls", "type", "role", "name", "aria", and for clicks "px"
// and "py", all text) and, for "type", "value", in this order. A step taken
// inside a child frame has one more key at the end, "frame": the frame's
// address without query and fragment; its "px"/"py" are positions in the
// page's viewport, as for any other click.
//
// Thread safety: the functions run on the loop that owns the page (the
// recording thread's own loop).
namespace pelivo::automation::driver {
class Page;
}

namespace pelivo::automation::recorder {

// The status lines record_flow reports, in this order.
inline constexpr std::string_view RECORDING_STARTED_LINE =
    "🔴 录制开始：请手动完成一次发布操作（选图文→传图→填标题正文→点发布）";
inline constexpr std::string_view RECORDING_STOP_HINT_LINE = "   完成后点「停止录制」";

// The capture script (RECORD_INJECT_JS), as built into the program.
std::string_view record_inject_js();

// Receives one status line; whatever it throws is ignored.
using StatusCallback = std::function<void(const std::string&)>;

// Switches capturing on in `page`: registers the capture script for every
// document the page loads from now on (a failure here is thrown), runs it
// in the current document and its frames at once (failures ignored: that
// document then captures nothing), then reports RECORDING_STARTED_LINE and
// RECORDING_STOP_HINT_LINE through `on_status` when one is given.
boost::asio::awaitable<void> record_flow(std::shared_ptr<driver::Page> page,
                                         StatusCallback on_status = {});

// Switches capturing off in the page's current document and gives back the
// steps it captured, in the order of the events, as a JSON array (keys in
// the order above). Never fails: a page without the script, closed, or in
// the middle of a navigation gives an empty array. Only a cancellation of
// the job gets through.
boost::asio::awaitable<Json> stop_recording(std::shared_ptr<driver::Page> page);

}  // namespace pelivo::automation::recorder
