#pragma once

#include <string>

#include <httplib.h>

#include "sim/sim_context.h"

namespace pelivo::sim {

// What the Douyin and Channels publish forms send, and what the admin reads
// back of it:
//   POST /__sim/pages/upload?name=&type=  (on their hosts) the file's bytes → {"id"}
//   POST /__sim/pages/publish             (on their hosts) {"title", "body", "tags", "images":
//   [ids]} GET /admin/pages/{douyin|channels}    {"uploads", "publishes"} DELETE
//   /admin/pages/{douyin|channels} forgets them
// The pages themselves are served by the site routes.
void add_upload_page_routes(httplib::Server& server, SimContext& context);

// The page endpoints above; the site routes let these through to httplib's
// routing so that their bodies are read.
bool is_upload_page_endpoint(const std::string& path);

}  // namespace pelivo::sim
