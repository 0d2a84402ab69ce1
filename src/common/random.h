#pragma once

#include <cstdint>

// The program's ordinary random source: jitter for waits that should not
// look machine-made. Unseeded in the program; tests seed it to repeat a run.
namespace pelivo::common {

// A number drawn uniformly from [low, high]. Any thread.
double random_uniform(double low, double high);

// Tests only: restart the source from `seed`. Any thread.
void seed_random_for_testing(std::uint64_t seed);

}  // namespace pelivo::common
