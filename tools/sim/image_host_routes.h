#pragma once

#include <httplib.h>

#include "sim/sim_context.h"

namespace pelivo::sim {

// The platform's image host, img.sim.localhost: GET /img/{name} answers an
// image only to the requests its access rule lets through (403 otherwise),
// with the CORS answer a page of the site needs to read it. Admin:
// PUT/GET/DELETE /admin/images.
void add_image_host_routes(httplib::Server& server, SimContext& context);

}  // namespace pelivo::sim
