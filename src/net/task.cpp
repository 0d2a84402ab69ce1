/*
 * Turns the JSON task list into Task values. parse_tasks passes each element to parse_task and
 * keeps the order of those that parse; only an element that is not an object is dropped, and a
 * missing or oddly typed field falls back to a default instead of losing the task.
 */
#include "net/task.h"

namespace pelivo::net {
namespace {

// Compact text with non-ASCII characters left as they are. The replace handler matters: the
// default one throws on invalid UTF-8, so one bad string would abort the whole list.
std::string json_text(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::int64_t whole_or_zero(const Json& object, const char* key) {
    if (!object.is_object()) {
        return 0;
    }
    auto it = object.find(key);
    return it == object.end() ? 0 : common::as_whole_number(*it).value_or(0);
}

std::vector<std::string> image_addresses(const Json& task) {
    std::vector<std::string> addresses;
    auto it = task.find("images");
    if (it == task.end() || !it->is_array()) {
        return addresses;
    }
    for (const auto& entry : *it) {
        addresses.push_back(entry.is_string() ? entry.get<std::string>() : json_text(entry));
    }
    return addresses;
}

}  // namespace

std::optional<Task> parse_task(const Json& element) {
    if (!element.is_object()) {
        return std::nullopt;
    }
    Task task;
    if (auto it = element.find("task_id"); it != element.end()) {
        task.id_as_sent = *it;
    }
    // The number 5 gives the key 5, while the text "5" keeps its quotes. An absent id is still
    // null here, so tasks without one share the key null.
    task.key = json_text(task.id_as_sent);
    task.number = common::as_whole_number(task.id_as_sent);
    if (auto it = element.find("account"); it != element.end()) {
        task.account_id = whole_or_zero(*it, "id");
    }
    task.platform = common::text_or(element, "platform");
    task.title = common::text_or(element, "title");
    task.content = common::text_or(element, "content");
    task.topics = common::text_or(element, "topics");
    task.images = image_addresses(element);
    return task;
}

std::vector<Task> parse_tasks(const Json& list) {
    std::vector<Task> tasks;
    if (!list.is_array()) {
        return tasks;
    }
    for (const auto& element : list) {
        if (auto task = parse_task(element)) {
            tasks.push_back(std::move(*task));
        }
    }
    return tasks;
}

}  // namespace pelivo::net
