#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace pelivo::sim {

// The stand-in back-end: the agent API, the admin interface and download
// endpoints, all from in-memory state, served on its own threads.
//
// Thread safety: start/stop/destructor from one owning thread; port() and
// base_url() from any thread; the state is guarded inside.
class SimServer {
  public:
    SimServer();
    ~SimServer();  // stops
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    // Binds (port 0 picks a free one) and starts serving. Throws
    // std::runtime_error when the address cannot be bound and
    // std::logic_error when already running. State survives a stop and a
    // later start, so a test can take the server away and bring it back.
    void start(std::string host = "127.0.0.1", int port = 0);

    // Ends waiting faults and streams, closes the listener and joins the
    // serving threads. Harmless when not running.
    void stop();

    int port() const;              // 0 when not running
    std::string base_url() const;  // "http://127.0.0.1:PORT"

    // What POST /admin/codes does, for the command line's --code.
    std::string create_code(const std::string& code, const std::string& nickname,
                            std::chrono::seconds lifetime);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace pelivo::sim
