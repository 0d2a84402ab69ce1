#pragma once

#include "sim/json.h"
#include "sim/sim_context.h"

namespace pelivo::sim {

// Answers one agent API request, given its decoded form fields, with the
// reply envelope {"code", "msg", "data"}. The caller holds the state lock.
// Bad input is answered with a refusal envelope, never an exception.
Json answer_agent_request(SimState& state, const Json& fields, Clock::time_point now);

// What vision_pending and monitor_pending return until the admin sets them.
Json default_vision_pending();
Json default_monitor_pending();

}  // namespace pelivo::sim
