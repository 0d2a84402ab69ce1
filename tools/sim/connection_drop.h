#pragma once

#include <httplib.h>

namespace pelivo::sim {

// Shuts down the connection that carried `req`, so the client sees the
// connection close without a single byte of reply. httplib does not hand
// its sockets to handlers, so the socket is found among the process's open
// descriptors by its two ports. False when it could not be found (or on a
// platform without that lookup); the caller then falls back to a reply that
// breaks off after its headers.
bool drop_connection(const httplib::Request& req);

}  // namespace pelivo::sim
