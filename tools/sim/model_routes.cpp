/*
 * Plays a chat-completions service whose answers are scripted through admin routes. A completion
 * request is checked for its key, summarised into a record and paired with the front entry of a
 * reply queue; the record joins the request log whether the request was accepted or refused. The
 * queue, the log and the expected key live in the context's vision state and are used only under
 * context.lock(), while the answer itself is sent after the lock is released. Scripted replies are
 * validated when they are queued, so the sending code reads their fields without checking them
 * again.
 */
#include "sim/model_routes.h"

#include <openssl/evp.h>

#include <cctype>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sim/http_util.h"
#include "sim/site_routes.h"

namespace pelivo::sim {
namespace {

using httplib::DataSink;
using httplib::Request;
using httplib::Response;

// Inclusive upper bound for a reply's "bytes": 1 << 31 is 2147483648. Such a reply is streamed
// from a small buffer, so its size is not a memory cost.
constexpr std::uint64_t MAX_REPLY_BYTES = std::uint64_t{1} << 31;
// The refusal text in checked_reply spells out 3600 by hand, so the two must change together.
constexpr double MAX_DELAY_SECONDS = 3600;

// What the service answers when the queue is empty: an analysis in the
// instruction's five points, with its English prompt on a line of its own.
constexpr const char* DEFAULT_ANSWER =
    "1. 画面风格总结：清新自然的生活方式摄影，柔和的自然光。\n"
    "2. 配色方案：米白、浅木色，点缀绿植的绿色。\n"
    "3. 构图规律：三分法构图，主体略偏左，留白充足。\n"
    "4. 反向英文绘画提示词(prompt)：\n"
    "Prompt: A cozy reading corner with warm sunlight, a wooden armchair and green plants, "
    "soft natural light, lifestyle photography\n"
    "5. 金句：慢下来，生活才有味道。";

Json error_body(const std::string& message, const char* type, const char* code) {
    return Json{{"error", {{"message", message}, {"type", type}, {"code", code}}}};
}

// Only the model and the text vary. Json::array keeps "choices" a list although it holds a single
// entry.
Json completion(const std::string& model, const std::string& text) {
    return Json{
        {"id", "chatcmpl-sim"},
        {"object", "chat.completion"},
        {"model", model},
        {"choices", Json::array({Json{{"index", 0},
                                      {"message", {{"role", "assistant"}, {"content", text}}},
                                      {"finish_reason", "stop"}}})},
        {"usage", {{"prompt_tokens", 1200}, {"completion_tokens", 300}}}};
}

// Decodes padded Base64 and gives nullopt for anything else. "QUI=" has one padding character: the
// decoder reports 3 bytes, one is cut off, and "AB" is left.
std::optional<std::string> strict_base64(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    // Only the last two characters can count as padding. "A===" gets a padding of 2, so its second
    // character is still checked below and fails as a stray "=".
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=')
        padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    // EVP_DecodeBlock skips white space at both ends by itself, so the alphabet is checked here
    // first to keep the decoding strict.
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        const char c = text[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/')
            return std::nullopt;
    }
    // Every 4 characters decode to 3 bytes, padding included, so this is exactly the room
    // EVP_DecodeBlock writes into.
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0)
        return std::nullopt;
    // EVP_DecodeBlock counts padding as zero bytes in its result; without this cut the size and
    // digest of an image would be wrong.
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

// One content part as recorded: images by their type, size and digest.
// Throws BadRequest naming what is wrong with it.
Json part_summary(const Json& part) {
    // The order of the tests matters here and below: operator[] on a const Json must not be given
    // a missing key, so contains() comes first.
    if (!part.is_object() || !part.contains("type") || !part["type"].is_string())
        throw BadRequest("a content part needs a \"type\"");
    const std::string type = part["type"];
    if (type == "text") {
        if (!part.contains("text") || !part["text"].is_string())
            throw BadRequest("a text part needs \"text\"");
        return Json{
            {"type", "text"}, {"text", part["text"]}, {"keys", Json::array({"type", "text"})}};
    }
    if (type != "image_url")
        throw BadRequest("unknown content part type \"" + type + "\"");
    if (!part.contains("image_url") || !part["image_url"].is_object() ||
        !part["image_url"].contains("url") || !part["image_url"]["url"].is_string())
        throw BadRequest("an image_url part needs image_url.url");
    const std::string url = part["image_url"]["url"];
    // Lists the keys the part really arrived with, so extra fields beside "image_url" show up in
    // the record.
    Json keys = Json::array();
    for (const auto& item : part.items())
        keys.push_back(item.key());
    // rfind with position 0 is a prefix test. Any other address is recorded as it stands and is
    // not fetched.
    if (url.rfind("data:", 0) != 0)
        return Json{{"type", "image_url"}, {"url", url}, {"keys", keys}};
    const auto comma = url.find(',');
    // The 5 is the length of "data:". In "data:image/png;base64,QUI=" the comma is at 21, so 16
    // characters are taken: "image/png;base64". Without a comma the header is empty, and the check
    // below refuses it.
    const std::string header = url.substr(5, comma == std::string::npos ? 0 : comma - 5);
    const std::string marker = ";base64";
    // The length test must come before compare: for a header shorter than the marker the
    // subtraction would wrap around and compare would throw std::out_of_range.
    if (comma == std::string::npos || header.size() < marker.size() ||
        header.compare(header.size() - marker.size(), marker.size(), marker) != 0)
        throw BadRequest("an image data address must be Base64");
    const auto bytes = strict_base64(std::string_view(url).substr(comma + 1));
    if (!bytes)
        throw BadRequest("an image data address holds no valid Base64");
    // The image bytes are dropped after hashing, which keeps the log small. The media type is the
    // header without its marker, "image/png" in the example above.
    return Json{{"type", "image_url"},
                {"media_type", header.substr(0, header.size() - marker.size())},
                {"size", bytes->size()},
                {"sha256", sha256_hex(*bytes)},
                {"keys", keys}};
}

// Fills `record` from the request body; throws BadRequest for a body that
// is not a chat-completions request with images.
void read_request(const std::string& body, Json& record) {
    // With the last argument false, a syntax error gives a discarded value instead of an
    // exception, so it can be refused like any other bad body.
    const Json request = Json::parse(body, nullptr, false);
    if (request.is_discarded() || !request.is_object())
        throw BadRequest("the body must be a JSON object");
    Json keys = Json::array();
    for (const auto& item : request.items())
        keys.push_back(item.key());
    // Fields enter the record as soon as they pass, so a refused request still shows what was read
    // before the fault. A bad "temperature", for instance, leaves "keys" and "model" in place but
    // no "messages".
    record["keys"] = keys;
    if (!request.contains("model") || !request["model"].is_string() ||
        request["model"].get<std::string>().empty())
        throw BadRequest("\"model\" must be a non-empty text");
    record["model"] = request["model"];
    if (request.contains("temperature")) {
        if (!request["temperature"].is_number())
            throw BadRequest("\"temperature\" must be a number");
        record["temperature"] = request["temperature"];
    }
    // Optional, like "temperature": when the request leaves it out, the record has no such key
    // either. A value written as 100.0 is refused, since it parses as a floating-point number.
    if (request.contains("max_tokens")) {
        if (!request["max_tokens"].is_number_integer())
            throw BadRequest("\"max_tokens\" must be a whole number");
        record["max_tokens"] = request["max_tokens"];
    }
    if (!request.contains("messages") || !request["messages"].is_array() ||
        request["messages"].empty())
        throw BadRequest("\"messages\" must be a non-empty list");
    Json messages = Json::array();
    for (const auto& message : request["messages"]) {
        if (!message.is_object() || !message.contains("role") || !message["role"].is_string())
            throw BadRequest("each message needs a \"role\"");
        Json entry{{"role", message["role"]}};
        if (!message.contains("content"))
            throw BadRequest("each message needs \"content\"");
        const Json& content = message["content"];
        // Plain text content is turned into a list of one text part, so a reader of the log finds
        // "parts" in both forms.
        if (content.is_string()) {
            entry["parts"] = Json::array({Json{{"type", "text"}, {"text", content}}});
        } else if (content.is_array()) {
            Json parts = Json::array();
            for (const auto& part : content)
                parts.push_back(part_summary(part));
            entry["parts"] = parts;
        } else {
            throw BadRequest("\"content\" must be a text or a list of parts");
        }
        messages.push_back(std::move(entry));
    }
    // Stored only once the whole list has passed; a fault in a later message leaves no partial
    // list in the record.
    record["messages"] = messages;
}

// Sends a reply that checked_reply has accepted, or the default one. It relies on exactly one of
// the four forms being present, which is why the last branch takes "bytes" without testing for it.
// Call it without the lock, because it may wait.
void answer(SimContext& context, const Json& reply, const std::string& model, Response& res) {
    if (reply.contains("delay_seconds") &&
        !context.pause_for(reply["delay_seconds"].get<double>())) {
        res.status = 503;
        return;  // the sim is stopping
    }
    const int status = reply.value("status", 200);
    if (reply.contains("text")) {
        res.status = status;
        res.set_content(dump_json(completion(model, reply["text"].get<std::string>())),
                        "application/json");
    } else if (reply.contains("json")) {
        res.status = status;
        res.set_content(dump_json(reply["json"]), "application/json");
    } else if (reply.contains("body")) {
        res.status = status;
        res.set_content(reply["body"].get<std::string>(),
                        reply.value("content_type", std::string("text/html; charset=utf-8")));
    } else {
        // An answer of `bytes` bytes: a completion whose text is padded out.
        const auto total = reply["bytes"].get<std::uint64_t>();
        // Static, because the provider below runs after this function has returned; statics need
        // no capture and are still alive then.
        static const std::string HEAD =
            R"({"choices":[{"index":0,"message":{"role":"assistant","content":")";
        static const std::string TAIL = R"("},"finish_reason":"stop"}]})";
        const std::uint64_t fixed = HEAD.size() + TAIL.size();
        // The fixed parts take 64 + 28 = 92 bytes, so a smaller "bytes" still sends 92 bytes, a
        // complete JSON object with empty text.
        const std::uint64_t length = std::max(total, fixed);
        res.status = status;
        // httplib calls the provider again with a growing offset until `length` bytes are out, and
        // each call writes one piece. For a length of 100 the tail starts at 72: offset 0 sends
        // the 64 bytes of the head, offset 64 sends 8 padding bytes, and offset 72 sends the 28
        // bytes of the tail.
        res.set_content_provider(
            static_cast<std::size_t>(length), "application/json",
            [length](std::size_t offset, std::size_t, DataSink& sink) {
                // One 64 KiB block serves for all the padding, so even the largest reply is never
                // built in memory.
                static const std::string PAD(64 * 1024, 'x');
                if (offset < HEAD.size())
                    return sink.write(HEAD.data() + offset, HEAD.size() - offset);
                const std::uint64_t tail_at = length - TAIL.size();
                if (offset >= tail_at)
                    return sink.write(TAIL.data() + (offset - tail_at), length - offset);
                const std::size_t n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(PAD.size(), tail_at - offset));
                return sink.write(PAD.data(), n);
            });
    }
}

