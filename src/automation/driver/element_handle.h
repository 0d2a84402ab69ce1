#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "automation/driver/remote_object.h"

namespace pelivo::automation::driver {

// A reference to one object in a page (an element, or any value kept by
// reference). The page keeps the object alive until the handle is disposed.
class ElementHandle : public RemoteObject {
  public:
    using RemoteObject::RemoteObject;

    // Runs `expression` with the element as first argument and `arg` as second.
    boost::asio::awaitable<Json> evaluate(std::string expression,
                                          std::optional<Json> arg = std::nullopt);

    // Local files for a file input (paths are made absolute).
    boost::asio::awaitable<void> set_input_files(std::vector<std::filesystem::path> files,
                                                 Timeout timeout = DEFAULT_TIMEOUT);

    boost::asio::awaitable<void> scroll_into_view_if_needed(Timeout timeout = DEFAULT_TIMEOUT);

    // Lets the page forget the object; does not wait.
    void dispose();
};

// Paths as the driver wants them: absolute and normalised.
Json absolute_paths(const std::vector<std::filesystem::path>& files);

}  // namespace pelivo::automation::driver
