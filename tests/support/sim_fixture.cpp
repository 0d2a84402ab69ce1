/*
 * Gives the tests one shared simulated server and a C++ call for each admin request they need. The
 * first use of `instance` starts the server on a loopback port, and the origin functions build the
 * sites' addresses from that port. The admin helpers go through `_call`, which turns a failed
 * request into an exception, so a test need not check for one; `requests` with an action sends its
 * own query and throws likewise. Because the instance is shared by the whole binary, what one test
 * sets up can still be there for the next unless `reset` is called between them.
 */
#include "support/sim_fixture.h"

#include <cctype>
#include <stdexcept>

#include <httplib.h>

namespace pelivo::test {
namespace {

// `rfind` with position 0 tests only the start of the string. So "tokens" becomes "/admin/tokens",
// while "/admin/files/a.png" stays as it is.
std::string admin_path(const std::string& path) {
    return path.rfind('/', 0) == 0 ? path : "/admin/" + path;
}

}  // namespace

// The first call constructs the fixture and so starts the server. C++ runs this initialisation
// once even if several threads arrive together.
SimFixture& SimFixture::instance() {
    // Never destroyed: code under test may still be talking to the sim from
    // its own threads while the test binary exits.
    static SimFixture* const fixture = new SimFixture();
    return *fixture;
}

SimFixture::SimFixture() {
    // Port 0 asks for a free port, so test binaries can run side by side. Addresses must therefore
    // be built from `port()`.
    server_.start("127.0.0.1", 0);
}

// A new client per call means threads share no connection here. Any method other than GET, POST or
// PUT is sent as DELETE, and `body` is used for POST and PUT only.
Json SimFixture::_call(const std::string& method, const std::string& path, const std::string& body,
                       const std::string& content_type) {
    httplib::Client client("127.0.0.1", port());
    client.set_connection_timeout(5);
    client.set_read_timeout(30);
    const std::string target = admin_path(path);
    httplib::Result result = method == "GET"    ? client.Get(target)
                             : method == "POST" ? client.Post(target, body, content_type)
                             : method == "PUT"  ? client.Put(target, body, content_type)
                                                : client.Delete(target);
    // Without a response there is no status to read, so this check has to come before the one
    // below.
    if (!result) {
        throw std::runtime_error("sim admin " + method + " " + target + ": " +
                                 httplib::to_string(result.error()));
    }
    if (result->status < 200 || result->status > 299) {
        throw std::runtime_error("sim admin " + method + " " + target + ": HTTP " +
                                 std::to_string(result->status) + " " + result->body);
    }
    // Parsing an empty string would throw, so an empty reply becomes a null value. Any other reply
    // must be JSON, also for uploads.
    return result->body.empty() ? Json() : Json::parse(result->body);
}

Json SimFixture::admin_get(const std::string& path) {
    return _call("GET", path, {}, {});
}

Json SimFixture::admin_post(const std::string& path, const Json& body) {
    return _call("POST", path, body.dump(), "application/json");
}

Json SimFixture::admin_put(const std::string& path, const Json& body) {
    return _call("PUT", path, body.dump(), "application/json");
}

Json SimFixture::admin_delete(const std::string& path) {
    return _call("DELETE", path, {}, {});
}

void SimFixture::put_file(const std::string& name, const std::string& bytes,
                          const std::string& content_type) {
    // The name goes into the path as given, so it must already be fit for a URL. The bytes are
    // sent raw, not as JSON.
    _call("PUT", "/admin/files/" + name, bytes, content_type);
}

std::string SimFixture::create_token(const std::string& nickname) {
    // A reply without `token` leads to an exception in `get`, not to an empty string.
    return admin_post("tokens", Json{{"nickname", nickname}})["token"].get<std::string>();
}

std::string SimFixture::create_code(const std::string& nickname) {
    return admin_post("codes", Json{{"nickname", nickname}})["code"].get<std::string>();
}

Json SimFixture::requests(const std::string& action) {
    if (action.empty())
        return admin_get("requests");
    httplib::Client client("127.0.0.1", port());
    // Passing the action as a parameter leaves its encoding to httplib, which `_call` would not do
    // for a query written into the path.
    const httplib::Result result =
        client.Get("/admin/requests", httplib::Params{{"action", action}}, httplib::Headers{});
    if (!result || result->status != 200) {
        throw std::runtime_error("sim admin GET /admin/requests?action=" + action + " failed");
    }
    return Json::parse(result->body);
}

std::string SimFixture::creator_origin() const {
    // The first label of the host is what tells the simulated sites apart, since they all share
    // one server and port.
    return "http://creator.sim.localhost:" + std::to_string(port());
}

std::string SimFixture::site_origin() const {
    return "http://www.sim.localhost:" + std::to_string(port());
}

std::string SimFixture::douyin_origin() const {
    return "http://douyin.sim.localhost:" + std::to_string(port());
}

std::string SimFixture::channels_origin() const {
    return "http://channels.sim.localhost:" + std::to_string(port());
}

std::vector<std::pair<std::string, std::string>> SimFixture::origin_env() const {
    // The origins contain this run's port, so the list must be taken from the running fixture. The
    // domain entry carries no port.
    return {{"PELIVO_XHS_CREATOR_ORIGIN", creator_origin()},
            {"PELIVO_XHS_SITE_ORIGIN", site_origin()},
            {"PELIVO_XHS_DOMAIN", "sim.localhost"},
            {"PELIVO_XHS_DOMAIN_LABEL", "sim"},
            {"PELIVO_DOUYIN_CREATOR_ORIGIN", douyin_origin()},
            {"PELIVO_CHANNELS_ORIGIN", channels_origin()}};
}

Json SimFixture::portal_session() {
    return admin_post("sessions");
}

Json SimFixture::scan_login() {
    return admin_post("login/scan");
}

void SimFixture::set_portal_scenario(const std::string& name) {
    admin_put("portal/scenario", Json{{"name", name}});
}

Json SimFixture::portal() {
    return admin_get("portal");
}

Json SimFixture::site_session(const std::string& site) {
    return admin_post("sessions", Json{{"site", site}});
}

Json SimFixture::upload_page(const std::string& site) {
    return admin_get("pages/" + site);
}

Json SimFixture::put_profile(const std::string& id, const Json& profile) {
    return admin_put("profiles/" + id, profile);
}

Json SimFixture::profile(const std::string& id) {
    return admin_get("profiles/" + id);
}

Json SimFixture::posted_requests() {
    return admin_get("profiles")["posted_requests"];
}

std::string SimFixture::image_origin() const {
    return "http://img.sim.localhost:" + std::to_string(port());
}

void SimFixture::put_image(const std::string& name, const std::string& bytes,
                           const std::string& content_type, const std::string& access) {
    std::string type;
    // The type travels in the query because the body is sent as `application/octet-stream`, so
    // special characters are percent-encoded: ';' is 0x3B, giving "%3B" from `HEX[3]` and
    // `HEX[11]`. The loop variable is unsigned because a negative value would be invalid for
    // `isalnum` and as an index.
    for (const unsigned char c : content_type) {
        static constexpr char HEX[] = "0123456789ABCDEF";
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '+') {
            type += static_cast<char>(c);
        } else {
            type += '%';
            type += HEX[c >> 4];
            type += HEX[c & 15];
        }
    }
    _call("PUT", "/admin/images/" + name + "?access=" + access + "&content_type=" + type, bytes,
          "application/octet-stream");
}

void SimFixture::reset() {
    admin_post("reset");
}

}  // namespace pelivo::test
