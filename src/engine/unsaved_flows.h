#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "net/api.h"

// Recorded flows on their way to the back-end. A recording is minutes of an
// operator's manual work: when the back-end does not take it, its steps wait
// in a local file (one per platform, owner-only, under unsaved_flows/ in the
// application directory) until a later polling round or the next recording
// gets them through; the file goes once the back-end has the flow.
//
// Every save of a flow, first try or later, runs under one process-wide
// lock, so that an older flow never lands on the back-end after a newer one
// of the same platform (the back-end keeps the last one saved).
//
// Thread safety: any thread; the calls block (HTTP, file I/O), so engine
// code runs them on a helper thread.
namespace pelivo::engine {

struct RecordedFlow {
    std::string platform;
    std::string name;
    std::string start_url;
    Json steps = Json::array();
};

struct FlowSaveOutcome {
    bool saved = false;
    std::string error;                // why the back-end did not take it
    std::filesystem::path kept_file;  // where the steps wait now (empty: saved, or not kept)
    std::string keep_error;           // why they could not be kept either
};

struct ResentFlow {
    std::string platform;
    std::size_t steps = 0;
};

// unsaved_flows/ in the application directory.
std::filesystem::path unsaved_flows_dir();

// The file that keeps `platform`'s unsaved flow. The key is spelt so that
// no key can name a file elsewhere (bytes other than letters, digits, "_"
// and "-" become %XX).
std::filesystem::path unsaved_flow_file(const std::string& platform);

// Saves `flow` with save_flow. Saved: a kept file of the same platform,
// older and now superseded, is deleted. Refused or not reached: the flow is
// kept in the platform's file (replacing an older one), written atomically
// and owner-only. Never throws.
FlowSaveOutcome save_or_keep_flow(const net::ApiClient& api, const RecordedFlow& flow);

// Sends every kept flow again, oldest platform file first; each one the
// back-end takes is deleted. Stops at the first failure (the back-end is
// then most likely still away). A file that is not a flow is left alone.
// Never throws.
std::vector<ResentFlow> resend_unsaved_flows(const net::ApiClient& api);

// True when at least one kept flow waits. Cheap; never throws.
bool has_unsaved_flows();

}  // namespace pelivo::engine
