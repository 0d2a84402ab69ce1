#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "automation/publish_request.h"

namespace pelivo::engine {

using automation::PublishRequest;
using automation::PublishResult;

// Runs on the worker's loop and may be cancelled at any of its waits (the
// task's time limit); it must then still close what it opened.
using PublishPath = std::function<boost::asio::awaitable<PublishResult>(PublishRequest)>;

// The built-in publisher of the creator portal, the path a task takes when
// its platform has no recorded flow.
PublishPath builtin_publish_path();

}  // namespace pelivo::engine
