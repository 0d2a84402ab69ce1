#include "vision/vision_task.h"

#include <utility>

#include "common/error.h"
#include "vision/texts.h"

namespace pelivo::vision {
namespace {

bool is_absent(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() || it->is_null();
}

// The settings of the round, or the reason they cannot be used.
std::pair<VisionConfig, std::string> parse_config(const Json& data) {
    VisionConfig config;
    std::string problem;
    if (!data.is_object() || is_absent(data, "vision_config")) {
        config.model = texts::DEFAULT_MODEL;
        return {config, problem};
    }
    const Json& value = data["vision_config"];
    if (!value.is_object()) {
        config.model = texts::DEFAULT_MODEL;
        return {config, "视觉模型配置格式错误"};
    }
    const auto text = [&](const char* key, std::string& out) {
        if (is_absent(value, key)) {
            return;
        }
        if (!value[key].is_string()) {
            if (problem.empty()) {
                problem = std::string("视觉模型配置格式错误：") + key + " 不是文本";
            }
            return;
        }
        out = value[key].get<std::string>();
    };
    text("api_base", config.api_base);
    text("api_key", config.api_key);
    text("model", config.model);
    if (config.model.empty()) {
        config.model = texts::DEFAULT_MODEL;
    }
    return {config, problem};
}

}  // namespace

VisionPending parse_vision_pending(const Json& data) {
    VisionPending pending;
    if (!data.is_object() || is_absent(data, "tasks")) {
        return pending;
    }
    const Json& tasks = data["tasks"];
    if (!tasks.is_array()) {
        throw Error("vision_pending 的 tasks 不是列表");
    }
    auto [config, config_problem] = parse_config(data);

    std::size_t position = 0;
    for (const Json& value : tasks) {
        const std::string where = "task " + std::to_string(position++);
        if (!value.is_object()) {
            pending.skipped.push_back(where + ": not an object");
            continue;
        }
        VisionTask task;
        if (!is_absent(value, "task_id")) {
            auto id = common::as_whole_number(value["task_id"]);
            if (!id) {
                pending.skipped.push_back(where + ": task_id is not a whole number");
                continue;
            }
            task.task_id = *id;
        }
        task.vision_config = config;
        task.problem = config_problem;

        if (!is_absent(value, "images")) {
            const Json& images = value["images"];
            bool readable = images.is_array();
            if (readable) {
                for (const Json& address : images) {
                    if (!address.is_string()) {
                        readable = false;
                        break;
                    }
                    task.images.push_back(address.get<std::string>());
                }
            }
            if (!readable) {
                task.images.clear();
                if (task.problem.empty()) {
                    task.problem = "任务的 images 不是图片地址列表";
                }
            }
        }
        if (!is_absent(value, "instruction")) {
            if (value["instruction"].is_string()) {
                task.instruction = value["instruction"].get<std::string>();
            } else if (task.problem.empty()) {
                task.problem = "任务的 instruction 不是文本";
            }
        }
        if (task.instruction.empty()) {
            task.instruction = texts::DEFAULT_INSTRUCTION;
        }
        pending.tasks.push_back(std::move(task));
    }
    return pending;
}

}  // namespace pelivo::vision
