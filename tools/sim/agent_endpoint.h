#pragma once

#include <httplib.h>

#include "sim/sim_context.h"

namespace pelivo::sim {

// The agent API at /agent_api.php: logs each request, applies any injected
// fault, and answers from the in-memory state.
// Set on every reply that an injected fault made (to its kind), so a
// capture shows a staged failure for what it is.
inline constexpr const char* FAULT_HEADER = "X-Pelivo-Sim-Fault";

void add_agent_routes(httplib::Server& server, SimContext& context);

}  // namespace pelivo::sim
