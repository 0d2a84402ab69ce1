#pragma once

#include <string_view>

// Page scripts of our own (src/automation/js/*.js), built into the program
// at build time, so that a run needs no script files beside it.
namespace pelivo::automation::js {

// The text of the script file `name` (e.g. "capture.js"). Throws
// std::invalid_argument for a name that was not built in.
std::string_view page_script(std::string_view name);

}  // namespace pelivo::automation::js
