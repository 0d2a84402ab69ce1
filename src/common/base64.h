#pragma once

#include <optional>
#include <string>
#include <string_view>

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks): images
// sent to a model, and the binary results of the browser driver.
namespace pelivo::common {

std::string base64_encode(std::string_view bytes);

// The bytes, or nullopt unless `text` is strict Base64: only the alphabet,
// a length that is a multiple of four, padding only at the end.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace pelivo::common
