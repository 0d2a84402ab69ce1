#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/log.h"
#include "net/http.h"
#include "net/task.h"

// The agent API: one form POST per action to {server}/agent_api.php, answered
// by a JSON envelope {code, msg, data}. `code` 200 (the number) is success.
namespace pelivo::net {

// A failed exchange with the back-end; its text is shown to the operator.
// Its kind tells callers that act differently on each what happened; it
// also keeps the stack where it was thrown, for the log.
class ApiError : public Error, public log::ThrowSite {
  public:
    enum class Kind {
        transport,  // the back-end was not reached or its reply not received whole
        bad_reply,  // a reply came, but not one the caller can read (not a JSON envelope, a
                    // payload of the wrong shape)
        refused,    // the back-end answered with a `code` other than 200
    };

    explicit ApiError(const std::string& message, Kind kind = Kind::refused)
        : Error(message), _kind(kind) {}

    Kind kind() const noexcept { return _kind; }

    // True when the back-end refused the device token: the operator must
    // pair again. The back-end says so only in its message, which names the
    // token ("令牌").
    bool refuses_token() const;

  private:
    Kind _kind;
};

// `failure` is an ApiError that refuses the device token.
bool refuses_token(const std::exception_ptr& failure);

// The outcome of a task as its report tells the back-end.
enum class ReportStatus : int { done = 2, failed = 3 };

// The back-end pre-filled in the pairing window; a deployment sets its own
// with the CMake cache variable PELIVO_DEFAULT_SERVER.
inline constexpr const char* DEFAULT_SERVER = PELIVO_DEFAULT_SERVER;

inline constexpr std::chrono::seconds TIMEOUT{30};
inline constexpr std::chrono::seconds VERSION_TIMEOUT{15};
inline constexpr std::chrono::seconds IMAGE_TIMEOUT{60};
inline constexpr std::size_t API_REPLY_CAP = 16 * MiB;
inline constexpr std::size_t IMAGE_CAP = 64 * MiB;

// Every operation blocks. The client holds only its two fixed fields, so one
// instance may be used from several threads at once.
// A competitor the back-end lists as due for monitoring.
struct Competitor {
    std::int64_t id = 0;  // 0 when absent
    std::string name;     // empty when absent
    std::string url;      // the profile address; empty when absent
};

// The reply of `monitor_pending`.
struct MonitorDue {
    std::vector<Competitor> due;  // in the reply's order
    // The back-end's monitoring interval in hours, only ever shown: the
    // number as sent ("6" when absent).
    std::string interval_hours = "6";
};

// The payload of `monitor_pending` as records; elements of `due` that are
// not objects are left out. Throws ApiError (bad_reply) when `due` is
// present but not a list.
MonitorDue parse_monitor_due(const Json& payload);

class ApiClient {
  public:
    // `server_url` loses every trailing "/".
    explicit ApiClient(std::string_view server_url, std::string token = {});

    const std::string server_url;
    const std::string token;

    std::string endpoint() const { return server_url + "/agent_api.php"; }

    // Sends `action` with its fields (in order, after `action`) and returns the
    // parsed envelope. Throws ApiError on a transport failure ("无法连接服务器：…",
    // Kind::transport) or a body that is not a JSON object ("服务器返回异常数据",
    // Kind::bad_reply).
    Json _post(std::string_view action, const Fields& fields,
               std::chrono::seconds timeout = TIMEOUT) const;

    // Nothing for a successful envelope; ApiError (Kind::refused) with `msg`
    // ("服务器错误" when absent) for any other `code`. The payload is not
    // looked at: for the actions whose callers read only `code`.
    static void _check_code(const Json& reply);
    // `_check_code`, then the payload (an empty object when `data` is absent,
    // null or empty); a payload that is not an object is a bad reply.
    static Json _check(const Json& reply);

    Json connect(std::string_view code, std::string_view device_name) const;
    // Reads only `code`: whatever `data` holds, an accepted token is accepted.
    void ping() const;
    // The task objects (empty when none).
    Json pending() const;
    // `pending` read as task records, elements that are not objects left out.
    std::vector<Task> pending_tasks() const;
    // Cuts: error text 900, note link 500 characters. The reply is not examined.
    void report_result(std::int64_t task_id, ReportStatus status, std::string_view error_msg = {},
                       std::string_view note_url = {}) const;
    std::optional<Json> fetch_config() const;
    // The back-end's id of the bound account (0 when the reply has none).
    std::int64_t bind_account(std::string_view account_name, std::string_view account_id,
                              std::string_view avatar = {},
                              std::string_view platform = "xhs") const;
    // True when the back-end accepted; never throws.
    bool delete_account(std::int64_t account_id) const;
    // `steps` travels as one-line JSON text.
    Json save_flow(std::string_view platform, std::string_view name, std::string_view start_url,
                   const Json& steps) const;
    std::optional<Json> get_flow(std::string_view platform) const;
    // Fetches an image into `path` (absolute, "//…" over https, or "/…" on
    // the server); true when a non-empty file was written. Never throws.
    bool download_image(std::string_view url, const std::filesystem::path& path) const;
    // The whole payload: `tasks` and `vision_config`.
    Json vision_pending() const;
    // The competitors due for monitoring and the interval.
    MonitorDue monitor_pending() const;
    // Cuts: result 6000, prompt 2000, error 500 characters. The reply is not examined.
    void vision_report(std::int64_t task_id, ReportStatus status, std::string_view result = {},
                       std::string_view prompt = {}, std::string_view error_msg = {}) const;
};

// The address an image is fetched from (see download_image).
std::string complete_image_url(std::string_view url, std::string_view server_url);

}  // namespace pelivo::net
