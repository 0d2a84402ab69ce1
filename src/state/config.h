#pragma once

#include <string>

namespace pelivo::state {

// The connection settings, kept in config.json. One object for the whole
// program: written only at start-up and pairing (before the worker starts),
// only read afterwards, so it needs no lock.
class Config {
  public:
    // All fields empty, then `load`.
    Config();

    // Reads config.json; a missing or damaged file leaves the fields as they
    // are and the file untouched. Creates cookies/ and tmp/.
    void load();

    // Writes config.json whole, owner-only. Throws when it cannot.
    void save() const;

    // Address and token both present.
    bool connected() const { return !server_url.empty() && !device_token.empty(); }

    std::string server_url;
    std::string device_token;
    std::string nickname;
};

}  // namespace pelivo::state
