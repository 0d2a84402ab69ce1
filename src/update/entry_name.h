#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelivo::update {

// The relative path, '/'-separated, under which a ZIP entry may be written
// inside the extraction folder.
//
// Cleaned away, so that nothing can land outside the folder: "\" read as "/",
// a drive prefix before an absolute path ("C:/x"), leading separators, and
// "." and ".." parts. Refused (nothing): names that Windows would read as
// something else than a plain file below the folder — drive-relative names
// ("C:x"), network paths ("\\server\share"), any other ":" (alternate data
// streams), reserved device names (CON, NUL, COM1, LPT1, … also with an
// extension), parts ending in a dot or a blank, control characters and the
// characters <>"|?*.
//
// An empty result means the name pointed at the folder itself ("/", "..").
std::optional<std::string> clean_entry_name(std::string_view raw);

}  // namespace pelivo::update
