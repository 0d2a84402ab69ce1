#include "automation/recorder/capture.h"

#include <exception>
#include <utility>

#include "automation/driver/errors.h"
#include "automation/driver/frame.h"
#include "automation/driver/page.h"
#include "automation/js/page_scripts.h"

namespace pelivo::automation::recorder {
namespace {

constexpr const char* SWITCH_OFF_JS = "() => { window.__xhsRecEnabled = false; }";
constexpr const char* READ_STEPS_JS =
    "() => (Array.isArray(window.__xhsRecSteps) ? window.__xhsRecSteps : [])";

void report(const StatusCallback& on_status, std::string_view line) {
    if (!on_status) {
        return;
    }
    try {
        on_status(std::string(line));
    } catch (...) {
        // the caller's output failing is no reason to stop the recording
    }
}

}  // namespace

std::string_view record_inject_js() {
    return js::page_script("capture.js");
}

boost::asio::awaitable<void> record_flow(std::shared_ptr<driver::Page> page,
                                         StatusCallback on_status) {
    const std::string script(record_inject_js());
    co_await page->add_init_script(script);

    // The init script starts with the next document; the page's current one
    // (and each of its frames, the main frame first so that it takes the
    // steps its children hand up) gets the script now.
    for (const auto& frame : page->frames()) {
        std::exception_ptr failure;
        try {
            co_await frame->evaluate(script);
        } catch (...) {
            failure = std::current_exception();
        }
        driver::rethrow_if_cancelled(failure);
    }

    report(on_status, RECORDING_STARTED_LINE);
    report(on_status, RECORDING_STOP_HINT_LINE);
}

boost::asio::awaitable<Json> stop_recording(std::shared_ptr<driver::Page> page) {
    Json steps = Json::array();
    if (!page) {
        co_return steps;
    }
    std::exception_ptr failure;
    try {
        co_await page->evaluate(SWITCH_OFF_JS);
        Json value = co_await page->evaluate(READ_STEPS_JS);
        if (value.is_array()) {
            // Only objects are steps; anything else the page put in the list is not ours.
            for (auto& step : value) {
                if (step.is_object()) {
                    steps.push_back(std::move(step));
                }
            }
        }
    } catch (...) {
        failure = std::current_exception();
        steps = Json::array();
    }
    driver::rethrow_if_cancelled(failure);
    co_return steps;
}

}  // namespace pelivo::automation::recorder
