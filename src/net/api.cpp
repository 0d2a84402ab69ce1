/*
 * Sends each back-end action as one form POST and turns the JSON reply into plain values or an
 * ApiError. Apart from the two report methods, actions run one chain: _post sends and parses, then
 * _check_code judges the code, either directly or inside _check, which also hands on the payload.
 * The report methods stop after _post, so a refusal does not throw there, while transport failures
 * and unreadable replies still do. delete_account and download_image turn exceptions into false.
 * The token and server address are fixed at construction.
 */
#include "net/api.h"

#include <fstream>

#include "common/log.h"
#include "common/text.h"
#include "state/platforms.h"

namespace pelivo::net {
namespace {

constexpr const char* kBadReply = "服务器返回异常数据";

// A JSON value that Python-minded back-ends treat as "nothing": null, false,
// 0, "", [] or {}.
bool is_empty_value(const Json& value) {
    // Each clause tests the type before reading the value, since the JSON library throws when a
    // value is read as another type. The text "0" and the list [0] do not count as empty.
    return value.is_null() || (value.is_boolean() && !value.get<bool>()) ||
           (value.is_number() && value.get<double>() == 0) ||
           (value.is_string() && value.get_ref<const std::string&>().empty()) ||
           ((value.is_array() || value.is_object()) && value.empty());
}

// `data[key]` when present and not null.
std::optional<Json> member(const Json& data, const char* key) {
    auto it = data.find(key);
    if (it == data.end() || it->is_null()) {
        return std::nullopt;
    }
    // A copy is returned because fetch_config and get_flow pass a temporary payload that is gone
    // once the call ends.
    return *it;
}

}  // namespace

std::string complete_image_url(std::string_view url, std::string_view server_url) {
    // This test has to come first: "//host/a.png" also begins with "/" and would otherwise be
    // glued onto the server address.
    if (url.starts_with("//")) {
        return state::complete_protocol_relative(url);
    }
    if (url.starts_with("/")) {
        // Relies on server_url having no trailing "/", as ApiClient stores it; otherwise the
        // joined address would hold a double slash.
        return std::string(server_url) + std::string(url);
    }
    return std::string(url);
}

ApiClient::ApiClient(std::string_view server_url, std::string token)
    : server_url(common::strip_trailing(server_url, '/')), token(std::move(token)) {
    // The member is named through this-> because the parameter of the same name has already been
    // moved from.
    log::add_secret(this->token);
}

Json ApiClient::_post(std::string_view action, const Fields& fields,
                      std::chrono::seconds timeout) const {
    Fields form;
    form.reserve(fields.size() + 1);
    form.emplace_back("action", std::string(action));
    form.insert(form.end(), fields.begin(), fields.end());

    HttpRequest request;
    request.method = "POST";
    request.url = endpoint();
    request.body = form_encode(form);
    request.content_type = "application/x-www-form-urlencoded";
    request.timeout = timeout;
    request.max_body = API_REPLY_CAP;

    HttpResponse response = http_request(request);
    // A response is false when its error holds text, so a time-out and a reply over the cap both
    // surface as Kind::transport.
    if (!response) {
        throw ApiError("无法连接服务器：" + response.error, ApiError::Kind::transport);
    }
    // The status line is not examined: an error status with a JSON body is
    // read like any other reply.
    Json reply = Json::parse(response.body, nullptr, false);
    // With exceptions switched off, parse marks bad text as discarded instead of throwing. A bare
    // list or number is valid JSON but is rejected too, so later lookups work on an object.
    if (reply.is_discarded() || !reply.is_object()) {
        throw ApiError(kBadReply, ApiError::Kind::bad_reply);
    }
    return reply;
}

bool ApiError::refuses_token() const {
    // The kind is tested first so that a transport or bad-reply message that happens to contain
    // the word is not taken for a refused token.
    return _kind == Kind::refused && common::contains(what(), "令牌");
}

bool refuses_token(const std::exception_ptr& failure) {
    try {
        // Rethrowing is the way to reach the exception's type, and it must not be done on a null
        // pointer; null therefore yields false, as does any exception other than ApiError.
        if (failure) {
            std::rethrow_exception(failure);
        }
    } catch (const ApiError& e) {
        return e.refuses_token();
    } catch (...) {
    }
    return false;
}

void ApiClient::_check_code(const Json& reply) {
    auto code = reply.find("code");
    // The code is compared as a double, so 200 and 200.0 pass, while the text "200" or a missing
    // code is a refusal.
    const bool ok = code != reply.end() && code->is_number() && code->get<double>() == 200;
    if (!ok) {
        std::string msg = common::text_or(reply, "msg");
        throw ApiError(msg.empty() ? "服务器错误" : msg, ApiError::Kind::refused);
    }
}

Json ApiClient::_check(const Json& reply) {
    _check_code(reply);
    auto data = reply.find("data");
    // Empty payloads of any type become {}, so "data": [] is accepted whereas [1] throws below.
    // Callers can then look up keys without checking the type again.
    if (data == reply.end() || is_empty_value(*data)) {
        return Json::object();
    }
    if (!data->is_object()) {
        throw ApiError(kBadReply, ApiError::Kind::bad_reply);
    }
    return *data;
}

Json ApiClient::connect(std::string_view code, std::string_view device_name) const {
    // This action carries no token field, so it works on a client built with the default empty
    // token.
    return _check(
        _post("connect", {{"code", std::string(code)}, {"device_name", std::string(device_name)}}));
}

void ApiClient::ping() const {
    _check_code(_post("ping", {{"token", token}}));
}

Json ApiClient::pending() const {
    Json data = _check(_post("pending", {{"token", token}}));
    auto tasks = member(data, "tasks");
    // A missing, null or otherwise empty value such as {} or "" means no tasks; only a non-empty
    // value that is not a list is a bad reply.
    if (!tasks || is_empty_value(*tasks)) {
        return Json::array();
    }
    if (!tasks->is_array()) {
        throw ApiError(kBadReply, ApiError::Kind::bad_reply);
    }
    return *tasks;
}

std::vector<Task> ApiClient::pending_tasks() const {
    return parse_tasks(pending());
}

void ApiClient::report_result(std::int64_t task_id, ReportStatus status, std::string_view error_msg,
                              std::string_view note_url) const {
    _post("result", {{"token", token},
                     {"task_id", std::to_string(task_id)},
                     {"status", std::to_string(static_cast<int>(status))},
                     {"error_msg", common::utf8_cut(error_msg, 900)},
                     {"note_url", common::utf8_cut(note_url, 500)}});
}

std::optional<Json> ApiClient::fetch_config() const {
    // No value means the payload had no config or a null one; a refused request throws instead, so
    // the two cases stay distinct. An empty object is still returned as a value.
    return member(_check(_post("config", {{"token", token}})), "config");
}

std::int64_t ApiClient::bind_account(std::string_view account_name, std::string_view account_id,
                                     std::string_view avatar, std::string_view platform) const {
    Json data = _check(_post("bind_account", {{"token", token},
                                              {"account_name", std::string(account_name)},
                                              {"account_id", std::string(account_id)},
                                              {"avatar", std::string(avatar)},
                                              {"platform", std::string(platform)}}));
    auto id = member(data, "account_id");
    // An id of 0 or "" is treated like a missing one and gives 0, while a non-empty value that is
    // not a whole number throws with its JSON text in the message.
    if (!id || is_empty_value(*id)) {
        return 0;
    }
    auto number = common::as_whole_number(*id);
    if (!number) {
        throw ApiError("服务器返回的账号编号无效：" + id->dump(), ApiError::Kind::bad_reply);
    }
    return *number;
}

bool ApiClient::delete_account(std::int64_t account_id) const {
    try {
        // Only `code` is read: the payload of an accepted deletion is no one's business.
        _check_code(_post("delete_account",
                          {{"token", token}, {"account_id", std::to_string(account_id)}}));
        return true;
    } catch (const std::exception&) {
        // Refusal, transport failure and unreadable reply all end as false, so the caller cannot
        // tell whether the back-end received the request.
        return false;
    }
}

Json ApiClient::save_flow(std::string_view platform, std::string_view name,
                          std::string_view start_url, const Json& steps) const {
    return _check(_post("save_flow", {{"token", token},
                                      {"platform", std::string(platform)},
                                      {"name", std::string(name)},
                                      {"start_url", std::string(start_url)},
                                      {"steps", common::to_wire_json(steps)}}));
}

std::optional<Json> ApiClient::get_flow(std::string_view platform) const {
    return member(
        _check(_post("get_flow", {{"token", token}, {"platform", std::string(platform)}})), "flow");
}

bool ApiClient::download_image(std::string_view url, const std::filesystem::path& path) const {
    try {
        HttpRequest request;
        // This is a plain GET without the token, as the address may lead to a host other than the
        // back-end.
        request.url = complete_image_url(url, server_url);
        request.timeout = IMAGE_TIMEOUT;
        request.max_body = IMAGE_CAP;
        HttpResponse response = http_request(request);
        // The whole body is in memory before the file is opened, so a failed fetch leaves an
        // existing file at the path untouched.
        if (!response || response.status != 200) {
            return false;
        }
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(response.body.data(), static_cast<std::streamsize>(response.body.size()));
            // A failed open or write leaves the stream in a failed state, so this one test covers
            // them as well as the flush.
            if (!out.flush()) {
                return false;
            }
        }
        return !response.body.empty();
    } catch (const std::exception&) {
        return false;
    }
}

