#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "automation/driver/page.h"
#include "automation/publisher/step_log.h"

// The publish click and the judgement of what it did: up to three attempts,
// each clicking the publish button again, reading the page for a
// confirmation dialog, a success or blocking text, a new address or a page
// that stayed put with its button still enabled.
namespace pelivo::automation::publisher {

// The note link (possibly empty) once the page shows the note went out.
// Throws pelivo::Error with the operator's text otherwise; a blocking text
// ("发布被拦截：…") ends it at once, without another attempt.
boost::asio::awaitable<std::string> click_publish(std::shared_ptr<driver::Page> page,
                                                  std::vector<std::string> publish_selectors,
                                                  std::string creator_image_url, StepLog& step_log);

// `url` when it is a note address of the site, else empty.
std::string _extract_note_url(const std::string& url);

}  // namespace pelivo::automation::publisher
