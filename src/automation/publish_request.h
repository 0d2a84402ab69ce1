#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

// What a publishing path gets and gives back: the built-in publisher and
// recorded-flow replay both take a PublishRequest whole and return a
// PublishResult.
namespace pelivo::automation {

struct PublishRequest {
    std::int64_t task_id = 0;
    std::string platform;                // normalised key, never empty
    std::filesystem::path session_file;  // the account's file in cookies/
    std::string title;
    std::string content;
    std::string topics;
    std::vector<std::filesystem::path> images;  // converted JPEGs in tmp/, task order
    std::optional<Json> config;                 // cached publish config; absent when never fetched
};

// Exactly one outcome is filled in: ok with a note_url (possibly empty), or
// an error (empty: the caller says "发布失败"). `steps` is the step log as it
// stood when the run ended, oldest first.
struct PublishResult {
    bool ok = false;
    std::string note_url;
    std::string error;
    std::vector<std::string> steps;
};

}  // namespace pelivo::automation
