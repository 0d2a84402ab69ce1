#pragma once

#include <httplib.h>

#include "sim/sim_context.h"

namespace pelivo::sim {

// The vision model service: an OpenAI-compatible chat-completions endpoint
// at any path ending in /compatible-mode/{version}/chat/completions, on any
// host. It checks the bearer key and the request's shape, records every
// request and answers scripted replies. Admin: /admin/model.
void add_model_routes(httplib::Server& server, SimContext& context);

}  // namespace pelivo::sim
