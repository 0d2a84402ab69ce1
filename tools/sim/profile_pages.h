#pragma once

#include <httplib.h>

#include "sim/sim_context.h"

namespace pelivo::sim {

// Users' profile pages on the main site and the site's posted-notes listing:
//   GET /user/profile/{id}             (www host) the page, as its scenario says
//   GET /login                         (www host) the main site's login page
//   GET /api/sns/web/v1/user_posted    (www host) ?num=&user_id=; needs a web_session cookie
// and their admin interface:
//   PUT /admin/profiles/{id}           {"scenario"?, "nickname"?, "feed_delay_ms"?, "notes"?}
//   GET /admin/profiles/{id}           one profile: notes with their links, visits
//   GET /admin/profiles                {"profiles": {id: ...}, "posted_requests": [...]}
//   DELETE /admin/profiles             forgets every profile and request

// Serves the main-site requests above; false for any other request, which
// the main site's own routes then answer.
bool serve_profile_site(SimContext& context, const httplib::Request& req, httplib::Response& res);

void add_profile_admin_routes(httplib::Server& server, SimContext& context);

}  // namespace pelivo::sim
