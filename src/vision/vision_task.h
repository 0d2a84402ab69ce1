#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"

// The vision work the back-end hands out with `vision_pending`, read into
// typed records where it enters: the code behind it never looks up a key.
namespace pelivo::vision {

// The model service for one round.
struct VisionConfig {
    std::string api_base;  // empty when absent
    std::string api_key;   // empty when absent; never logged, shown or reported
    std::string model;     // "qwen-vl-plus" when absent or empty
};

struct VisionTask {
    std::int64_t task_id = 0;         // 0 when absent
    std::vector<std::string> images;  // as sent; empty when absent
    std::string instruction;          // the built-in one when absent or empty
    VisionConfig vision_config;       // the round's settings, attached to every task
    // Why the task as sent cannot be run (its image list is not a list of
    // addresses, ...); empty when it can. Such a task is reported as failed.
    std::string problem;
};

struct VisionPending {
    std::vector<VisionTask> tasks;  // in the reply's order
    // Tasks left out because they cannot even be reported (not an object,
    // an id that is not a whole number): one line each, for the log.
    std::vector<std::string> skipped;
};

// Reads the payload of `vision_pending` ({tasks, vision_config}). Throws
// pelivo::Error when `tasks` is neither absent nor a list. Anything wrong
// inside one task (or in the settings, which every task carries) stays with
// that task as its `problem`.
VisionPending parse_vision_pending(const Json& data);

}  // namespace pelivo::vision
