#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

// Options and plain values of the driver client.
//
// Time limits: the driver waits forever unless a call names its limit, so the
// client supplies every default itself (the same ones the official clients
// use). Zero means "no limit".
namespace pelivo::automation::driver {

using Timeout = std::chrono::milliseconds;

inline constexpr Timeout NO_TIMEOUT{0};
inline constexpr Timeout DEFAULT_TIMEOUT{30'000};             // actions and waits
inline constexpr Timeout DEFAULT_NAVIGATION_TIMEOUT{30'000};  // navigate, set content
inline constexpr Timeout DEFAULT_LAUNCH_TIMEOUT{180'000};     // browser start

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

// When a navigation counts as done.
enum class WaitUntil { Commit, DomContentLoaded, Load, NetworkIdle };
std::string_view to_string(WaitUntil value);

// A page's load states are the same four words.
using LoadState = WaitUntil;

// What "wait for" waits for.
enum class ElementState { Attached, Detached, Visible, Hidden };
std::string_view to_string(ElementState value);

struct LaunchOptions {
    bool headless = true;
    std::vector<std::string> args{};                    // command-line switches, in this order
    std::optional<std::filesystem::path> executable{};  // none: the driver's own search
    std::optional<double> slow_mo_ms{};                 // delay before each action
    Timeout timeout = DEFAULT_LAUNCH_TIMEOUT;
};

struct ContextOptions {
    std::optional<Size> viewport{};  // none: the driver's default (1280 x 720)
    // No fixed viewport at all: the page takes the window's size and reports none.
    bool no_viewport = false;
    // none: the driver's default; an empty list grants nothing, explicitly.
    std::optional<std::vector<std::string>> permissions{};
    std::optional<std::string> user_agent{};
    // A storage-state document ({cookies, origins}) to start from.
    std::optional<Json> storage_state{};
};

struct NavigateOptions {
    WaitUntil wait_until = WaitUntil::Load;
    Timeout timeout = DEFAULT_NAVIGATION_TIMEOUT;
    std::optional<std::string> referer{};
};

struct ClickOptions {
    bool force = false;  // skip the actionability waits
    Timeout timeout = DEFAULT_TIMEOUT;
    int click_count = 1;
};

// What a navigation got back from the server; empty for data: addresses and
// same-document navigations.
struct NavigationResponse {
    std::string url;
    int status = 0;
};

// The parameters of a launch and of a context, as the driver spells them.
Json launch_params(const LaunchOptions& options);
Json context_params(const ContextOptions& options);

}  // namespace pelivo::automation::driver
