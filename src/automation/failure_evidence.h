#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

// What a page showed when a run on it failed: a full-page picture and the
// page's address, taken while the page is still open so that the operator
// can see a login wall, a captcha or a changed layout for himself.
//
// Thread safety: runs on the loop that owns the page.
namespace pelivo::automation {

namespace driver {
class Page;
}

struct FailureEvidence {
    std::string url;      // the page's address when it was taken
    std::string png;      // the full-page PNG; empty when there is none
    std::string missing;  // why there is no picture (for the report); empty with one
};

// The most a capture may take, all of it: it runs inside a failing job's
// clean-up and must not hold the outcome up.
inline constexpr std::chrono::milliseconds EVIDENCE_TIME_LIMIT{2000};

// Takes the evidence of `page` within `limit`. Never throws: a page that is
// gone, a picture that fails or takes too long gives evidence without a
// picture, saying why. A cancellation of the caller meanwhile ends the
// capture the same way and takes effect at the caller's next wait.
boost::asio::awaitable<FailureEvidence> capture_evidence(
    std::shared_ptr<driver::Page> page, std::chrono::milliseconds limit = EVIDENCE_TIME_LIMIT);

}  // namespace pelivo::automation
