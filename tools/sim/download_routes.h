#pragma once

#include <httplib.h>

#include "sim/sim_context.h"

namespace pelivo::sim {

// Things to download: stored files (/files/NAME), streams that misbehave in
// useful ways (/stream/...) and a redirect. Every GET is logged for
// /admin/downloads with the headers a hotlink check would look at.
void add_download_routes(httplib::Server& server, SimContext& context);

}  // namespace pelivo::sim
