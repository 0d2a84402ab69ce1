#pragma once

#include <filesystem>
#include <optional>
#include <string>

// Packaged or development build. A packaged build has the file
// `pelivo.packaged` beside its executable (the packaging step puts it there);
// any other run is a development build. One binary can so be exercised in
// both flavours: copy it next to a marker and it behaves as shipped.
namespace pelivo::common {

inline constexpr const char* PACKAGED_MARKER = "pelivo.packaged";

// Full path of the running executable.
std::filesystem::path executable_path();

bool is_packaged();

// The value of a PELIVO_* development variable; packaged builds ignore them all.
std::optional<std::string> dev_env(const char* name);

// Tests only: force the flavour for this process (nullopt: detect again).
void set_packaged_for_testing(std::optional<bool> packaged);

}  // namespace pelivo::common
