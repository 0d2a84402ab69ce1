#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json.h"

// What a publishing path gets and gives back. Two paths exist in the end: the
// built-in publisher and recorded-flow replay; both return a PublishResult.
namespace pelivo::engine {

struct PublishResult {
    bool ok = false;
    std::string note_url;              // empty when the path found none
    std::optional<std::string> error;  // absent: the caller says "发布失败"
    std::vector<std::string> steps;    // step-log lines, oldest first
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
};

// Runs on the worker's loop and may be cancelled at any of its waits (the
// task's time limit); it must then still close what it opened.
using PublishPath = std::function<boost::asio::awaitable<PublishResult>(PublishRequest)>;

// The built-in publisher of the creator portal, the path a task takes when
// its platform has no recorded flow.
PublishPath builtin_publish_path();

}  // namespace pelivo::engine
