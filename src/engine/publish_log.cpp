/*
 * Formats a time-stamped line and appends it to a text file that is located, opened and closed
 * anew for each line, so no state is kept between calls.
 */
#include "engine/publish_log.h"

#include <ctime>
#include <fstream>
#include <system_error>

#include "state/paths.h"

namespace fs = std::filesystem;

namespace pelivo::engine {

fs::path publish_log_path() {
    fs::path folder = state::resource_path("release_new");
    std::error_code ec;
    fs::create_directories(folder, ec);
    // Decides by what exists now, since create_directories() also returns false for a folder that
    // was already there.
    if (!fs::is_directory(folder, ec)) {
        folder = state::resource_dir();
    }
    return folder / "publish_log.txt";
}

std::string publish_log_line(std::chrono::system_clock::time_point when, std::string_view text) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
#ifdef _WIN32
    // The two platform functions take their arguments in opposite order.
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    // The stamp takes 19 characters plus the terminator, so 32 is enough.
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::string line = "[";
    line += stamp;
    line += "] ";
    line += text;
    return line;
}

void append_publish_log(std::string_view text) noexcept {
    try {
        // Text mode: the platform's own line end.
        std::ofstream out(publish_log_path(), std::ios::app);
        out << publish_log_line(std::chrono::system_clock::now(), text) << '\n';
    } catch (...) {
    }
}

}  // namespace pelivo::engine