// POST .../compatible-mode/{version}/chat/completions
void post_completion(SimContext& context, const Request& req, Response& res) {
    // Filled before any check, so that a refused request is logged with the headers it sent.
    Json record{{"path", req.path},
                {"authorization", req.get_header_value("Authorization")},
                {"content_type", req.get_header_value("Content-Type")}};
    // Declared outside the locked block because both are needed for the answer after the lock is
    // gone.
    Json reply;
    std::string model;
    {
        // Checking, logging and taking a reply happen under one lock, so two requests at once
        // cannot get the same scripted reply, and the log keeps the order in which replies were
        // handed out.
        auto guard = context.lock();
        VisionSimState& vision = context.state().vision;
        // Logs the request and answers with an error. The callers return right after it, before
        // the queue is touched, so a refused request uses up no scripted reply.
        const auto refuse = [&](int status, const std::string& message, const char* type,
                                const char* code) {
            record["status"] = status;
            record["problem"] = message;
            vision.model_requests.push_back(record);
            send_json(res, error_body(message, type, code), status);
        };
        if (record["authorization"] != "Bearer " + vision.model_key) {
            refuse(401, "Invalid key", "invalid_request_error", "invalid_api_key");
            return;
        }
        // A prefix test, so "application/json; charset=utf-8" passes too.
        if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
            refuse(400, "Content-Type must be application/json", "invalid_request_error",
                   "InvalidParameter");
            return;
        }
        // Caught here so that the refusal is logged and carries the service's own error shape.
        try {
            read_request(req.body, record);
        } catch (const BadRequest& e) {
            refuse(400, e.what(), "invalid_request_error", "InvalidParameter");
            return;
        }
        model = record["model"];
        if (vision.model_replies.empty()) {
            reply = Json{{"text", DEFAULT_ANSWER}};
        } else {
            reply = std::move(vision.model_replies.front());
            vision.model_replies.pop_front();
        }
        // Logged before the answer goes out, so a delayed request already shows in GET
        // /admin/model while it waits.
        record["status"] = reply.value("status", 200);
        record["problem"] = nullptr;
        vision.model_requests.push_back(record);
    }
    // The lock is released by now; a reply with a long delay would otherwise hold up every handler
    // that needs it.
    answer(context, reply, model, res);
}

