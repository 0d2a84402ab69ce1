#pragma once

#include <string_view>

namespace pelivo::sim {

// A file of tools/sim/pages (e.g. "creator_publish.html"), built into the
// program; empty for a name that is not there.
std::string_view page_file(std::string_view name);

}  // namespace pelivo::sim
