#include "sim/connection_drop.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <charconv>
#include <filesystem>
#include <system_error>
#include <vector>
#endif

namespace pelivo::sim {

#ifndef _WIN32
namespace {

int port_of(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    return -1;
}

// The server side of the connection: bound to the server's port, talking to
// the client's. (An in-process client's own socket has the two reversed.)
bool is_connection(int fd, int local_port, int remote_port) {
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t local_size = sizeof local;
    socklen_t peer_size = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0)
        return false;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0)
        return false;
    return port_of(local) == local_port && port_of(peer) == remote_port;
}

std::vector<int> open_descriptors() {
    std::vector<int> fds;
    std::error_code error;
    // Linux lists them; elsewhere try every number up to a sane limit.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const std::string name = entry.path().filename().string();
        int fd = -1;
        if (std::from_chars(name.data(), name.data() + name.size(), fd).ec == std::errc()) {
            fds.push_back(fd);
        }
    }
    if (error || fds.empty()) {
        rlimit limit{};
        const rlim_t top = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536
                               ? limit.rlim_cur
                               : 65536;
        for (rlim_t fd = 0; fd < top; ++fd)
            fds.push_back(static_cast<int>(fd));
    }
    return fds;
}

}  // namespace

bool drop_connection(const httplib::Request& req) {
    if (req.local_port <= 0 || req.remote_port <= 0)
        return false;
    for (const int fd : open_descriptors()) {
        if (is_connection(fd, req.local_port, req.remote_port)) {
            // shutdown, not close: httplib still owns the descriptor and
            // closes it itself; its reply then fails to send and is dropped.
            return ::shutdown(fd, SHUT_RDWR) == 0;
        }
    }
    return false;
}
#else
bool drop_connection(const httplib::Request&) {
    return false;
}
#endif

}  // namespace pelivo::sim
