/*
 * Builds the settings a publishing run works from. The defaults are a JSON tree, the back-end's
 * tree is laid over them, and read_publish_settings turns the result into typed fields. Merging
 * accepts values of any shape below the top level. Shape checks belong to the reading step, which
 * raises pelivo::Error naming the offending key.
 */
#include "automation/publisher/publish_config.h"

#include "common/error.h"
#include "state/platforms.h"

namespace pelivo::automation::publisher {

// Order within a selector list is a preference: find_button walks it from the front and takes the
// first selector that matches at that moment. Keys that read_publish_settings fetches with at()
// must stay here, since it has no other fallback.
Json DEFAULT_CONFIG() {
    const std::string creator = state::XHS_CREATOR_ORIGIN();
    return Json{
        {"login_url", creator + "/login"},
        {"creator_image_url", creator + "/publish/publish?from=menu&target=image"},
        {"selectors",
         Json{
             {"upload_button",
              Json::array({"button.upload-button", "button:has-text(\"上传图片\")",
                           "input.upload-input[type=file]", "input[type=file]",
                           "input[type=\"file\"]",
                           "div.upload-btn, div.upload-button, [class*=upload] input[type=file]"})},
             {"publish_button",
              Json::array(
                  {"button.ce-btn.bg-red", "div.d-button-content span.d-text:has-text(\"发布\")",
                   "button:has-text(\"发布\")", "div.d-button:has-text(\"发布\")",
                   "button:has-text(\"发布笔记\")", "[class*=publish]:has-text(\"发布\")",
                   "div:has-text(\"发布并继续\")", "div.d-dialog-footer button:has-text(\"发布\")",
                   "button:has-text(\"发布\") >> nth=0"})},
             {"title_editor", Json::array({"input.d-text[type=text][placeholder*=填写标题]",
                                           "input.d-text[type=text][placeholder*=输入标题]",
                                           "input[placeholder*=\"标题\"]"})},
             {"textbox_selectors",
              Json::array({"div.tiptap.ProseMirror[contenteditable=\"true\"][role=\"textbox\"]",
                           "div.ProseMirror[contenteditable=\"true\"]",
                           "[contenteditable=\"true\"][role=\"textbox\"]"})},
             {"thumbnail_button", Json::array()},
             {"thumbnail_finish", Json::array()},
         }},
        {"features", Json{{"skip_cookie_verify", true},
                          {"title", true},
                          {"textbox", true},
                          {"tags", true},
                          {"thumbnail", false},
                          {"location", false},
                          {"schedule", false}}},
        {"login_check_url", creator + "/new/home"},
    };
}

// Recursive, with base copied first so that keys the override lacks survive. Base
// {"a":{"x":1,"y":2}} under {"a":{"y":3}} gives {"a":{"x":1,"y":3}}. Both arguments are expected
// to be objects; _merge_config and the test in the loop see to that.
Json json_deep_merge(const Json& base, const Json& override) {
    Json merged = base;
    for (const auto& [key, value] : override.items()) {
        auto existing = merged.find(key);
        // Both sides must be objects to merge. An override of {"selectors": null} therefore
        // replaces the whole section, and object_or_empty later rejects it.
        if (value.is_object() && existing != merged.end() && existing->is_object()) {
            *existing = json_deep_merge(*existing, value);
        } else {
            merged[key] = value;
        }
    }
    return merged;
}

Json _merge_config(const Json& server_config) {
    // An absent server config arrives here as JSON null and takes this path.
    if (!server_config.is_object()) {
        return DEFAULT_CONFIG();
    }
    return json_deep_merge(DEFAULT_CONFIG(), server_config);
}

bool feature_on(const Json& features, std::string_view key) {
    auto it = features.find(std::string(key));
    if (it == features.end()) {
        return true;
    }
    const Json& value = *it;
    if (value.is_null()) {
        return false;
    }
    if (value.is_boolean()) {
        return value.get<bool>();
    }
    if (value.is_number()) {
        return value.get<double>() != 0.0;
    }
    // Text is judged by its length alone, so "false" and "0" count as on.
    if (value.is_string()) {
        return !value.get_ref<const std::string&>().empty();
    }
    if (value.is_array() || value.is_object()) {
        return !value.empty();
    }
    return true;
}

namespace {

// The result refers either into config or to the shared empty object, so it is valid only as long
// as config lives.
const Json& object_or_empty(const Json& config, const char* key) {
    // Static because a reference to it is returned; a local object would be gone by then.
    static const Json empty = Json::object();
    auto it = config.find(key);
    if (it == config.end()) {
        return empty;
    }
    if (!it->is_object()) {
        throw pelivo::Error(std::string("发布配置格式错误：") + key + " 不是对象");
    }
    return *it;
}

std::vector<std::string> selector_list(const Json& selectors, const Json& defaults,
                                       const char* key) {
    auto it = selectors.find(key);
    // A list that is present is taken whole, never joined with the default entries.
    const Json& list = it == selectors.end() ? defaults.at(key) : *it;
    if (!list.is_array()) {
        throw pelivo::Error(std::string("发布配置格式错误：selectors.") + key + " 不是列表");
    }
    std::vector<std::string> result;
    for (const auto& item : list) {
        if (!item.is_string()) {
            throw pelivo::Error(std::string("发布配置格式错误：selectors.") + key +
                                " 含有非文本项");
        }
        result.push_back(item.get<std::string>());
    }
    return result;
}

}  // namespace

PublishSettings read_publish_settings(const Json& config) {
    // Kept in a named local because url_value and default_selectors below are references into it.
    const Json defaults = DEFAULT_CONFIG();
    PublishSettings settings;
    auto url = config.find("creator_image_url");
    const Json& url_value = url == config.end() ? defaults.at("creator_image_url") : *url;
    if (!url_value.is_string()) {
        throw pelivo::Error("发布配置格式错误：creator_image_url 不是文本");
    }
    settings.creator_image_url = url_value.get<std::string>();

    const Json& selectors = object_or_empty(config, "selectors");
    const Json& default_selectors = defaults.at("selectors");
    settings.upload_button = selector_list(selectors, default_selectors, "upload_button");
    settings.publish_button = selector_list(selectors, default_selectors, "publish_button");
    settings.title_editor = selector_list(selectors, default_selectors, "title_editor");
    settings.textbox_selectors = selector_list(selectors, default_selectors, "textbox_selectors");

    // A missing section reads as an empty object, which leaves both flags on.
    const Json& features = object_or_empty(config, "features");
    settings.fill_title = feature_on(features, "title");
    settings.fill_textbox = feature_on(features, "textbox");
    return settings;
}

}  // namespace pelivo::automation::publisher
