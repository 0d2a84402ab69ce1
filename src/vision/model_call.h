#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "net/http.h"

// The call to the Qwen-VL model through the service's OpenAI-compatible
// chat-completions interface.
namespace pelivo::vision {

inline constexpr std::chrono::seconds MODEL_TIMEOUT{90};
// A longer answer is no analysis of a few images; it is refused unread.
inline constexpr std::size_t MODEL_REPLY_CAP = 16 * net::MiB;

struct ModelResult {
    bool ok = false;
    std::string text;   // the model's answer, when ok
    std::string error;  // for the operator, when not ok; never holds the key
};

// The chat-completions address for a base address: trailing "/" removed;
// every "/api/v1" turned into "/compatible-mode/v1", or, when there is none
// and no "/compatible-mode" either, "/compatible-mode/v1" appended; then
// "/chat/completions".
std::string _vision_endpoint(std::string_view api_base);

// The request body: model, messages (one user message: an image part per
// file in the given order as a Base64 data address, then the instruction),
// temperature 0.5 and max_tokens 1600, keys in that order. Throws
// pelivo::Error naming the file when one cannot be read.
Json _vision_request_body(std::string_view model, const std::vector<std::filesystem::path>& images,
                          std::string_view instruction);

// Sends the images and the instruction to the model and returns its answer
// or the failure text. An empty key fails at once without a request.
// Blocking (up to 90 s of silence from the service): run it on a helper
// thread. Throws only when an image file cannot be read.
ModelResult _call_qwen_vl(std::string_view api_base, std::string_view api_key,
                          std::string_view model, const std::vector<std::filesystem::path>& images,
                          std::string_view instruction);

// `text` with every occurrence of `secret` written as "***" (texts that leave
// the program must not carry the model key). Secrets of fewer than 4
// characters are left alone, as the log does.
std::string redact(std::string text, std::string_view secret);

}  // namespace pelivo::vision