// A scripted reply as the admin wrote it; BadRequest when it is not one.
Json checked_reply(const Json& reply) {
    if (!reply.is_object())
        throw BadRequest("a model reply is a JSON object");
    // Counts how many of the four forms are present: {} gives 0 and {"text": "a", "bytes": 5}
    // gives 2, and both are refused. answer() depends on this.
    int forms = 0;
    for (const char* key : {"text", "json", "body", "bytes"})
        forms += reply.contains(key) ? 1 : 0;
    if (forms != 1)
        throw BadRequest(
            "a model reply has exactly one of \"text\", \"json\", \"body\", \"bytes\"");
    if (reply.contains("text") && !reply["text"].is_string())
        throw BadRequest("\"text\" must be text");
    if (reply.contains("body") && !reply["body"].is_string())
        throw BadRequest("\"body\" must be text");
    if (reply.contains("content_type") && !reply["content_type"].is_string())
        throw BadRequest("\"content_type\" must be text");
    // is_number_unsigned turns away -1 and 1.5 before the value is read as a 64-bit number.
    if (reply.contains("bytes") && (!reply["bytes"].is_number_unsigned() ||
                                    reply["bytes"].get<std::uint64_t>() > MAX_REPLY_BYTES))
        throw BadRequest("\"bytes\" must be a whole number up to " +
                         std::to_string(MAX_REPLY_BYTES));
    if (reply.contains("status") &&
        (!reply["status"].is_number_integer() || reply["status"].get<int>() < 200 ||
         reply["status"].get<int>() > 599))
        throw BadRequest("\"status\" must be an HTTP status from 200 to 599");
    if (reply.contains("delay_seconds") &&
        (!reply["delay_seconds"].is_number() || reply["delay_seconds"].get<double>() < 0 ||
         reply["delay_seconds"].get<double>() > MAX_DELAY_SECONDS))
        throw BadRequest("\"delay_seconds\" must be from 0 to 3600");
    return reply;
}

