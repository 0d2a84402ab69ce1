#include "common/clock.h"

namespace pelivo::common {

const Clock& system_clock() {
    static const SystemClock clock;
    return clock;
}

}  // namespace pelivo::common
