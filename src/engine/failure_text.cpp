/*
 * Rethrows the captured exception and lets the first matching handler supply its text; the pointer
 * must not be null, as std::rethrow_exception requires.
 */
#include "engine/failure_text.h"

#include "automation/driver/errors.h"

namespace pelivo::engine {

std::string failure_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const automation::driver::DriverError& e) {
        return e.message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "未知错误";
    }
}

}  // namespace pelivo::engine
