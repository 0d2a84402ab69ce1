/*
 * Turns an admin's JSON description into a Fault, and picks the fault that applies to a request.
 * Parsing reads only the keys that the chosen kind uses, so keys meant for other kinds pass
 * unchecked but stay visible in `given`. Picking changes the caller's vector, and nothing here
 * takes a lock, so the caller has to keep other threads off that vector meanwhile.
 */
#include "sim/faults.h"

#include <cmath>
#include <map>

#include "sim/http_util.h"

namespace pelivo::sim {
namespace {

const std::map<std::string, FaultKind, std::less<>>& kinds() {
    // The error text in parse_fault repeats these spellings; change both together.
    static const std::map<std::string, FaultKind, std::less<>> table{
        {"delay", FaultKind::Delay},      {"refuse", FaultKind::Refuse},
        {"non_json", FaultKind::NonJson}, {"http_status", FaultKind::HttpStatus},
        {"drop", FaultKind::Drop},        {"stall", FaultKind::Stall},
    };
    return table;
}

std::string text_key(const Json& given, const char* key, std::string fallback) {
    // Has to come first: operator[] on a const object must not be given an absent key. A key
    // present with null is not absent and is refused below.
    if (!given.contains(key))
        return fallback;
    if (!given[key].is_string())
        throw BadRequest(std::string("fault: \"") + key + "\" must be text");
    return given[key].get<std::string>();
}

long long integer_key(const Json& given, const char* key, long long fallback, long long low,
                      long long high) {
    if (!given.contains(key))
        return fallback;
    const Json& value = given[key];
    // The type test comes before the conversions. A value written as 5.0 is a float in JSON terms
    // and is refused.
    if (!value.is_number_integer() || value.get<long long>() < low ||
        value.get<long long>() > high) {
        throw BadRequest(std::string("fault: \"") + key + "\" must be a whole number from " +
                         std::to_string(low) + " to " + std::to_string(high));
    }
    return value.get<long long>();
}

double seconds_key(const Json& given, double fallback) {
    if (!given.contains("seconds"))
        return fallback;
    const Json& value = given["seconds"];
    // A day is far beyond any client time-out worth testing.
    if (!value.is_number() || !std::isfinite(value.get<double>()) || value.get<double>() < 0 ||
        value.get<double>() > 86400) {
        throw BadRequest("fault: \"seconds\" must be a number from 0 to 86400");
    }
    return value.get<double>();
}

}  // namespace

Fault parse_fault(const Json& given) {
    if (!given.is_object())
        throw BadRequest("fault: expected a JSON object");
    Fault fault;
    fault.given = given;
    fault.action = text_key(given, "action", "");
    if (fault.action.empty())
        throw BadRequest("fault: \"action\" is required (an action or \"*\")");

    const std::string kind = text_key(given, "kind", "");
    const auto found = kinds().find(kind);
    if (found == kinds().end()) {
        throw BadRequest("fault: unknown \"kind\" \"" + kind +
                         "\" (delay, refuse, non_json, http_status, drop, stall)");
    }
    fault.kind = found->second;
    // Without "count", `remaining` stays empty and the fault lasts. Zero is refused because
    // take_fault decrements before it compares: 0 would become -1 and never be removed.
    if (given.contains("count"))
        fault.remaining = integer_key(given, "count", 1, 1, 1'000'000'000);

    switch (fault.kind) {
        case FaultKind::Delay:
            fault.seconds = seconds_key(given, 1);
            break;
        case FaultKind::Stall:
            // Long enough to outlast any client time-out; stop() still ends it.
            fault.seconds = seconds_key(given, 600);
            break;
        case FaultKind::Refuse:
            fault.code = static_cast<int>(integer_key(given, "code", 500, -1'000'000, 1'000'000));
            fault.msg = text_key(given, "msg", "服务器繁忙，请稍后再试");
            break;
        case FaultKind::HttpStatus:
            fault.status = static_cast<int>(integer_key(given, "status", 500, 200, 599));
            fault.body = text_key(given, "body", R"({"code":500,"msg":"服务器内部错误"})");
            fault.content_type = text_key(given, "content_type", "");
            break;
        case FaultKind::NonJson:
        case FaultKind::Drop:
            break;
    }
    return fault;
}

std::optional<Fault> take_fault(std::vector<Fault>& faults, std::string_view action) {
    // List order decides: a "*" entry ahead of a named one wins, and only the entry picked loses a
    // count.
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (it->action != "*" && it->action != action)
            continue;
        // Copied before the erase, which invalidates `it`. With a count of 2, the first call
        // leaves 1 and the second removes the entry, yet both return a fault.
        Fault taken = *it;
        if (it->remaining && --*it->remaining == 0)
            faults.erase(it);
        return taken;
    }
    return std::nullopt;
}

}  // namespace pelivo::sim
