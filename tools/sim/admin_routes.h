#pragma once

#include <httplib.h>

#include "sim/sim_context.h"

namespace pelivo::sim {

// The admin interface under /admin/ (JSON in, JSON out) through which tests
// and the demo set the back-end up and read back what the agent sent.
void add_admin_routes(httplib::Server& server, SimContext& context);

// A plain file name: no path separators, no "..".
bool is_plain_file_name(const std::string& name);

}  // namespace pelivo::sim