Json ApiClient::vision_pending() const {
    return _check(_post("vision_pending", {{"token", token}}));
}

MonitorDue ApiClient::monitor_pending() const {
    return parse_monitor_due(_check(_post("monitor_pending", {{"token", token}})));
}

MonitorDue parse_monitor_due(const Json& payload) {
    MonitorDue reply;
    const auto due = payload.find("due");
    if (due != payload.end() && !due->is_null()) {
        if (!due->is_array()) {
            throw ApiError(kBadReply, ApiError::Kind::bad_reply);
        }
        for (const auto& entry : *due) {
            if (!entry.is_object()) {
                continue;
            }
            const auto id = entry.find("id");
            // An entry with an absent or unreadable id is kept with id 0 rather than dropped, so
            // callers must expect 0 here.
            reply.due.push_back(Competitor{
                .id = id == entry.end() ? 0 : common::as_whole_number(*id).value_or(0),
                .name = common::text_or(entry, "name"),
                .url = common::text_or(entry, "url"),
            });
        }
    }
    const auto interval = payload.find("interval_hours");
    if (interval != payload.end() && !interval->is_null()) {
        // Text is taken as it is because dump would wrap it in quotes: both 12 and "12" come out
        // as 12.
        reply.interval_hours =
            interval->is_string() ? interval->get<std::string>() : interval->dump();
    }
    return reply;
}

void ApiClient::vision_report(std::int64_t task_id, ReportStatus status, std::string_view result,
                              std::string_view prompt, std::string_view error_msg) const {
    _post("vision_result", {{"token", token},
                            {"task_id", std::to_string(task_id)},
                            {"status", std::to_string(static_cast<int>(status))},
                            {"result", common::utf8_cut(result, 6000)},
                            {"prompt", common::utf8_cut(prompt, 2000)},
                            {"error_msg", common::utf8_cut(error_msg, 500)}});
}

}  // namespace pelivo::net
