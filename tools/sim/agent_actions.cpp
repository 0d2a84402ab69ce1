/*
 * Plays the back-end's side of the agent API on an in-memory SimState. answer_agent_request looks
 * the action up in a table, checks the device token and hands a Call to the matching do_ function,
 * which reads the form fields, changes the state and returns an envelope built by ok or refusal. A
 * device first exchanges a code for a token through connect; the other actions need that token.
 * Replies set by the admin take the place of the built-in answers. Nothing here locks, so the
 * caller must hold the state lock throughout.
 */
#include "sim/agent_actions.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pelivo::sim {
namespace {

const char* const MSG_BAD_CODE = "连接码无效或已过期";
const char* const MSG_BAD_TOKEN = "设备令牌无效，请重新连接";
const char* const MSG_UNKNOWN_ACTION = "未知操作";
const char* const MSG_NO_ACCOUNT = "账号不存在";
const char* const MSG_BAD_STEPS = "steps 格式错误";
const char* const MSG_BAD_NOTES = "notes 格式错误";

// "data" is present even when there is nothing to say, as an empty object; refusals carry no
// "data" at all.
Json ok(Json data = Json::object()) {
    return Json{{"code", 200}, {"msg", "ok"}, {"data", std::move(data)}};
}

Json refusal(int code, std::string msg) {
    return Json{{"code", code}, {"msg", std::move(msg)}};
}

Json missing(const char* name) {
    return refusal(400, std::string("缺少参数 ") + name);
}

// A field that is there but isn't text counts as absent, so the callers need no type checks of
// their own.
std::optional<std::string> field(const Json& fields, const char* name) {
    const auto it = fields.find(name);
    if (it == fields.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

std::string field_or(const Json& fields, const char* name, std::string fallback = {}) {
    return field(fields, name).value_or(std::move(fallback));
}

// The agent treats an absent or empty platform as the default one.
std::string platform_of(const Json& fields) {
    std::string platform = field_or(fields, "platform");
    return platform.empty() ? "xhs" : platform;
}

// The parameter is unsigned char because std::isspace is undefined for negative values, which
// bytes of UTF-8 text can be where char is signed.
std::string trimmed(std::string_view text) {
    const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

// The whole text must be a number once outer spaces are gone: " 12 " gives 12, while "12a" stops
// at the 'a' and gives nothing. Empty text, a leading '+' and values beyond 64 bits give nothing
// too.
std::optional<std::int64_t> whole_number(std::string_view text) {
    const std::string clean = trimmed(text);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(clean.data(), clean.data() + clean.size(), value);
    if (clean.empty() || error != std::errc() || end != clean.data() + clean.size()) {
        return std::nullopt;
    }
    return value;
}

// Task ids come as numbers or text from the admin and always as text from
// the agent; both sides are compared in their text form.
std::string id_text(const Json& id) {
    // A number 7 is dumped as 7 and so equals the agent's "7". Text must not be dumped, as that
    // would add quotes and break the match.
    return id.is_string() ? id.get<std::string>() : dump_json(id);
}

// Removes every task with the id, not just the first, and keeps the rest in order. Entries that
// are not objects or have no task_id stay. The array check matters for vision tasks, whose shape
// the admin chooses freely.
void remove_tasks_with_id(Json& tasks, const std::string& id) {
    if (!tasks.is_array())
        return;
    Json kept = Json::array();
    for (auto& task : tasks) {
        if (!(task.is_object() && task.contains("task_id") && id_text(task["task_id"]) == id)) {
            kept.push_back(std::move(task));
        }
    }
    tasks = std::move(kept);
}

// The fields worth keeping in a record: everything but the envelope's own.
Json record_of(const Json& fields) {
    Json record = Json::object();
    for (const auto& [name, value] : fields.items()) {
        if (name != "action" && name != "token")
            record[name] = value;
    }
    return record;
}

// The pointer leads into the state's own map, so it holds only while that entry is left in place.
// Null means the admin has set nothing.
const Json* reply_of(const SimState& state, const char* action) {
    const auto it = state.replies.find(action);
    return it == state.replies.end() ? nullptr : &it->second;
}

// Borrows the state and fields for the length of one request; it must not be kept after the
// handler returns.
struct Call {
    SimState& state;
    const Json& fields;
    Clock::time_point now;
};

// Trades a one-time code for a device token. The code is upper-cased before the lookup, so a typed
// "ab12" finds "AB12".
Json do_connect(Call& c) {
    std::string code = field_or(c.fields, "code");
    std::transform(code.begin(), code.end(), code.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    const auto it = c.state.codes.find(code);
    // Unknown, used and expired codes all get the same message. A code is already expired at the
    // exact moment of expires_at.
    if (code.empty() || it == c.state.codes.end() || it->second.used ||
        c.now >= it->second.expires_at) {
        return refusal(400, MSG_BAD_CODE);
    }
    // Marked within the same call that issues the token, so a second connect with this code is
    // refused.
    it->second.used = true;
    const std::string token = c.state.random_hex(32);
    c.state.tokens[token] = DeviceToken{it->second.nickname, field_or(c.fields, "device_name")};
    return ok(Json{{"token", token}, {"nickname", it->second.nickname}});
}

Json do_ping(Call&) {
    return ok();
}

// Handing tasks out does not remove them: the agent sees the same ones on each poll until
// do_result gets a final status.
Json do_pending(Call& c) {
    return ok(Json{{"tasks", c.state.tasks}});
}

Json do_result(Call& c) {
    const auto task_id = field(c.fields, "task_id");
    if (!task_id)
        return missing("task_id");
    // Recorded before the status is looked at, so progress reports and results for unknown tasks
    // are kept for the tests as well.
    c.state.results.push_back(record_of(c.fields));
    // Only a final status (2 success, 3 failure) takes the task off the queue.
    const std::string status = trimmed(field_or(c.fields, "status"));
    if (status == "2" || status == "3")
        remove_tasks_with_id(c.state.tasks, *task_id);
    return ok();
}

Json do_config(Call& c) {
    const Json* config = reply_of(c.state, "config");
    return config ? ok(Json{{"config", *config}}) : ok();
}

// An account is identified by platform and account_id together. Binding it again keeps its id but
// overwrites name and avatar, with empty text if they were not sent. The "account_id" in the reply
// is the sim's own number, not the one the agent sent.
Json do_bind_account(Call& c) {
    const std::string account_id = field_or(c.fields, "account_id");
    if (account_id.empty())
        return missing("account_id");
    const std::string platform = platform_of(c.fields);
    for (auto& account : c.state.accounts) {
        if (account["platform"] == platform && account["account_id"] == account_id) {
            account["account_name"] = field_or(c.fields, "account_name");
            account["avatar"] = field_or(c.fields, "avatar");
            return ok(Json{{"account_id", account["id"]}});
        }
    }
    const std::int64_t id = c.state.next_account_id++;
    c.state.accounts.push_back(Json{{"id", id},
                                    {"platform", platform},
                                    {"account_id", account_id},
                                    {"account_name", field_or(c.fields, "account_name")},
                                    {"avatar", field_or(c.fields, "avatar")}});
    return ok(Json{{"account_id", id}});
}

// Here "account_id" is the number do_bind_account returned, not the platform's id. Text that is no
// whole number matches no account and ends in the same 404.
Json do_delete_account(Call& c) {
    const auto id = whole_number(field_or(c.fields, "account_id"));
    Json& accounts = c.state.accounts;
    const auto it = std::find_if(accounts.begin(), accounts.end(), [&](const Json& account) {
        return id && account.contains("id") && account["id"] == *id;
    });
    if (it == accounts.end())
        return refusal(404, MSG_NO_ACCOUNT);
    accounts.erase(it);
    return ok();
}

Json do_save_flow(Call& c) {
    // With exceptions turned off, bad JSON comes back as a discarded value. A missing field is
    // parsed as empty text and so is refused the same way.
    Json steps = Json::parse(field_or(c.fields, "steps"), nullptr, false);
    if (steps.is_discarded() || !steps.is_array())
        return refusal(400, MSG_BAD_STEPS);
    const std::string platform = platform_of(c.fields);
    Json& flows = c.state.flows;
    // Saving again replaces the platform's flow but keeps its id, as a row update would.
    const Json id = flows.contains(platform) ? flows[platform]["id"] : Json(c.state.next_flow_id++);
    flows[platform] = Json{{"id", id},
                           {"name", field_or(c.fields, "name")},
                           {"start_url", field_or(c.fields, "start_url")},
                           {"steps", std::move(steps)}};
    return ok(Json{{"id", id}});
}

Json do_get_flow(Call& c) {
    // The admin's flow wins over the saved ones, whatever platform was asked for.
    if (const Json* flow = reply_of(c.state, "get_flow"))
        return ok(Json{{"flow", *flow}});
    const auto it = c.state.flows.find(platform_of(c.fields));
    // With no flow saved for the platform, the answer is a success whose data lacks "flow", not a
    // refusal.
    if (it == c.state.flows.end())
        return ok();
    return ok(Json{{"flow", {{"steps", (*it)["steps"]}, {"start_url", (*it)["start_url"]}}}});
}

Json do_vision_pending(Call& c) {
    const Json* reply = reply_of(c.state, "vision_pending");
    return ok(reply ? *reply : default_vision_pending());
}

Json do_vision_result(Call& c) {
    const auto task_id = field(c.fields, "task_id");
    if (!task_id)
        return missing("task_id");
    c.state.vision_results.push_back(record_of(c.fields));
    // Finished tasks are taken out of the reply the admin set, so the next vision_pending no
    // longer offers them. The default reply has no tasks, so without a set one there is nothing to
    // remove.
    const auto reply = c.state.replies.find("vision_pending");
    if (reply != c.state.replies.end() && reply->second.contains("tasks")) {
        remove_tasks_with_id(reply->second["tasks"], *task_id);
    }
    return ok();
}

Json do_report(Call& c) {
    // The notes arrive as JSON inside a text field. Any valid JSON is accepted, not just a list; a
    // missing field is refused.
    Json notes = Json::parse(field_or(c.fields, "notes"), nullptr, false);
    if (notes.is_discarded())
        return refusal(400, MSG_BAD_NOTES);
    Json record = record_of(c.fields);
    // Replaces the text copied by record_of, so tests read the notes as structured JSON.
    record["notes"] = std::move(notes);
    c.state.reports.push_back(std::move(record));
    return ok();
}

Json do_monitor_pending(Call& c) {
    const Json* reply = reply_of(c.state, "monitor_pending");
    return ok(reply ? *reply : default_monitor_pending());
}

// Without a set version the data is left empty, with no "latest" key.
Json do_version(Call& c) {
    const Json* latest = reply_of(c.state, "version");
    return latest ? ok(Json{{"latest", *latest}}) : ok();
}

using Handler = Json (*)(Call&);

// Built once, on first use. The keys are the action names as sent by the agent, so a new action
// needs its entry here to be reachable.
const std::map<std::string, Handler, std::less<>>& handlers() {
    static const std::map<std::string, Handler, std::less<>> table{
        {"connect", do_connect},
        {"ping", do_ping},
        {"pending", do_pending},
        {"result", do_result},
        {"config", do_config},
        {"bind_account", do_bind_account},
        {"delete_account", do_delete_account},
        {"save_flow", do_save_flow},
        {"get_flow", do_get_flow},
        {"vision_pending", do_vision_pending},
        {"vision_result", do_vision_result},
        {"report", do_report},
        {"monitor_pending", do_monitor_pending},
        {"version", do_version},
    };
    return table;
}

}  // namespace

Json default_vision_pending() {
    return Json{{"tasks", Json::array()}, {"vision_config", Json::object()}};
}

Json default_monitor_pending() {
    return Json{{"due", Json::array()}, {"interval_hours", 6}};
}

Json answer_agent_request(SimState& state, const Json& fields, Clock::time_point now) {
    // A missing action is looked up as "", which is not in the table. The action is checked before
    // the token, so an unknown one gets 400 even from a device without a valid token.
    const auto handler = handlers().find(field_or(fields, "action"));
    if (handler == handlers().end())
        return refusal(400, MSG_UNKNOWN_ACTION);
    // connect is exempt because it is the call that gives a device its token.
    if (handler->first != "connect" && state.tokens.count(field_or(fields, "token")) == 0) {
        return refusal(401, MSG_BAD_TOKEN);
    }
    Call call{state, fields, now};
    return handler->second(call);
}

}  // namespace pelivo::sim
