#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

// Every pause of the program goes through here. Development builds stretch or
// shrink pauses by PELIVO_TIME_SCALE (e.g. 0.05) so tests of slow flows stay fast.
namespace pelivo::common {

// The factor applied to pauses: 1 in packaged builds and when unset or invalid.
double time_scale();

// Tests only: set the factor for this process (a value <= 0 reads the variable again).
void set_time_scale_for_testing(double scale);

// `seconds` after scaling.
std::chrono::milliseconds scaled(double seconds);

// Waits on the calling coroutine's executor; cancellable like any timer wait.
boost::asio::awaitable<void> pause(double seconds);

// Blocks the calling thread (threads that own no event loop).
void pause_blocking(double seconds);

}  // namespace pelivo::common
