/*
 * Posts a version query to the back-end and turns the JSON reply into an UpdateInfo. The reply is
 * narrowed step by step: HTTP status, JSON object, `code`, `data`, `latest`, with member treating
 * empty-like values of the last two as absent. Two outcomes stay apart: nothing means the check
 * failed, while a result with `need` false means it worked and offers no newer version.
 */
#include "update/check.h"

#include "common/json.h"
#include "common/text.h"
#include "net/api.h"
#include "net/http.h"
#include "update/version.h"

namespace pelivo::update {
namespace {

// Back-ends written in loosely typed languages send null, false, 0, "", []
// or {} for "nothing"; all of them mean an empty object here.
bool is_nothing(const Json& value) {
    return value.is_null() || (value.is_boolean() && !value.get<bool>()) ||
           (value.is_number() && value.get<double>() == 0) ||
           (value.is_string() && value.get_ref<const std::string&>().empty()) ||
           ((value.is_array() || value.is_object()) && value.empty());
}

// The result points into `object`, so the parsed reply must outlive it.
const Json* member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() || is_nothing(*it) ? nullptr : &*it;
}

// A version given as a JSON number is read as its text ("2" for 2).
std::string version_text(const Json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace

std::optional<UpdateInfo> check_update(std::string_view api_base, const std::string& token,
                                       std::string_view current) {
    try {
        net::HttpRequest request;
        request.method = "POST";
        request.url = net::ApiClient(api_base, token).endpoint();
        request.body = net::form_encode({{"action", "version"}, {"token", token}});
        request.content_type = "application/x-www-form-urlencoded";
        request.timeout = net::VERSION_TIMEOUT;
        request.max_body = net::API_REPLY_CAP;
        const net::HttpResponse response = net::http_request(request);
        if (!response || response.status != 200) {
            return std::nullopt;
        }
        // With exceptions turned off, broken JSON comes back as a discarded value.
        const Json reply = Json::parse(response.body, nullptr, false);
        if (reply.is_discarded() || !reply.is_object()) {
            return std::nullopt;
        }
        // 200 and 200.0 both pass; the text "200" does not.
        const auto code = reply.find("code");
        if (code == reply.end() || !code->is_number() || code->get<double>() != 200) {
            return std::nullopt;
        }

        // A missing or empty-like `data` is no fault: `latest` stays null and the check ends with
        // `need` false.
        const Json* data = member(reply, "data");
        if (data && !data->is_object()) {
            return std::nullopt;
        }
        const Json* latest = data ? member(*data, "latest") : nullptr;

        UpdateInfo info;
        if (latest && latest->is_object()) {
            info.latest = common::text_or(*latest, "version");
        } else if (latest) {
            info.latest = version_text(*latest);
        }
        // `url` and `md5` are still empty on this return; only `latest` may be filled.
        if (info.latest.empty() || !_version_gt(info.latest, current)) {
            return info;
        }
        info.need = true;
        // `latest` cannot be null here, because info.latest would have been empty. A bare version
        // leaves `url` empty, which download_and_install reports as a missing address.
        if (latest->is_object()) {
            info.url = common::text_or(*latest, "url");
            info.md5 = common::to_lower_ascii(common::text_or(*latest, "md5"));
            info.changelog = common::text_or(*latest, "changelog");
            info.sig = common::text_or(*latest, "sig");
            if (auto force = latest->find("force"); force != latest->end() && !force->is_null()) {
                // A bad `force` drops the whole result, newer version included; a null one counts
                // as absent.
                auto number = common::as_whole_number(*force);
                if (!number) {
                    return std::nullopt;
                }
                info.force_update = *number;
            }
        }
        return info;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace pelivo::update
