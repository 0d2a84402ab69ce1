/*
 * Prints and flushes each line at once, before the string is moved into lines_.
 */
#include "automation/publisher/step_log.h"

#include <iostream>

namespace pelivo::automation::publisher {

void StepLog::operator()(std::string message) {
    std::cout << "[publish] " << message << std::endl;
    lines_.push_back(std::move(message));
}

}  // namespace pelivo::automation::publisher
