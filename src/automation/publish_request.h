#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "automation/failure_evidence.h"
#include "common/json.h"

// What a publishing path gets and gives back: the built-in publisher and
// recorded-flow replay both take a PublishRequest whole and return a
// PublishResult.
namespace pelivo::automation {

class BrowserPool;

// Exactly one outcome is filled in: ok with a note_url (possibly empty), or
// an error (empty: the caller says "发布失败"). `steps` is the step log as it
// stood when the run ended, oldest first.
struct PublishResult {
    bool ok = false;
    std::string note_url;
    std::string error;
    std::vector<std::string> steps;
    // A failed run whose page was open: what the page showed. Never set on success.
    std::optional<FailureEvidence> evidence = std::nullopt;
};

struct PublishRequest {
    std::int64_t task_id = 0;
    std::string platform;                // normalised key, never empty
    std::filesystem::path session_file;  // the account's file in cookies/
    std::string title;
    std::string content;
    std::string topics;
    std::vector<std::filesystem::path> images;  // converted JPEGs in tmp/, task order
    std::optional<Json> config;                 // cached publish config; absent when never fetched
    // Called at most once, on the loop, by a run that is cancelled (its time
    // limit) while its page is open: no result comes back then, so what the
    // page showed and the step log so far come this way, before the browser
    // closes. May be empty.
    std::function<void(PublishResult partial)> on_cancelled;
    // The browser that publishes running at the same time share (the
    // built-in publisher's); none: the run starts a browser of its own.
    std::shared_ptr<BrowserPool> browsers;
};

}  // namespace pelivo::automation
