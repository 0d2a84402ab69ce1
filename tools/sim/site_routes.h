#pragma once

#include <string>

#include <httplib.h>

#include "sim/sim_context.h"

namespace pelivo::sim {

// The simulated platform sites, served on the sim's own port and told apart
// by the Host header: creator.sim.localhost (the creator portal: login,
// home, image publishing, note manager), www.sim.localhost (the main site),
// douyin.sim.localhost and channels.sim.localhost (their login and upload
// pages). Every other host, 127.0.0.1 and localhost among them, gets the
// agent API, the admin interface and the downloads as before; the agent API
// answers on the site hosts too.
void add_site_routes(httplib::Server& server, SimContext& context);

// The request's cookies carry a live login to `site` (lock held).
bool has_site_login(const SiteState& sites, const httplib::Request& req, Site site);

// Lower-case hex SHA-256 of `bytes`.
std::string sha256_hex(const std::string& bytes);

}  // namespace pelivo::sim
