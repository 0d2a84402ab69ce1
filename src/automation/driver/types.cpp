#include "automation/driver/types.h"

#include "common/path_text.h"

namespace pelivo::automation::driver {

std::string_view to_string(WaitUntil value) {
    switch (value) {
        case WaitUntil::Commit:
            return "commit";
        case WaitUntil::DomContentLoaded:
            return "domcontentloaded";
        case WaitUntil::Load:
            return "load";
        case WaitUntil::NetworkIdle:
            return "networkidle";
    }
    return "load";
}

std::string_view to_string(ElementState value) {
    switch (value) {
        case ElementState::Attached:
            return "attached";
        case ElementState::Detached:
            return "detached";
        case ElementState::Visible:
            return "visible";
        case ElementState::Hidden:
            return "hidden";
    }
    return "attached";
}

Json launch_params(const LaunchOptions& options) {
    Json params = Json::object();
    params["headless"] = options.headless;
    if (!options.args.empty()) {
        params["args"] = options.args;
    }
    if (options.executable) {
        params["executablePath"] = common::path_to_utf8(*options.executable);
    }
    if (options.slow_mo_ms) {
        params["slowMo"] = *options.slow_mo_ms;
    }
    return params;
}

Json context_params(const ContextOptions& options) {
    Json params = Json::object();
    if (options.no_viewport) {
        params["noDefaultViewport"] = true;
    } else if (options.viewport) {
        params["viewport"] =
            Json{{"width", options.viewport->width}, {"height", options.viewport->height}};
    }
    if (options.permissions) {
        params["permissions"] = *options.permissions;
    }
    if (options.user_agent) {
        params["userAgent"] = *options.user_agent;
    }
    if (options.storage_state) {
        params["storageState"] = *options.storage_state;
    }
    return params;
}

}  // namespace pelivo::automation::driver
