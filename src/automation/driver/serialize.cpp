#include "automation/driver/serialize.h"

#include <cmath>
#include <map>

#include "automation/driver/errors.h"

namespace pelivo::automation::driver {
namespace {

// Nesting deeper than this is not a value any page of ours returns; refusing
// it keeps a hostile page from exhausting the stack.
constexpr int MAX_DEPTH = 1000;

[[noreturn]] void malformed(const Json& serialized) {
    auto text = serialized.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (text.size() > 200) {
        text = text.substr(0, 200) + "...";
    }
    throw DriverError("浏览器驱动返回了无法解析的值: " + text);
}

class Parser {
  public:
    Json parse(const Json& s, int depth) {
        if (!s.is_object() || depth > MAX_DEPTH) {
            malformed(s);
        }
        if (auto it = s.find("v"); it != s.end() && it->is_string()) {
            const auto& v = it->get_ref<const std::string&>();
            if (v == "-0") {
                return Json(-0.0);
            }
            return nullptr;  // null, undefined, NaN, Infinity, -Infinity
        }
        if (auto it = s.find("s"); it != s.end() && it->is_string()) {
            return *it;
        }
        if (auto it = s.find("n"); it != s.end() && it->is_number()) {
            return *it;
        }
        if (auto it = s.find("b"); it != s.end() && it->is_boolean()) {
            return *it;
        }
        for (const char* key : {"d", "u", "bi"}) {
            if (auto it = s.find(key); it != s.end() && it->is_string()) {
                return *it;
            }
        }
        if (auto it = s.find("r"); it != s.end() && it->is_object()) {
            return "/" + it->value("p", std::string()) + "/" + it->value("f", std::string());
        }
        if (auto it = s.find("e"); it != s.end() && it->is_object()) {
            return Json{{"name", it->value("n", std::string())},
                        {"message", it->value("m", std::string())},
                        {"stack", it->value("s", std::string())}};
        }
        if (auto it = s.find("ta"); it != s.end() && it->is_object()) {
            return it->value("b", std::string());  // the bytes in base64
        }
        if (auto it = s.find("ref"); it != s.end() && it->is_number_integer()) {
            auto done = finished_.find(it->get<long long>());
            return done != finished_.end() ? done->second : Json(nullptr);
        }
        if (auto it = s.find("a"); it != s.end() && it->is_array()) {
            Json out = Json::array();
            for (const auto& item : *it) {
                out.push_back(parse(item, depth + 1));
            }
            remember(s, out);
            return out;
        }
        if (auto it = s.find("o"); it != s.end() && it->is_array()) {
            Json out = Json::object();
            for (const auto& entry : *it) {
                if (!entry.is_object() || !entry.contains("k") || !entry["k"].is_string() ||
                    !entry.contains("v")) {
                    malformed(s);
                }
                out[entry["k"].get<std::string>()] = parse(entry["v"], depth + 1);
            }
            remember(s, out);
            return out;
        }
        if (s.contains("h") || s.contains("fn")) {
            return nullptr;  // a handle or a function has no JSON form
        }
        malformed(s);
    }

  private:
    void remember(const Json& s, const Json& value) {
        if (auto id = s.find("id"); id != s.end() && id->is_number_integer()) {
            finished_[id->get<long long>()] = value;
        }
    }

    std::map<long long, Json> finished_;
};

Json serialize(const Json& value, int depth) {
    if (depth > MAX_DEPTH) {
        throw DriverError("传给页面的值嵌套过深");
    }
    switch (value.type()) {
        case Json::value_t::null:
            return Json{{"v", "null"}};
        case Json::value_t::boolean:
            return Json{{"b", value}};
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return Json{{"n", value}};
        case Json::value_t::number_float: {
            double d = value.get<double>();
            if (std::isnan(d)) {
                return Json{{"v", "NaN"}};
            }
            if (std::isinf(d)) {
                return Json{{"v", d > 0 ? "Infinity" : "-Infinity"}};
            }
            if (d == 0 && std::signbit(d)) {
                return Json{{"v", "-0"}};
            }
            return Json{{"n", value}};
        }
        case Json::value_t::string:
            return Json{{"s", value}};
        case Json::value_t::array: {
            Json items = Json::array();
            for (const auto& item : value) {
                items.push_back(serialize(item, depth + 1));
            }
            return Json{{"a", std::move(items)}};
        }
        case Json::value_t::object: {
            Json entries = Json::array();
            for (const auto& [key, item] : value.items()) {
                entries.push_back(Json{{"k", key}, {"v", serialize(item, depth + 1)}});
            }
            return Json{{"o", std::move(entries)}};
        }
        default:
            return Json{{"v", "undefined"}};  // binary and discarded values have no page form
    }
}

}  // namespace

Json serialize_value(const Json& value) {
    return serialize(value, 0);
}

Json serialize_argument(const std::optional<Json>& value) {
    return Json{{"value", value ? serialize_value(*value) : Json{{"v", "undefined"}}},
                {"handles", Json::array()}};
}

Json parse_value(const Json& serialized) {
    return Parser().parse(serialized, 0);
}

}  // namespace pelivo::automation::driver
