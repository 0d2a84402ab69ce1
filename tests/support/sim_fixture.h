#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sim/sim_server.h"

namespace pelivo::test {

using Json = nlohmann::ordered_json;

// One pelivo-sim per test binary, started in-process on the first call on an
// ephemeral loopback port, and its admin interface.
//
// Admin paths may be given in full ("/admin/state") or short ("state").
// A call the sim refuses, or one that does not reach it, throws
// std::runtime_error with the status and body, which fails the test.
// Every call opens its own connection, so any thread may use them.
class SimFixture {
  public:
    static SimFixture& instance();

    std::string base_url() const { return server_.base_url(); }  // "http://127.0.0.1:PORT"
    int port() const { return server_.port(); }

    // The simulated sites on this sim's port ("*.localhost" resolves to
    // loopback in Chromium and libcurl): "http://creator.sim.localhost:PORT", ...
    std::string creator_origin() const;
    std::string site_origin() const;
    std::string douyin_origin() const;
    std::string channels_origin() const;
    // The variables that point a development build of the agent at them.
    std::vector<std::pair<std::string, std::string>> origin_env() const;

    Json admin_get(const std::string& path);
    Json admin_post(const std::string& path, const Json& body = Json::object());
    Json admin_put(const std::string& path, const Json& body);
    Json admin_delete(const std::string& path);

    // Served afterwards at GET /files/NAME with this content type.
    void put_file(const std::string& name, const std::string& bytes,
                  const std::string& content_type);

    // A device token the agent API accepts.
    std::string create_token(const std::string& nickname = {});
    // A connection code for the `connect` action, good for 15 minutes.
    std::string create_code(const std::string& nickname = {});

    // Every agent API request received, oldest first; only those of one
    // action when `action` is given.
    Json requests(const std::string& action = {});

    // A live creator-portal login as a browser state document, ready to be
    // written as an account's session file.
    Json portal_session();
    // "Scans" every waiting login page (or the next one to appear).
    Json scan_login();
    // One of the publish page's scenarios ("normal", "blocked", ...).
    void set_portal_scenario(const std::string& name);
    // What the publish page received: uploads, clicks, notes.
    Json portal();
    // A live login to "creator", "douyin" or "channels" as a browser state document.
    Json site_session(const std::string& site);
    // What the Douyin or Channels publish form received: {"uploads", "publishes"}.
    Json upload_page(const std::string& site);

    // A user's profile page on the main site (/user/profile/{id}): its
    // scenario and notes ({"scenario"?, "nickname"?, "feed_delay_ms"?,
    // "notes"?: [{"id", "title"?, "xsec_token"?}]}); returns it as the sim
    // keeps it, each note with the `link` its cards point at.
    Json put_profile(const std::string& id, const Json& profile);
    // That profile now (its visits counted).
    Json profile(const std::string& id);
    // Every request for the posted-notes listing, oldest first.
    Json posted_requests();
    // The image host, "http://img.sim.localhost:PORT"; images at /img/NAME.
    std::string image_origin() const;
    // Served afterwards at image_origin() + "/img/NAME" to the requests that
    // `access` lets through: "session" (the web_session cookie and a Referer
    // from the site), "creator_page" (the same from a creator-portal page) or
    // "open". An empty `content_type` serves the image without one.
    void put_image(const std::string& name, const std::string& bytes,
                   const std::string& content_type, const std::string& access = "session");

    // Forgets every code, token, task, reply, fault, log entry and file, and
    // every site login, scenario and page record.
    void reset();

  private:
    SimFixture();
    Json _call(const std::string& method, const std::string& path, const std::string& body,
               const std::string& content_type);

    sim::SimServer server_;
};

// Base for tests that talk to the sim: each test starts from a clean sim.
class SimTest : public ::testing::Test {
  protected:
    void SetUp() override { sim().reset(); }
    static SimFixture& sim() { return SimFixture::instance(); }
};

}  // namespace pelivo::test
