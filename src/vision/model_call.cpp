/*
 * Asks a vision model about a set of image files with one blocking HTTP POST and turns the outcome
 * into a ModelResult. _call_qwen_vl is the way in: the address and JSON body are built and sent,
 * and the reply is sorted into transport failure, non-200 status, unreadable body, empty answer or
 * answer text. Before the result leaves, redact strips the key from the error text. Calls share no
 * state, and an unreadable image file surfaces as an exception instead of a ModelResult.
 */
#include "vision/model_call.h"

#include <exception>

#include "common/atomic_file.h"
#include "common/base64.h"
#include "common/error.h"
#include "common/path_text.h"
#include "common/text.h"
#include "vision/texts.h"

namespace fs = std::filesystem;

namespace pelivo::vision {
namespace {

constexpr double TEMPERATURE = 0.5;
constexpr int MAX_TOKENS = 1600;
constexpr std::size_t ERROR_BODY_CHARS = 200;

ModelResult failure(std::string text) {
    return ModelResult{false, {}, std::move(text)};
}

// The bytes are read as unsigned char because with a signed plain char those above 0x7F, as in
// UTF-8 text, would be negative and fall under the 0x20 test.
bool has_control_character(std::string_view text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            return true;
        }
    }
    return false;
}

// "HTTP {status}: {message}": the service's own `error.message` when its
// body says one, else the body's first 200 characters.
std::string status_failure(long status, const std::string& body) {
    std::string message;
    // With exceptions off, a body that is not JSON gives a discarded value and falls through to
    // the raw excerpt. Status 401 with {"error":{"message":"bad key"}} gives "HTTP 401: bad key";
    // status 502 with the body "oops" gives "HTTP 502: oops".
    const Json reply = Json::parse(body, nullptr, false);
    if (!reply.is_discarded() && reply.is_object()) {
        auto error = reply.find("error");
        if (error != reply.end() && error->is_object()) {
            auto text = error->find("message");
            if (text != error->end() && text->is_string()) {
                message = text->get<std::string>();
            }
        }
    }
    if (message.empty()) {
        message = common::utf8_cut(body, ERROR_BODY_CHARS);
    }
    return "HTTP " + std::to_string(status) + ": " + message;
}

// The answer's text from a status-200 body: choices[0].message.content,
// trimmed; empty when any of them is absent. Throws pelivo::Error with what
// is wrong for a body of another shape.
std::string answer_text(const std::string& body) {
    Json reply;
    try {
        reply = Json::parse(body);
    } catch (const Json::parse_error& e) {
        throw Error(std::string("回复不是 JSON：") + e.what());
    }
    if (!reply.is_object()) {
        throw Error("回复不是 JSON 对象");
    }
    // A null member counts as absent, which leads to the empty answer and not to an error. The
    // pointer reaches into reply and is valid only while reply lives. On a non-object, find just
    // reports no match, so without the is_object checks a wrong shape would pass for an empty
    // answer.
    const auto present = [](const Json& object, const char* key) -> const Json* {
        auto it = object.find(key);
        return it == object.end() || it->is_null() ? nullptr : &*it;
    };
    const Json* choices = present(reply, "choices");
    if (!choices) {
        return {};
    }
    if (!choices->is_array()) {
        throw Error("choices 不是列表");
    }
    if (choices->empty()) {
        return {};
    }
    const Json& first = choices->front();
    if (!first.is_object()) {
        throw Error("choices[0] 不是对象");
    }
    const Json* message = present(first, "message");
    if (!message) {
        return {};
    }
    if (!message->is_object()) {
        throw Error("message 不是对象");
    }
    const Json* content = present(*message, "content");
    if (!content) {
        return {};
    }
    if (!content->is_string()) {
        throw Error("content 不是文本");
    }
    return common::trim(content->get_ref<const std::string&>());
}

