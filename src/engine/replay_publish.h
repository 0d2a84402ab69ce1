#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/json.h"
#include "engine/login_flow.h"
#include "engine/publish_path.h"
#include "net/api.h"

// Recorded-flow publishing: when the back-end holds a flow for a task's
// platform, the task is published by replaying it on the one persistent
// replay profile instead of by the built-in publisher.
//
// Thread safety: everything here runs on the worker's loop; back-end calls
// and file reads go to the helper pool.
namespace pelivo::engine {

// A platform's flow as the replay uses it.
struct ReplayFlow {
    Json steps;  // a non-empty JSON array
    std::string start_url;
};

// The platform's flow, or nullopt when the back-end holds none or one
// without steps. A failed lookup throws (ApiError).
boost::asio::awaitable<std::optional<ReplayFlow>> fetch_flow(
    std::shared_ptr<const net::ApiClient> api, boost::asio::thread_pool& pool,
    std::string platform);

// How many steps the platform's flow has; 0 when there is no flow to replay,
// a failed lookup included. Only a cancellation gets through.
boost::asio::awaitable<std::size_t> recorded_flow_steps(std::shared_ptr<const net::ApiClient> api,
                                                        boost::asio::thread_pool& pool,
                                                        std::string platform);

// Replays the platform's flow for one task on the persistent profile
// (browser_profiles/xhs_publish) with the session file's cookies added, and
// saves the profile's state back into the session file whatever the replay's
// outcome. Progress goes to `on_message` (status "info") when one is given.
// Never throws but for a cancellation; the result has no step lines. A
// replay that fails with its page open brings the page's evidence, or hands
// it to the request's on_cancelled when it is cancelled.
boost::asio::awaitable<PublishResult> replay_publish(std::shared_ptr<const net::ApiClient> api,
                                                     boost::asio::thread_pool& pool,
                                                     PublishRequest request,
                                                     MessageFn on_message = {});

// replay_publish as a publishing path.
PublishPath replay_publish_path(std::shared_ptr<const net::ApiClient> api,
                                boost::asio::thread_pool& pool);

// Runs `path` once no other replay holds the profile folder, which every
// replay shares: a second replay waits for the first (inside its own task
// time limit) instead of failing on a locked profile. `on_wait` is called
// once when it has to wait.
boost::asio::awaitable<PublishResult> replay_in_turn(PublishPath path, PublishRequest request,
                                                     std::function<void()> on_wait);

// The tag text of a task's topics: "美食,#旅行， 穿搭" gives "#美食 #旅行 #穿搭";
// at most 10 tags.
std::string _topics_to_tags(std::string_view topics);

}  // namespace pelivo::engine
