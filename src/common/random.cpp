#include "common/random.h"

#include <mutex>
#include <random>

namespace pelivo::common {
namespace {

// One engine for the process, behind a lock: draws are rare and cheap.
struct Source {
    std::mutex mutex;
    std::mt19937_64 engine{std::random_device{}()};
};

Source& source() {
    static Source s;
    return s;
}

}  // namespace

double random_uniform(double low, double high) {
    if (!(high > low)) {
        return low;
    }
    Source& s = source();
    std::lock_guard lock(s.mutex);
    return std::uniform_real_distribution<double>(low, high)(s.engine);
}

void seed_random_for_testing(std::uint64_t seed) {
    Source& s = source();
    std::lock_guard lock(s.mutex);
    s.engine.seed(seed);
}

}  // namespace pelivo::common
