// pelivo-sim: serves the stand-in back-end until SIGINT or SIGTERM.
//
//   pelivo-sim [--host HOST] [--port PORT] [--code CODE] [--nickname NAME]
//
// The first line on stdout is "pelivo-sim listening on http://HOST:PORT";
// scripts wait for it to learn the port.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "sim/sim_server.h"

namespace {

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    std::optional<std::string> code;
    std::string nickname = "演示运营";
};

const char* const USAGE =
    "usage: pelivo-sim [--host HOST] [--port PORT] [--code CODE] [--nickname NAME]\n"
    "  --host HOST      address to listen on (default 127.0.0.1)\n"
    "  --port PORT      port to listen on; 0 picks a free one (default 0)\n"
    "  --code CODE      create this connection code at start (good for a day)\n"
    "  --nickname NAME  the operator name the code pairs with (default 演示运营)\n";

std::optional<int> parse_port(const std::string& text) {
    try {
        std::size_t used = 0;
        const int port = std::stoi(text, &used);
        if (used == text.size() && port >= 0 && port <= 65535)
            return port;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// nullopt after printing the reason when the command line is not usable.
std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view name = argv[i];
        if (name == "--help" || name == "-h") {
            std::cout << USAGE;
            std::exit(0);
        }
        if (i + 1 >= argc) {
            std::cerr << "pelivo-sim: " << name << " needs a value\n" << USAGE;
            return std::nullopt;
        }
        const std::string value = argv[++i];
        if (name == "--host") {
            options.host = value;
        } else if (name == "--port") {
            const auto port = parse_port(value);
            if (!port) {
                std::cerr << "pelivo-sim: not a port: " << value << "\n";
                return std::nullopt;
            }
            options.port = *port;
        } else if (name == "--code") {
            if (value.empty()) {
                std::cerr << "pelivo-sim: --code needs a non-empty code\n";
                return std::nullopt;
            }
            options.code = value;
        } else if (name == "--nickname") {
            options.nickname = value;
        } else {
            std::cerr << "pelivo-sim: unknown option " << name << "\n" << USAGE;
            return std::nullopt;
        }
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse_options(argc, argv);
    if (!options)
        return 2;
#ifndef _WIN32
    // A client that hangs up mid-reply must not take the sim down with it.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    try {
        boost::asio::io_context signals_loop;
        boost::asio::signal_set signals(signals_loop, SIGINT, SIGTERM);
        signals.async_wait([](const boost::system::error_code&, int) {});

        pelivo::sim::SimServer server;
        server.start(options->host, options->port);
        std::cout << "pelivo-sim listening on http://" << options->host << ":" << server.port()
                  << "\n";
        if (options->code) {
            // A demo code outlives the usual 15 minutes: the person at the
            // keyboard may take a while to reach the pairing window.
            const std::string code =
                server.create_code(*options->code, options->nickname, std::chrono::hours(24));
            std::cout << "connection code: " << code << "\n";
        }
        std::cout.flush();

        signals_loop.run();  // returns once a signal has arrived
        server.stop();
    } catch (const std::exception& e) {
        std::cerr << "pelivo-sim: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
