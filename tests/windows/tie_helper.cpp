// Stands in for the program in the tie test: starts the fake driver through
// our driver layer in its `deaf` mode (it never reads its input, so nothing
// but the program's job can end it), says "ready", then waits to be killed.
#include <windows.h>

#include <iostream>

#include <boost/asio/io_context.hpp>

#include "automation/driver/driver_process.h"
#include "common/flavour.h"

using namespace pelivo;

int main() {
    boost::asio::io_context io;
    automation::driver::DriverProcess driver(
        io.get_executor(),
        automation::driver::DriverCommand{
            common::executable_path().parent_path() / "windows_fake_driver.exe", {"deaf"}});
    std::cout << "ready " << driver.pid() << std::endl;
    ::Sleep(INFINITE);
}
