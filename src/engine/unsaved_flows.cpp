/*
 * Gets recorded flows to the back-end and keeps those it did not take as JSON files, one per
 * platform. save_or_keep_flow tries the send first and writes the file only on failure;
 * resend_unsaved_flows later reads the files back, oldest first, and deletes each one that was
 * accepted. Both hold g_flow_saves across the HTTP call and the file change that follows, so
 * neither can act on a file the other is replacing. has_unsaved_flows takes no lock, so its answer
 * may be out of date at once.
 */
#include "engine/unsaved_flows.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "automation/driver/errors.h"
#include "common/atomic_file.h"
#include "common/log.h"
#include "common/path_text.h"
#include "state/paths.h"

namespace fs = std::filesystem;

namespace pelivo::engine {
namespace {

// Serialises every save of a flow with the keeping and deleting of its file.
std::mutex g_flow_saves;

// Spells each byte outside the plain set as two hex digits: "a/b" becomes "a%2Fb". "%" itself
// becomes "%25", so different keys never share a spelling, and a lone "%" is free to stand for the
// empty key.
std::string spelt_key(const std::string& platform) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because a negative char from a non-ASCII byte would index before HEX.
    for (unsigned char c : platform) {
        const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                           (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 0x0f]);
        }
    }
    return out.empty() ? std::string("%") : out;
}

Json flow_document(const RecordedFlow& flow) {
    return Json{{"platform", flow.platform},
                {"name", flow.name},
                {"start_url", flow.start_url},
                {"steps", flow.steps}};
}

// Requires a string platform and an array of steps; the other two fields do not decide whether the
// file counts as a flow.
std::optional<RecordedFlow> read_flow(const fs::path& file) {
    auto document = common::read_json_file(file);
    if (!document || !document->is_object()) {
        return std::nullopt;
    }
    const auto platform = document->find("platform");
    const auto steps = document->find("steps");
    if (platform == document->end() || !platform->is_string() || steps == document->end() ||
        !steps->is_array()) {
        return std::nullopt;
    }
    RecordedFlow flow;
    flow.platform = platform->get<std::string>();
    flow.name = common::text_or(*document, "name");
    flow.start_url = common::text_or(*document, "start_url");
    flow.steps = *steps;
    return flow;
}

// The kept files, oldest first.
std::vector<fs::path> kept_files() {
    std::vector<std::pair<fs::file_time_type, fs::path>> found;
    std::error_code ec;
    // The error_code forms end the loop on a failure instead of throwing, so a folder that does
    // not exist yet gives an empty list.
    for (fs::directory_iterator it(unsaved_flows_dir(), ec), end; !ec && it != end;
         it.increment(ec)) {
        const fs::path& path = it->path();
        std::error_code file_ec;
        // Half-written files of an atomic write end in ".tmp-…", not ".json".
        if (path.extension() == ".json" && fs::is_regular_file(path, file_ec)) {
            found.emplace_back(fs::last_write_time(path, file_ec), path);
        }
    }
    // Pairs compare by write time first, then by path when the times are equal.
    std::sort(found.begin(), found.end());
    std::vector<fs::path> files;
    for (auto& entry : found) {
        files.push_back(std::move(entry.second));
    }
    return files;
}

}  // namespace

fs::path unsaved_flows_dir() {
    return state::app_dir() / "unsaved_flows";
}

fs::path unsaved_flow_file(const std::string& platform) {
    return unsaved_flows_dir() / (spelt_key(platform) + ".json");
}

FlowSaveOutcome save_or_keep_flow(const net::ApiClient& api, const RecordedFlow& flow) {
    // Held until the file is settled: otherwise a resend could read the older kept flow and send
    // it after this newer one.
    std::lock_guard lock(g_flow_saves);
    FlowSaveOutcome outcome;
    const fs::path file = unsaved_flow_file(flow.platform);
    try {
        api.save_flow(flow.platform, flow.name, flow.start_url, flow.steps);
        outcome.saved = true;
    } catch (const std::exception& e) {
        outcome.error = automation::driver::failure_text(std::current_exception());
    } catch (...) {
        outcome.error = "未知错误";
    }
    std::error_code ec;
    if (outcome.saved) {
        // An older flow of the platform waiting here is superseded by this one.
        fs::remove(file, ec);
        return outcome;
    }
    try {
        // kept_file is set only after the write returns, so a path there means the steps are on
        // disk.
        common::write_json_file(file, flow_document(flow), common::FileAccess::OwnerOnly);
        outcome.kept_file = file;
    } catch (const std::exception& e) {
        outcome.keep_error = e.what();
    } catch (...) {
        outcome.keep_error = "未知错误";
    }
    return outcome;
}

std::vector<ResentFlow> resend_unsaved_flows(const net::ApiClient& api) {
    std::vector<ResentFlow> resent;
    try {
        // Taken before the listing, so the files cannot change during the pass; a new recording's
        // save waits until it ends.
        std::lock_guard lock(g_flow_saves);
        for (const fs::path& file : kept_files()) {
            auto flow = read_flow(file);
            if (!flow) {
                // Not sent and not deleted: set aside where an operator can
                // still find it, so that it is not tried again every round.
                fs::path aside = file;
                // The added suffix changes the extension, so neither kept_files nor
                // has_unsaved_flows picks the file up again.
                aside += ".unreadable";
                std::error_code ec;
                fs::rename(file, aside, ec);
                log::warning("未保存的录制流程文件无法读取，已移到：" +
                             common::path_to_utf8(aside));
                continue;
            }
            try {
                api.save_flow(flow->platform, flow->name, flow->start_url, flow->steps);
            } catch (...) {
                // With three files and a failure on the second, one flow is returned and two files
                // stay.
                break;  // the back-end is still away; the next chance tries again
            }
            std::error_code ec;
            // Deleted only after the send succeeded, so a crash in between repeats a flow instead
            // of losing it.
            fs::remove(file, ec);
            resent.push_back(ResentFlow{flow->platform, flow->steps.size()});
        }
    } catch (...) {
        // A folder that cannot be read leaves its files for the next chance.
    }
    return resent;
}

bool has_unsaved_flows() {
    std::error_code ec;
    for (fs::directory_iterator it(unsaved_flows_dir(), ec), end; !ec && it != end;
         it.increment(ec)) {
        if (it->path().extension() == ".json") {
            return true;
        }
    }
    return false;
}

}  // namespace pelivo::engine