ModelResult call(std::string_view api_base, std::string_view api_key, std::string_view model,
                 const std::vector<fs::path>& images, std::string_view instruction) {
    if (api_key.empty()) {
        return failure(texts::NO_API_KEY);
    }
    // A line break in the key would end the header early and start another.
    if (has_control_character(api_key)) {
        return failure(std::string(texts::REQUEST_FAILED) + "API Key 含有换行或控制字符");
    }

    net::HttpRequest request;
    request.method = "POST";
    request.url = _vision_endpoint(api_base);
    request.headers = {{"Authorization", "Bearer " + std::string(api_key)}};
    // Built outside any try block, so the Error for an unreadable image goes up to the caller. The
    // replace handler writes U+FFFD for invalid UTF-8, say in the instruction, where the default
    // handler would throw.
    request.body = _vision_request_body(model, images, instruction)
                       .dump(-1, ' ', false, Json::error_handler_t::replace);
    request.content_type = "application/json";
    request.timeout = MODEL_TIMEOUT;
    request.max_body = MODEL_REPLY_CAP;

    net::HttpResponse response = net::http_request(request);
    if (!response) {
        return failure(texts::REQUEST_FAILED + response.error);
    }
    // Other 2xx codes such as 204 count as failures too; the body is then searched for a
    // complaint, not for an answer.
    if (response.status != 200) {
        return failure(status_failure(response.status, response.body));
    }
    std::string text;
    try {
        text = answer_text(response.body);
    } catch (const std::exception& e) {
        return failure(texts::PARSE_FAILED + std::string(e.what()));
    }
    // The text is already trimmed, so an answer of nothing but white space ends here as well.
    if (text.empty()) {
        return failure(texts::EMPTY_ANSWER);
    }
    return ModelResult{true, std::move(text), {}};
}

}  // namespace

std::string _vision_endpoint(std::string_view api_base) {
    std::string url(common::strip_trailing(api_base, '/'));
    constexpr std::string_view OLD_PATH = "/api/v1";
    constexpr std::string_view NEW_PATH = "/compatible-mode/v1";
    if (url.find(OLD_PATH) != std::string::npos) {
        // "base/api/v1/" loses its slash and ends as "base/compatible-mode/v1/chat/completions".
        // The search resumes behind the 19 characters just inserted, so they are not scanned
        // again.
        for (auto at = url.find(OLD_PATH); at != std::string::npos;
             at = url.find(OLD_PATH, at + NEW_PATH.size())) {
            url.replace(at, OLD_PATH.size(), NEW_PATH);
        }
    } else if (url.find("/compatible-mode") == std::string::npos) {
        // "base" alone gets the path appended, while "base/compatible-mode/v1" takes neither
        // branch and stays as it is.
        url += NEW_PATH;
    }
    return url + "/chat/completions";
}

Json _vision_request_body(std::string_view model, const std::vector<fs::path>& images,
                          std::string_view instruction) {
    Json content = Json::array();
    for (const auto& image : images) {
        std::string bytes;
        try {
            bytes = common::read_file(image);
        } catch (const std::exception& e) {
            throw Error("无法读取图片文件 " + common::path_to_utf8(image.filename()) + "：" +
                        e.what());
        }
        // The file's own extension names the type ("jpg" for the JPEG files).
        std::string ext = common::path_to_utf8(image.extension());
        // extension() keeps the dot, so ".png" is cut to "png"; a file name without an extension
        // is sent as "jpg".
        ext = ext.empty() ? "jpg" : ext.substr(1);
        Json url = Json::object();
        url["url"] = "data:image/" + ext + ";base64," + common::base64_encode(bytes);
        Json part = Json::object();
        part["type"] = "image_url";
        part["image_url"] = std::move(url);
        content.push_back(std::move(part));
    }
    Json text = Json::object();
    text["type"] = "text";
    text["text"] = std::string(instruction);
    content.push_back(std::move(text));

    Json message = Json::object();
    message["role"] = "user";
    message["content"] = std::move(content);

    Json body = Json::object();
    body["model"] = model.empty() ? std::string(texts::DEFAULT_MODEL) : std::string(model);
    body["messages"] = Json::array({std::move(message)});
    body["temperature"] = TEMPERATURE;
    body["max_tokens"] = MAX_TOKENS;
    return body;
}

ModelResult _call_qwen_vl(std::string_view api_base, std::string_view api_key,
                          std::string_view model, const std::vector<fs::path>& images,
                          std::string_view instruction) {
    ModelResult result = call(api_base, api_key, model, images, instruction);
    // The service may quote the key back in its complaint; the texts go to
    // the back-end and the log.
    result.error = redact(std::move(result.error), api_key);
    return result;
}

std::string redact(std::string text, std::string_view secret) {
    if (secret.size() < 4) {
        return text;
    }
    // The search goes on right behind the three stars, not secret.size() further: the replacement
    // has shortened the text, and a second occurrence directly after the first now starts at at +
    // 3.
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
        text.replace(at, secret.size(), "***");
    }
    return text;
}

}  // namespace pelivo::vision
