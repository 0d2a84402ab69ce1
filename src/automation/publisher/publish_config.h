#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

// The built-in publisher's configuration: our own selector lists and feature
// flags, over which the back-end's publish config is deep-merged at the start
// of every run, so that a changed portal page can be followed without a release.
namespace pelivo::automation::publisher {

inline constexpr int PAGE_LOAD_TIMEOUT_MS = 60'000;       // loading the publish page
inline constexpr int BUTTON_VISIBLE_TIMEOUT_MS = 60'000;  // find_button's attach wait

// The defaults: login_url, creator_image_url, selectors (six lists), features
// (seven flags), login_check_url. A fresh value on every call, built on the
// current site origins, so no caller can change what the next run starts from.
Json DEFAULT_CONFIG();

// A new object: `base` with `override` laid over it key by key; objects on
// both sides merge the same way, anything else (lists and null included)
// replaces. Neither input is changed; key order is base's, then new keys.
Json json_deep_merge(const Json& base, const Json& override);

// The publish config of one run: DEFAULT_CONFIG() unchanged when the
// back-end's config is not an object (absent, null, a list, ...), else the
// two deep-merged.
Json _merge_config(const Json& server_config);

// A feature flag of `features`: absent is on; present, it is read as a truth
// value (false, null, 0, "", [] and {} are off).
bool feature_on(const Json& features, std::string_view key);

// What a run reads from the merged config.
struct PublishSettings {
    std::string creator_image_url;
    std::vector<std::string> upload_button;
    std::vector<std::string> publish_button;
    std::vector<std::string> title_editor;
    std::vector<std::string> textbox_selectors;
    bool fill_title = true;    // features.title
    bool fill_textbox = true;  // features.textbox
};

// Reads the merged config. A list key that is absent takes the default list;
// one present but empty stays empty. Throws pelivo::Error when the back-end
// sent something of the wrong shape (selectors or features not an object, a
// list that is no list of texts, an address that is no text).
PublishSettings read_publish_settings(const Json& config);

}  // namespace pelivo::automation::publisher
