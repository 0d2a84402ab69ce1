#pragma once

#include <exception>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "automation/driver/errors.h"
#include "automation/driver/locator.h"
#include "automation/driver/page.h"
#include "automation/publisher/publish_config.h"

// What the publisher does on the portal's image-publish page: find an element
// from a selector list, hand over the images, wait until they are in, fill
// title, body and tags. Failures that end the run are pelivo::Error with the
// operator's text; the driver's own failures pass through as they are.
//
// All of them run on the loop that owns the page and may be cancelled at any
// wait; a cancellation is never taken for a failed search.
namespace pelivo::automation::publisher {

using driver::Locator;
using driver::Page;
using driver::Timeout;

enum class ButtonSearch {
    SelectorsOnly,  // upload, title and body lists
    PublishButton,  // the publish list: also by role, then by the text "发布"
};

// The first match of the first selector that matches now (no waiting for a
// selector to appear), once attached within `timeout`; for the publish button
// then a button named "发布…", then the last innermost element with "发布"
// in its text. Nothing when all of that comes up empty.
boost::asio::awaitable<std::optional<Locator>> find_button(
    std::shared_ptr<Page> page, std::vector<std::string> selectors,
    Timeout timeout = Timeout{BUTTON_VISIBLE_TIMEOUT_MS},
    ButtonSearch search = ButtonSearch::SelectorsOnly);

// Hands all images over at once: to a chooser the page opens by itself, else
// through the chooser of the upload button, else straight into the file input.
boost::asio::awaitable<void> upload_images(std::shared_ptr<Page> page,
                                           std::vector<std::string> upload_selectors,
                                           std::vector<std::filesystem::path> image_paths);

// Polls until the publish button is enabled or a thumbnail has loaded; fails
// on a visible upload-failure prompt, a login address or after 120 s.
boost::asio::awaitable<void> wait_upload_done(std::shared_ptr<Page> page,
                                              std::vector<std::string> publish_selectors);

boost::asio::awaitable<void> fill_title(std::shared_ptr<Page> page,
                                        std::vector<std::string> title_selectors,
                                        std::string title);

// The body, then (when there are tags) two line breaks and "#tag " per tag.
boost::asio::awaitable<void> fill_text_and_tags(std::shared_ptr<Page> page,
                                                std::vector<std::string> textbox_selectors,
                                                std::string text, std::vector<std::string> tags);

// Tags from the task's topics: split at "#", at "," and "，" and at every
// Unicode white space, empty pieces dropped, the first ten.
std::vector<std::string> tags_from_topics(const std::string& topics);

using driver::rethrow_if_cancelled;

}  // namespace pelivo::automation::publisher
