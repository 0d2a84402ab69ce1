#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/json.h"
#include "common/temp_home.h"
#include "net/api.h"
#include "support/sim_fixture.h"
#include "vision/vision.h"

// What the image-recognition tests share: a private application directory
// with its own agent.log, the site addresses pointed at the in-process sim,
// an ApiClient with a token the sim accepts, a helper pool and a loop to run
// the vision coroutines on.
namespace pelivo::test {

// The model key the sim's model service accepts in these tests.
inline constexpr const char* MODEL_KEY = "sk-vision-test-5f3a9c";

class VisionTest : public SimTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    vision::VisionContext context() const;
    // Runs `task` on the test's loop until it ends (failing the test when it
    // takes unreasonably long).
    void run(boost::asio::awaitable<void> task);
    void poll() { run(vision::poll_vision_tasks(context())); }

    // A session file in cookies/ with the portal login, the main site's
    // web_session for the whole site domain, and a cookie of another site.
    // Without `web_session` the file has no web_session at all.
    std::filesystem::path write_session(const std::string& name, bool web_session = true);
    // accounts.json with one record per (platform, cookie file name).
    void write_accounts(const std::vector<std::pair<std::string, std::string>>& records);

    // vision_pending answers these tasks with these settings.
    void queue_tasks(const Json& tasks, const Json& vision_config);
    Json vision_config(const std::string& api_key = MODEL_KEY) const;
    // The model service's next answers, in order.
    void script_model(const Json& replies);

    Json vision_results();
    Json model_requests();
    Json image_requests();
    // The files that image recognition left in tmp/.
    std::vector<std::string> tmp_files() const;
    // agent.log as written so far.
    std::string log_text() const;
    // Lines of agent.log that contain `part`.
    std::vector<std::string> log_lines(const std::string& part) const;

    // Bytes that start like a file of `format` ("png", "jpeg", "webp", "gif"),
    // `size` long in all, with `seed` making them differ from others.
    static std::string image_bytes(const std::string& format, std::size_t size, char seed = 'a');
    std::string image_url(const std::string& name) const;

    std::unique_ptr<pelivo::testing::TempHome> home_;
    std::shared_ptr<const net::ApiClient> api_;
    std::unique_ptr<boost::asio::thread_pool> pool_;
    boost::asio::io_context io_;
};

// Lower-case hex SHA-256 of `bytes`.
std::string sha256_of(const std::string& bytes);

}  // namespace pelivo::test
