#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/json.h"

namespace pelivo::sim {

enum class FaultKind {
    Delay,       // wait `seconds`, then answer normally
    Refuse,      // envelope {"code": code, "msg": msg}, HTTP 200
    NonJson,     // HTTP 200 with an HTML gateway page
    HttpStatus,  // HTTP `status` with `body` as given
    Drop,        // close the connection without a byte of reply
    Stall,       // headers and a few body bytes, then silence for `seconds`
};

// One injected misbehaviour of the agent API, set through /admin/faults.
struct Fault {
    std::string action;  // an action name, or "*" for every action
    FaultKind kind = FaultKind::Delay;
    std::optional<long long> remaining;  // requests it still applies to; none = until cleared
    double seconds = 0;
    int code = 500;
    std::string msg;
    int status = 500;
    std::string body;
    std::string content_type;
    Json given;  // as the admin gave it, for listing
};

// Reads a fault from its admin description; BadRequest naming the problem
// when a key is missing or of the wrong kind.
Fault parse_fault(const Json& given);

// The first fault that applies to `action`, counting it against its
// `count`; a fault that has used up its count is removed.
std::optional<Fault> take_fault(std::vector<Fault>& faults, std::string_view action);

}  // namespace pelivo::sim