void put_model(SimContext& context, const Request& req, Response& res) {
    const Json body = parse_json_body(req);
    if (!body.is_object())
        throw BadRequest("expected a JSON object");
    auto guard = context.lock();
    // The key is optional: a body of {} changes nothing and still gets an ok. A new key counts
    // from the next completion request on.
    if (body.contains("api_key")) {
        if (!body["api_key"].is_string())
            throw BadRequest("\"api_key\" must be text");
        context.state().vision.model_key = body["api_key"];
    }
    send_json(res, Json{{"ok", true}});
}

void post_replies(SimContext& context, const Request& req, Response& res) {
    const Json body = parse_json_body(req);
    // A single reply is wrapped into a list of one, so both forms share the loops below.
    const Json replies = body.is_array() ? body : Json::array({body});
    // Every entry is checked before the first is queued. If the third of three is bad, the
    // exception leaves the queue as it was.
    for (const auto& reply : replies)
        checked_reply(reply);
    auto guard = context.lock();
    for (const auto& reply : replies)
        context.state().vision.model_replies.push_back(reply);
    send_json(res, Json{{"ok", true}});
}

// Reading takes nothing from the queue: the waiting replies are copied into a list in the order
// they will be served.
void get_model(SimContext& context, const Request&, Response& res) {
    auto guard = context.lock();
    const VisionSimState& vision = context.state().vision;
    Json queued = Json::array();
    for (const auto& reply : vision.model_replies)
        queued.push_back(reply);
    send_json(res, Json{{"api_key", vision.model_key},
                        {"queued", queued},
                        {"requests", vision.model_requests}});
}

void delete_model(SimContext& context, const Request&, Response& res) {
    auto guard = context.lock();
    // Only the queue and the log are emptied; the key set through PUT stays in force.
    context.state().vision.model_replies.clear();
    context.state().vision.model_requests = Json::array();
    send_json(res, Json{{"ok", true}});
}

}  // namespace

void add_model_routes(httplib::Server& server, SimContext& context) {
    // Adapts a plain handler to httplib's signature. The context is held by reference and must
    // outlive the server's routes; the handler pointer is copied, since the parameter is gone once
    // this lambda returns.
    const auto route = [&context](void (*handler)(SimContext&, const Request&, Response&)) {
        return guarded(
            [&context, handler](const Request& req, Response& res) { handler(context, req, res); });
    };
    // The first group may be empty or any prefix, and the second is a single path segment. The
    // handler reads neither; they only widen what matches.
    server.Post("(.*)/compatible-mode/([^/]+)/chat/completions", route(post_completion));
    server.Put("/admin/model", route(put_model));
    server.Post("/admin/model/replies", route(post_replies));
    server.Get("/admin/model", route(get_model));
    server.Delete("/admin/model", route(delete_model));
}

}  // namespace pelivo::sim
