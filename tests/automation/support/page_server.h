#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace pelivo::testing {

// A small web server on 127.0.0.1 (a free port) for the browser tests. It
// serves the pages a test gives it, and a few fixed routes:
//   /cookie/set    sets an HttpOnly cookie `sid=abc123`
//   /cookie/echo   answers with the Cookie header it received
//   /slow          answers after ten seconds (or when the server stops)
class PageServer {
  public:
    PageServer();
    ~PageServer();
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    // Serves `html` at `path` from now on.
    void page(const std::string& path, std::string html);

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string url(const std::string& path) const { return origin() + path; }

  private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;  // guards pages_ (test thread writes, server threads read)
    std::map<std::string, std::string> pages_;
    std::atomic<bool> stopping_{false};  // set by the test thread, read by /slow
};

}  // namespace pelivo::testing
