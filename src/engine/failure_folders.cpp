/*
 * Builds the name and text of a failure record, writes it to disk on a pool thread and prunes
 * older records. The name from failure_folder_name ends in a fixed-width time stamp, and pruning
 * reads age back from that stamp through stamp_of, never from file times, so both must agree on
 * the format. keep_failure_folder hands its arguments to write_failure_folder on the pool and
 * turns exceptions into a log line. One process-wide mutex covers writing and pruning together;
 * the naming, masking and selection functions share no state.
 */
#include "engine/failure_folders.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

#include <boost/asio/post.hpp>

#include "common/atomic_file.h"
#include "state/paths.h"

namespace fs = std::filesystem;

namespace pelivo::engine {
namespace {

#ifdef _WIN32
constexpr const char* EOL = "\r\n";
#else
constexpr const char* EOL = "\n";
#endif

// Eight digits, a dash and six digits; this must match the strftime format in failure_folder_name
// and the dash at index 8 in stamp_of.
constexpr std::size_t STAMP_CHARS = 15;  // YYYYmmdd-HHMMSS
constexpr const char* MASK = "***";

// Words in a parameter name that mark its value as a credential.
constexpr std::array<const char*, 10> SECRET_WORDS = {
    "token", "key", "secret", "cookie", "session", "sign", "ticket", "auth", "pass", "code"};

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // The cast matters because std::tolower is undefined for negative values, which the bytes
        // of non-ASCII text can be where char is signed.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

bool secret_name(std::string_view name) {
    // A word counts anywhere in the name and in any case, so "Access_Token" matches, and so does
    // "monkey" through "key"; the test leans towards masking.
    const std::string low = lower(name);
    return std::any_of(SECRET_WORDS.begin(), SECRET_WORDS.end(),
                       [&low](const char* word) { return low.find(word) != std::string::npos; });
}

// "a=1&token=x" with the credential values masked.
std::string masked_parameters(std::string_view text) {
    std::string out;
    std::size_t from = 0;
    for (;;) {
        // A trailing "&" leaves `from` equal to the size, which substr accepts: the last part is
        // then empty and the loop ends.
        const std::size_t amp = text.find('&', from);
        std::string_view part = text.substr(from, amp == std::string_view::npos ? amp : amp - from);
        const std::size_t eq = part.find('=');
        // Only the first "=" splits a part, so a value that itself contains "=" is masked whole; a
        // part without "=" is copied unchanged.
        if (eq != std::string_view::npos && secret_name(part.substr(0, eq))) {
            out.append(part.substr(0, eq + 1));
            out += MASK;
        } else {
            out.append(part);
        }
        if (amp == std::string_view::npos) {
            break;
        }
        out += '&';
        from = amp + 1;
    }
    return out;
}

// The time stamp at the end of a failure folder's name, or empty.
std::string_view stamp_of(std::string_view name) {
    // The extra 2 stands for the underscore and at least one prefix character: "7_20240131-093000"
    // has 17 characters and just passes.
    if (name.size() < STAMP_CHARS + 2 || name[name.size() - STAMP_CHARS - 1] != '_') {
        return {};
    }
    std::string_view stamp = name.substr(name.size() - STAMP_CHARS);
    for (std::size_t i = 0; i < STAMP_CHARS; ++i) {
        // Only the shape is checked, not whether the date exists; that suffices for ordering
        // stamps as text.
        const bool ok =
            i == 8 ? stamp[i] == '-' : std::isdigit(static_cast<unsigned char>(stamp[i]));
        if (!ok) {
            return {};
        }
    }
    return stamp;
}

std::string replace_all(std::string text, const std::string& what, const std::string& with) {
    // An empty search string matches at every position, so the loop below would insert text
    // without end.
    if (what.empty()) {
        return text;
    }
    // The search resumes behind the inserted text; otherwise replacing "*" by "***" would keep
    // finding its own output.
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size()) {
        text.replace(at, what.size(), with);
    }
    return text;
}

void say(const std::function<void(const std::string&)>& log, const std::string& line) {
    if (log) {
        // Called from the exception handlers of the pool task, so a throwing log function must not
        // let a second exception escape from there.
        try {
            log(line);
        } catch (...) {
        }
    }
}

std::mutex& folders_mutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

std::string path_text(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path failures_dir() {
    return state::app_dir() / "failures";
}

std::string failure_folder_name(std::string_view prefix,
                                std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &t);
#else
    localtime_r(&t, &local);
#endif
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return std::string(prefix) + "_" + stamp;
}

std::string masked_address(std::string_view address) {
    // A "?" behind the "#" belongs to the fragment, hence the comparison of the two positions.
    // "p?token=x#code=y" becomes "p?token=***#code=***", while "p#a?b" has no query at all. With
    // neither mark, min gives npos and the whole address is copied.
    const std::size_t query = address.find('?');
    const std::size_t fragment = address.find('#');
    std::string out(address.substr(0, std::min(query, fragment)));
    if (query != std::string_view::npos && query < fragment) {
        const std::size_t end = fragment == std::string_view::npos ? address.size() : fragment;
        out += '?';
        out += masked_parameters(address.substr(query + 1, end - query - 1));
    }
    if (fragment != std::string_view::npos) {
        out += '#';
        out += masked_parameters(address.substr(fragment + 1));
    }
    return out;
}

std::string failure_report_text(const FailureReport& report,
                                const std::vector<std::string>& secrets) {
    std::string text;
    text += "页面地址：" +
            (report.url.empty() ? std::string("（未知）") : masked_address(report.url)) + EOL;
    text += "失败原因：" + report.failure + EOL;
    if (report.missing.empty()) {
        text += std::string("截图：") + SCREENSHOT_FILE + EOL;
    } else {
        text += "截图：无（" + report.missing + "）" + EOL;
    }
    text += std::string("步骤：") + EOL;
    if (report.steps.empty()) {
        text += std::string("  （无）") + EOL;
    }
    std::size_t number = 0;
    for (const auto& step : report.steps) {
        text += "  " + std::to_string(++number) + ". " + step + EOL;
    }
    // Runs over the finished text, so secrets quoted in steps, the failure or the missing-picture
    // reason are covered too, not just those in the address.
    for (const auto& secret : secrets) {
        text = replace_all(std::move(text), secret, MASK);
    }
    return text;
}

std::vector<std::string> failure_folders_beyond(std::vector<std::string> names, std::size_t keep) {
    // Filtering comes first so that unrelated folders neither count towards `keep` nor get listed
    // for deletion.
    std::erase_if(names, [](const std::string& name) { return stamp_of(name).empty(); });
    if (names.size() <= keep) {
        return {};
    }
    // Fixed-width stamps with the year first sort by time when compared as text; equal stamps fall
    // back to the full name, which keeps the choice deterministic.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const auto sa = stamp_of(a), sb = stamp_of(b);
        return sa != sb ? sa < sb : a < b;
    });
    // Cuts the newest `keep` names off the end: five names with keep 2 leave the three oldest. The
    // early return above rules out an underflow here.
    names.resize(names.size() - keep);
    return names;
}

