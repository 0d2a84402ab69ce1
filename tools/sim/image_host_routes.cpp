/*
 * Serves stored images under one host name and decides access per image from the session cookie,
 * the Referer and the Origin. Admin handlers fill, list and clear the store that get_image reads;
 * they share the image map and the request log, so each of them works on these under the context's
 * lock. A request that reaches the image host is logged with the status it gets, refusals and
 * misses included. Host names are lower-cased and stripped of their port before they are compared.
 */
#include "sim/image_host_routes.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/admin_routes.h"
#include "sim/http_util.h"

namespace pelivo::sim {
namespace {

using httplib::Request;
using httplib::Response;

// These are compared with the output of host_without_port, so they have to be lower case and carry
// no port.
constexpr std::string_view IMAGE_HOST = "img.sim.localhost";
constexpr std::string_view CREATOR_HOST = "creator.sim.localhost";
constexpr std::string_view SITE_DOMAIN = "sim.localhost";

std::string lower(std::string_view text) {
    std::string out(text);
    // The unsigned char parameter matters: std::tolower is undefined for the negative values a
    // plain char may hold.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// "img.sim.localhost" from "IMG.sim.localhost:8123".
std::string host_without_port(std::string_view host) {
    // A bracketed IPv6 host such as "[::1]:8123" is left whole, since its last colon need not
    // start a port.
    if (const auto colon = host.rfind(':');
        colon != std::string_view::npos && host.find(']') == std::string_view::npos) {
        host = host.substr(0, colon);
    }
    std::string out = lower(host);
    // "img.sim.localhost." with the root dot names the same host.
    if (!out.empty() && out.back() == '.')
        out.pop_back();
    return out;
}

// The host of an address such as a Referer or an Origin ("" when none).
std::string host_of_address(std::string_view address) {
    const auto scheme = address.find("://");
    if (scheme == std::string_view::npos)
        return {};
    std::string_view rest = address.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos)
        rest = rest.substr(at + 1);
    return host_without_port(rest);
}

// The dot in the suffix keeps "notsim.localhost" out, and the length test keeps out a bare
// ".sim.localhost". An empty host, as from a missing Referer, is not on the site.
bool on_site(const std::string& host) {
    return host == SITE_DOMAIN ||
           (host.size() > SITE_DOMAIN.size() + 1 && host.ends_with("." + std::string(SITE_DOMAIN)));
}

// Keeps order and duplicates, so the caller sees a name as often as it was sent.
std::vector<std::pair<std::string, std::string>> cookies_of(const Request& req) {
    std::vector<std::pair<std::string, std::string>> cookies;
    const auto trim = [](std::string_view text) {
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
            text.remove_prefix(1);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
            text.remove_suffix(1);
        return text;
    };
    for (std::size_t i = 0; i < req.get_header_value_count("Cookie"); ++i) {
        const std::string header = req.get_header_value("Cookie", i);
        // `rest` is a view into `header`, which therefore has to be a named string that lives
        // through the inner loop.
        std::string_view rest = header;
        while (!rest.empty()) {
            const auto end = rest.find(';');
            const std::string_view pair = trim(rest.substr(0, end));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            const auto equals = pair.find('=');
            // Pieces without "=" or without a name are dropped. Only the first "=" splits, so
            // "a=b=c" is name "a" with value "b=c".
            if (equals != std::string_view::npos && equals > 0)
                cookies.emplace_back(std::string(trim(pair.substr(0, equals))),
                                     std::string(trim(pair.substr(equals + 1))));
        }
    }
    return cookies;
}

std::string_view access_name(ImageAccess access) {
    switch (access) {
        case ImageAccess::Session:
            return "session";
        case ImageAccess::CreatorPage:
            return "creator_page";
        case ImageAccess::Open:
            return "open";
        case ImageAccess::Nobody:
            return "none";
    }
    return "session";
}

// Accepts the spellings that access_name produces. A PUT without "access" arrives here as empty
// text and gets the session rule.
ImageAccess access_of(const std::string& name) {
    if (name.empty() || name == "session")
        return ImageAccess::Session;
    if (name == "creator_page")
        return ImageAccess::CreatorPage;
    if (name == "open")
        return ImageAccess::Open;
    if (name == "none")
        return ImageAccess::Nobody;
    throw BadRequest("\"access\" is session, creator_page, open or none");
}

// GET /img/{name} on img.sim.localhost.
void get_image(SimContext& context, const Request& req, Response& res) {
    // The route matches the path under whatever host name was used, so the host is tested here.
    // This happens before the logging below, so requests to other hosts leave no entry in
    // `image_requests`.
    if (host_without_port(req.get_header_value("Host")) != IMAGE_HOST)
        throw BadRequest("no route for GET " + req.path, 404);
    const std::string name = req.matches[1].str();
    const std::string referer = req.get_header_value("Referer");
    const std::string origin = req.get_header_value("Origin");
    const auto cookies = cookies_of(req);

    // A page of the site may read the answer (errors included, so that it
    // sees the status rather than a blocked request).
    if (!origin.empty() && on_site(host_of_address(origin))) {
        // Browsers do not accept "*" for requests with credentials, so the origin is echoed, and
        // Vary keeps a cache from reusing the answer for another origin.
        res.set_header("Access-Control-Allow-Origin", origin);
        res.set_header("Access-Control-Allow-Credentials", "true");
        res.set_header("Vary", "Origin");
    }

    // Held to the end of the function, since `it` and `image` refer into the map that the admin
    // handlers change.
    auto guard = context.lock();
    SimState& state = context.state();
    Json cookie_names = Json::array();
    bool session_ok = false;
    // Only cookie names go into the log, not values. The loop runs on after a match so that the
    // list is complete, and with no session in the state no cookie can match.
    for (const auto& [key, value] : cookies) {
        cookie_names.push_back(key);
        if (key == "web_session" && state.sites.account.web_session &&
            value == *state.sites.account.web_session)
            session_ok = true;
    }
    const bool referer_ok = on_site(host_of_address(referer));
    // Needs the exact host: another host of the site passes `referer_ok` but not this.
    const bool from_creator_page = host_of_address(origin) == CREATOR_HOST;

    int status = 200;
    const auto it =
        is_plain_file_name(name) ? state.vision.images.find(name) : state.vision.images.end();
    // A name that is not plain also ends up here as a 404. An Open image matches no branch and
    // keeps 200; a Session image asked for with the right cookie but no Referer gets 403.
    if (it == state.vision.images.end()) {
        status = 404;
    } else if (it->second.access == ImageAccess::Session) {
        status = session_ok && referer_ok ? 200 : 403;
    } else if (it->second.access == ImageAccess::CreatorPage) {
        status = session_ok && referer_ok && from_creator_page ? 200 : 403;
    } else if (it->second.access == ImageAccess::Nobody) {
        status = 403;
    }
    state.vision.image_requests.push_back(Json{{"name", name},
                                               {"status", status},
                                               {"referer", referer},
                                               {"origin", origin},
                                               {"cookies", cookie_names},
                                               {"user_agent", req.get_header_value("User-Agent")},
                                               {"accept", req.get_header_value("Accept")}});
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    if (status == 404) {
        res.set_content("Not Found", "text/plain");
        return;
    }
    if (status == 403) {
        res.set_content("Forbidden", "text/plain");
        return;
    }
    // `it` is a real entry here, because the 404 branch has returned.
    const HostedImage& image = it->second;
    if (image.content_type) {
        res.set_content(image.body, *image.content_type);
    } else {
        // httplib would call the body text/plain; an empty type is none to clients.
        res.set_header("Content-Type", "");
        res.body = image.body;
    }
}

// PUT /admin/images/{name}?access=&content_type=, the image's bytes as the body.
void put_image(SimContext& context, const Request& req, Response& res) {
    const std::string name = req.matches[1].str();
    if (!is_plain_file_name(name))
        throw BadRequest("not a plain file name: \"" + name + "\"");
    HostedImage image;
    image.body = req.body;
    // An unknown rule throws here, before the store is touched, so an image already held under
    // that name stays as it was.
    image.access = access_of(req.get_param_value("access"));
    // The parameter wins over the header even when empty; an empty one stores no type, and
    // get_image then sends an empty Content-Type.
    if (req.has_param("content_type")) {
        const std::string type = req.get_param_value("content_type");
        if (!type.empty())
            image.content_type = type;
    } else if (req.has_header("Content-Type")) {
        image.content_type = req.get_header_value("Content-Type");
    }
    auto guard = context.lock();
    context.state().vision.images[name] = std::move(image);
    send_json(res, Json{{"ok", true}});
}

void get_images(SimContext& context, const Request&, Response& res) {
    auto guard = context.lock();
    const VisionSimState& vision = context.state().vision;
    Json images = Json::array();
    for (const auto& [name, image] : vision.images) {
        images.push_back(
            Json{{"name", name},
                 {"access", access_name(image.access)},
                 {"size", image.body.size()},
                 {"content_type", image.content_type ? Json(*image.content_type) : Json(nullptr)}});
    }
    send_json(res, Json{{"images", images}, {"requests", vision.image_requests}});
}

void delete_images(SimContext& context, const Request&, Response& res) {
    auto guard = context.lock();
    context.state().vision.images.clear();
    // Reset to an empty array rather than null, so get_images goes on listing "requests" as an
    // array.
    context.state().vision.image_requests = Json::array();
    send_json(res, Json{{"ok", true}});
}

}  // namespace

// Capture group 1 of the two patterns is what get_image and put_image read as the name; it cannot
// contain a slash.
void add_image_host_routes(httplib::Server& server, SimContext& context) {
    const auto route = [&context](void (*handler)(SimContext&, const Request&, Response&)) {
        return guarded(
            [&context, handler](const Request& req, Response& res) { handler(context, req, res); });
    };
    server.Get("/img/([^/]+)", route(get_image));
    server.Put("/admin/images/([^/]+)", route(put_image));
    server.Get("/admin/images", route(get_images));
    server.Delete("/admin/images", route(delete_images));
}

}  // namespace pelivo::sim
