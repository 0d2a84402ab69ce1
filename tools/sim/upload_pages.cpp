/*
 * Takes in what the Douyin and Channels publish forms send, and lets the admin read or erase it.
 * Page requests pick their site by the Host header and admin requests by the path; either way the
 * site selects one UploadPageRecord in the shared sim state, which is touched only under the
 * context's lock. An upload appends a file's details and answers with its index, and a later
 * publish lists those indexes to tie files to the post, so uploads have to come first.
 */
#include "sim/upload_pages.h"

#include <cstddef>
#include <string>

#include "sim/http_util.h"
#include "sim/site_routes.h"

namespace pelivo::sim {
namespace {

using httplib::Request;
using httplib::Response;

constexpr const char* UPLOAD_PATH = "/__sim/pages/upload";
constexpr const char* PUBLISH_PATH = "/__sim/pages/publish";

// The site of a page request: Douyin or Channels, nothing else.
Site page_site(const Request& req) {
    const Site site = site_of_host(req.get_header_value("Host"));
    if (site != Site::Douyin && site != Site::Channels)
        throw BadRequest("no route for " + req.method + " " + req.path, 404);
    return site;
}

// The site an admin path names.
Site admin_site(const Request& req) {
    const Site site = site_of_key(req.matches[1].str());
    // "creator" and "main" are real site keys, but those sites have no record here.
    if (site != Site::Douyin && site != Site::Channels)
        throw BadRequest("the site is douyin or channels", 404);
    return site;
}

void upload(SimContext& context, const Request& req, Response& res) {
    const Site site = page_site(req);
    // Hashed before the lock is taken, so a large file does not hold up other requests. The digest
    // and size stand in for the bytes, which are not stored.
    const std::string digest = sha256_hex(req.body);
    auto guard = context.lock();
    SiteState& sites = context.state().sites;
    if (!has_site_login(sites, req, site)) {
        send_json(res, Json{{"error", "登录已失效，请重新登录"}}, 401);
        return;
    }
    Json& uploads = sites.upload_pages[site].uploads;
    uploads.push_back(Json{{"name", req.get_param_value("name")},
                           {"size", req.body.size()},
                           {"sha256", digest},
                           {"content_type", req.get_param_value("type")}});
    // The id is the file's position in the site's list: the first upload gets 0.
    send_json(res, Json{{"id", uploads.size() - 1}});
}

void publish(SimContext& context, const Request& req, Response& res) {
    const Site site = page_site(req);
    const Json body = parse_json_body(req);
    if (!body.is_object())
        throw BadRequest("expected a JSON object");
    // A missing or non-string field reads as "", so it does not stop the publish.
    const auto text = [&body](const char* key) {
        const auto it = body.find(key);
        return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    Json tags = Json::array();
    if (const auto it = body.find("tags"); it != body.end() && it->is_array()) {
        for (const auto& tag : *it) {
            if (tag.is_string())
                tags.push_back(tag);
        }
    }

    auto guard = context.lock();
    SiteState& sites = context.state().sites;
    if (!has_site_login(sites, req, site)) {
        send_json(res, Json{{"outcome", "login"}}, 401);
        return;
    }
    UploadPageRecord& record = sites.upload_pages[site];
    Json files = Json::array();
    if (const auto it = body.find("images"); it != body.end() && it->is_array()) {
        for (const auto& id : *it) {
            // Ids that name no upload are skipped silently. With two uploads, [1, 5, -1, "0"]
            // yields just the second file, while [1, 1] lists it twice.
            if (id.is_number_unsigned() && id.get<std::size_t>() < record.uploads.size()) {
                const Json& upload = record.uploads[id.get<std::size_t>()];
                files.push_back(Json{{"name", upload["name"]},
                                     {"size", upload["size"]},
                                     {"sha256", upload["sha256"]}});
            }
        }
    }
    record.publishes.push_back(
        Json{{"title", text("title")}, {"body", text("body")}, {"tags", tags}, {"files", files}});
    send_json(res, Json{{"outcome", "published"}, {"id", record.publishes.size() - 1}});
}

}  // namespace

bool is_upload_page_endpoint(const std::string& path) {
    return path == UPLOAD_PATH || path == PUBLISH_PATH;
}

void add_upload_page_routes(httplib::Server& server, SimContext& context) {
    // The handler pointer is copied but the context is held by reference, so the context must
    // outlive the server.
    const auto route = [&context](void (*handler)(SimContext&, const Request&, Response&)) {
        return guarded(
            [&context, handler](const Request& req, Response& res) { handler(context, req, res); });
    };
    server.Post(UPLOAD_PATH, route(upload));
    server.Post(PUBLISH_PATH, route(publish));
    server.Get(R"(/admin/pages/([^/]+))",
               route([](SimContext& context, const Request& req, Response& res) {
                   const Site site = admin_site(req);
                   auto guard = context.lock();
                   // Indexing creates an empty record when there is none, so the report then holds
                   // two empty arrays.
                   send_json(res, context.state().sites.upload_pages[site].report());
               }));
    server.Delete(R"(/admin/pages/([^/]+))",
                  route([](SimContext& context, const Request& req, Response& res) {
                      const Site site = admin_site(req);
                      auto guard = context.lock();
                      // Logins stay valid; upload and publish ids start again at 0.
                      context.state().sites.upload_pages.erase(site);
                      send_json(res, Json{{"ok", true}});
                  }));
}

}  // namespace pelivo::sim
