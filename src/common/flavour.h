#pragma once

#include <filesystem>
#include <optional>
#include <string>

// Packaged or development build. A build made for shipping (configured with
// PELIVO_PACKAGED_BUILD, as the `windows` preset and every release packaging
// are) is packaged by construction, whatever lies beside it: a shipped
// program never falls back to the development flavour. A development build
// is packaged only when the file `pelivo.packaged` lies beside its
// executable, which is how tests exercise the packaged flavour: copy the
// binary next to a marker and it behaves as shipped.
namespace pelivo::common {

inline constexpr const char* PACKAGED_MARKER = "pelivo.packaged";

// Full path of the running executable.
std::filesystem::path executable_path();

bool is_packaged();

// The value of a PELIVO_* development variable; packaged builds ignore them all.
std::optional<std::string> dev_env(const char* name);

// Tests only: force the flavour for this process (nullopt: detect again).
// A build made for shipping stays packaged whatever is asked.
void set_packaged_for_testing(std::optional<bool> packaged);

}  // namespace pelivo::common