void write_failure_folder(const fs::path& folder, const automation::FailureEvidence& evidence,
                          const std::string& report_text) {
    // Held until pruning is done, so two pool threads cannot list and delete sibling folders while
    // the other is writing.
    std::lock_guard lock(folders_mutex());
    const fs::path parent = folder.parent_path();
    fs::create_directories(folder);
    // Access is narrowed before any evidence is placed inside.
    common::make_folder_owner_only(parent);
    common::make_folder_owner_only(folder);
    if (!evidence.png.empty()) {
        common::write_file_atomic(folder / SCREENSHOT_FILE, evidence.png,
                                  common::FileAccess::OwnerOnly);
    }
    common::write_file_atomic(folder / REPORT_FILE, report_text, common::FileAccess::OwnerOnly);

    // The folder just written always stays: it is the one the log names.
    std::vector<std::string> others;
    const std::string own = folder.filename().string();
    for (const auto& entry : fs::directory_iterator(parent)) {
        std::error_code ec;
        if (entry.is_directory(ec) && entry.path().filename().string() != own) {
            others.push_back(entry.path().filename().string());
        }
    }
    // `own` is not in the list, so 29 others plus this folder make the 30 that stay.
    for (const auto& name : failure_folders_beyond(std::move(others), KEPT_FAILURE_FOLDERS - 1)) {
        std::error_code ec;
        // A folder that cannot be deleted does not fail the write; it is a candidate again at the
        // next one.
        fs::remove_all(parent / name, ec);
    }
}

void keep_failure_folder(boost::asio::thread_pool& pool, fs::path folder,
                         automation::FailureEvidence evidence, std::string report_text,
                         std::function<void(const std::string&)> log) {
    // The task owns everything it uses, since it may run after the caller's arguments are gone.
    auto write = [folder = std::move(folder), evidence = std::move(evidence),
                  report_text = std::move(report_text), log = std::move(log)] {
        try {
            write_failure_folder(folder, evidence, report_text);
        } catch (const std::exception& e) {
            say(log, "失败现场未能保存（" + path_text(folder) + "）：" + e.what());
        } catch (...) {
            say(log, "失败现场未能保存（" + path_text(folder) + "）");
        }
    };
    boost::asio::post(pool, std::move(write));
}

}  // namespace pelivo::engine
