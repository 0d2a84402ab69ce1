#pragma once

#include <httplib.h>

#include "sim/sim_context.h"

namespace pelivo::sim {

// The admin side of the simulated sites: logins (sessions, QR scans), the
// account the sites show, the publish page's scenario and what it received.
void add_site_admin_routes(httplib::Server& server, SimContext& context);

}  // namespace pelivo::sim
