#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace pelivo::net {

// A publish task as the back-end lists it, read once where `pending`
// returns; nothing after this looks into the task's JSON.
struct Task {
    // `task_id` exactly as sent (null when absent): the back-end tells 5 and
    // "5" apart, so the running set keys on its JSON text, `key`.
    Json id_as_sent;
    std::string key;
    // Its whole-number form (5 and "5" alike); absent when it is none, and
    // then no report can name the task.
    std::optional<std::int64_t> number;
    std::int64_t account_id = 0;  // `account.id`; 0 when absent or not a whole number
    std::string platform;         // as sent; empty when absent
    std::string title;
    std::string content;
    std::string topics;
    // The image addresses in order; anything but a list counts as none, and
    // an entry that is not text is taken as its JSON text (it then fails to
    // download).
    std::vector<std::string> images;
};

// The task an element of `pending`'s list describes; nullopt when the
// element is not an object (there is no id to run or report it under).
std::optional<Task> parse_task(const Json& element);

// The tasks of `pending`'s list in order, elements that are not objects
// left out.
std::vector<Task> parse_tasks(const Json& list);

}  // namespace pelivo::net
