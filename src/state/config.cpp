/*
 * Loads and stores three connection settings as one JSON object. Construction loads at once, and
 * both directions create the directories first, so a save works on a fresh installation.
 */
#include "state/config.h"

#include <filesystem>

#include "common/json.h"
#include "state/paths.h"

namespace pelivo::state {

Config::Config() {
    load();
}

void Config::load() {
    _ensure_dirs();
    if (!std::filesystem::exists(config_path())) {
        return;
    }
    auto document = common::read_json_file(config_path());
    if (!document || !document->is_object()) {
        return;
    }
    // A value that is not text is taken as its JSON text rather than dropped.
    server_url = common::text_or(*document, "server_url");
    device_token = common::text_or(*document, "device_token");
    nickname = common::text_or(*document, "nickname");
}

void Config::save() const {
    _ensure_dirs();
    // Built from nothing rather than from the existing file, so keys other than these three do not
    // survive a save.
    Json document = Json::object();
    document["server_url"] = server_url;
    document["device_token"] = device_token;
    document["nickname"] = nickname;
    common::write_json_file(config_path(), document, common::FileAccess::OwnerOnly);
}

}  // namespace pelivo::state
