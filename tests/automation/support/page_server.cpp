/*
 * Registers the routes, binds a free port and runs the blocking accept loop on a thread of its
 * own. The constructor waits until the loop is up, so a test can use the address at once. Handlers
 * share the page map, under a mutex, and an atomic stop flag with the test thread.
 */
#include "support/page_server.h"

#include <chrono>

#include <httplib.h>

namespace pelivo::testing {

PageServer::PageServer() : server_(std::make_unique<httplib::Server>()) {
    server_->Get("/cookie/set", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Set-Cookie", "sid=abc123; Path=/; HttpOnly");
        res.set_content("<html><body>cookie set</body></html>", "text/html; charset=utf-8");
    });
    server_->Get("/cookie/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.get_header_value("Cookie"), "text/plain; charset=utf-8");
    });
    server_->Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
        for (int i = 0; i < 200 && !stopping_; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds{50});
        }
        res.set_content("<html><body>late</body></html>", "text/html; charset=utf-8");
    });
    // Registered last because httplib tries handlers in the order they were added: placed first,
    // this pattern would swallow the fixed routes.
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        auto it = pages_.find(req.path);
        if (it == pages_.end()) {
            res.status = 404;
            return;
        }
        res.set_content(it->second, "text/html; charset=utf-8");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
}

PageServer::~PageServer() {
    // Set before stop() and join(), so a handler waiting in /slow leaves at its next 50 ms check
    // instead of holding up the join.
    stopping_ = true;
    server_->stop();
    thread_.join();
}

void PageServer::page(const std::string& path, std::string html) {
    std::lock_guard lock(mutex_);
    pages_[path] = std::move(html);
}

}  // namespace pelivo::testing
