#include "sim/sim_server.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <httplib.h>

#include "sim/admin_routes.h"
#include "sim/agent_endpoint.h"
#include "sim/download_routes.h"
#include "sim/http_util.h"
#include "sim/image_host_routes.h"
#include "sim/model_routes.h"
#include "sim/profile_pages.h"
#include "sim/sim_context.h"
#include "sim/site_admin_routes.h"
#include "sim/site_routes.h"
#include "sim/upload_pages.h"

namespace pelivo::sim {
namespace {

constexpr std::size_t MAX_BODY_BYTES = std::size_t{64} << 20;

// Stalls, delays and endless streams each hold a thread for as long as they
// last; leave plenty for the requests around them.
constexpr std::size_t SERVING_THREADS = 32;

std::unique_ptr<httplib::Server> make_server(SimContext& context) {
    auto server = std::make_unique<httplib::Server>();
    server->new_task_queue = [] { return new httplib::ThreadPool(SERVING_THREADS); };
    server->set_payload_max_length(MAX_BODY_BYTES);
    server->set_socket_options([](socket_t sock) {
        // httplib's default adds SO_REUSEPORT, which lets a second sim share
        // the port without a word; a taken port must fail the start instead.
        int yes = 1;
#ifdef _WIN32
        setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
                   sizeof yes);
#else
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
    });
    // Short idle keep-alive so stop() does not wait long on idle clients.
    server->set_keep_alive_timeout(1);
    server->set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            send_json(res, Json{{"error", "internal error"}}, 500);
        });
    server->set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& req,
                                                                      httplib::Response& res) {
        // Keeps the status httplib chose (404, 413, ...) but says it in JSON.
        // Injected faults are left alone: an error page means exactly the
        // body it was given, empty or not.
        if (!res.body.empty() || res.has_header(FAULT_HEADER)) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        const std::string what = res.status == 413   ? "request body over 64 MiB"
                                 : res.status == 404 ? "no route for " + req.method + " " + req.path
                                                     : "cannot " + req.method + " " + req.path;
        send_json(res, Json{{"error", what}}, res.status);
        return httplib::Server::HandlerResponse::Handled;
    }));
    add_agent_routes(*server, context);
    add_admin_routes(*server, context);
    add_download_routes(*server, context);
    add_site_admin_routes(*server, context);
    add_site_routes(*server, context);
    add_upload_page_routes(*server, context);
    add_profile_admin_routes(*server, context);
    add_image_host_routes(*server, context);
    add_model_routes(*server, context);
    return server;
}

}  // namespace

struct SimServer::Impl {
    SimContext context;
    std::unique_ptr<httplib::Server> server;  // owned by the starting thread
    std::thread listener;
    std::string host;
    std::atomic<int> port{0};  // written by start/stop, read from anywhere
};

SimServer::SimServer() : impl_(std::make_unique<Impl>()) {}

SimServer::~SimServer() {
    stop();
}

void SimServer::start(std::string host, int port) {
    if (impl_->server)
        throw std::logic_error("the sim is already running");
    impl_->context.end_stop();
    auto server = make_server(impl_->context);
    const int bound =
        port == 0 ? server->bind_to_any_port(host) : (server->bind_to_port(host, port) ? port : -1);
    if (bound <= 0) {
        throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port));
    }
    impl_->host = std::move(host);
    impl_->server = std::move(server);
    impl_->listener = std::thread([server = impl_->server.get()] { server->listen_after_bind(); });
    // httplib's stop() does nothing until the loop has begun, so a stop()
    // right after start() would otherwise leave the listener running.
    while (!impl_->server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    impl_->port = bound;
}

void SimServer::stop() {
    if (!impl_->server)
        return;
    impl_->context.begin_stop();
    impl_->server->stop();
    if (impl_->listener.joinable())
        impl_->listener.join();
    impl_->server.reset();
    impl_->port = 0;
}

int SimServer::port() const {
    return impl_->port;
}

std::string SimServer::base_url() const {
    std::string host = impl_->host;
    if (host.empty() || host == "0.0.0.0")
        host = "127.0.0.1";
    if (host == "::")
        host = "::1";
    if (host.find(':') != std::string::npos)
        host = "[" + host + "]";
    return "http://" + host + ":" + std::to_string(impl_->port);
}

std::string SimServer::create_code(const std::string& code, const std::string& nickname,
                                   std::chrono::seconds lifetime) {
    auto guard = impl_->context.lock();
    return impl_->context.state().add_code(code, nickname, Clock::now() + lifetime);
}

}  // namespace pelivo::sim
