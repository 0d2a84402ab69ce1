// Pelivo's entry point. The program takes no arguments.
#include <exception>
#include <iostream>

#include "app/startup.h"
#include "common/log.h"
#include "state/paths.h"

int main() {
    using namespace pelivo;
    try {
        app::_setup_logging();
    } catch (const std::exception& e) {
        // Without its log the program still runs; the records go to stderr.
        std::cerr << "cannot open agent.log: " << e.what() << '\n';
    }
    app::_setup_browsers_path();
    log::info(std::string("Pelivo ") + state::APP_VERSION + " 启动");
    return 0;
}
