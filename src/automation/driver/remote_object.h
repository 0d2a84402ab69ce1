#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "automation/driver/types.h"
#include "common/json.h"

// The client half of an object that lives in the driver (a browser, a page,
// a frame, ...). The connection creates one for every `__create__` it reads
// and forgets it at `__dispose__`; the object keeps whatever state the
// driver's events update (a frame's address, a page's frames) and lets
// others subscribe to those events.
//
// Thread safety: everything here belongs to the loop that owns the connection.
namespace pelivo::automation::driver {

class Connection;
class RemoteObject;

using EventHandler = std::function<void(const Json& params)>;
using GoneHandler = std::function<void(const std::exception_ptr& reason)>;

// Keeps a handler registered until it is destroyed or reset.
class Subscription {
  public:
    Subscription() = default;
    Subscription(std::weak_ptr<RemoteObject> target, std::uint64_t id)
        : target_(std::move(target)), id_(id) {}
    ~Subscription() { reset(); }
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    void reset();

  private:
    std::weak_ptr<RemoteObject> target_;
    std::uint64_t id_ = 0;
};

class RemoteObject : public std::enable_shared_from_this<RemoteObject> {
  public:
    RemoteObject(const std::shared_ptr<Connection>& connection, std::string type, std::string guid,
                 Json initializer);
    virtual ~RemoteObject() = default;
    RemoteObject(const RemoteObject&) = delete;
    RemoteObject& operator=(const RemoteObject&) = delete;

    const std::string& guid() const { return guid_; }
    const std::string& type() const { return type_; }
    const Json& initializer() const { return initializer_; }

    // True once the driver disposed of it or the connection ended.
    bool is_disposed() const { return disposed_; }

    // `handler` runs for each `event` this object receives from now on, after
    // the object has updated its own state. A handler that throws is logged
    // and otherwise ignored.
    [[nodiscard]] Subscription on(std::string event, EventHandler handler);

    // `handler` runs once when the object goes away (disposed, closed, crashed
    // or the connection lost), with the failure that waits on it should raise.
    [[nodiscard]] Subscription on_gone(GoneHandler handler);

  protected:
    // Sends `method` to this object and waits for the reply's result (an
    // empty object for a void method). Fails at once when the object is gone.
    boost::asio::awaitable<Json> _call(std::string method, Json params = Json::object(),
                                       Timeout timeout = NO_TIMEOUT);
    // Sends without waiting; the reply is dropped.
    void _post(std::string method, Json params = Json::object());

    std::shared_ptr<Connection> _connection() const;
    boost::asio::any_io_executor _executor() const;
    // The object this one was created under (or adopted by), if still known.
    std::shared_ptr<RemoteObject> _parent() const;

    template <typename T>
    std::shared_ptr<T> _self() {
        return std::static_pointer_cast<T>(shared_from_this());
    }

    // Hooks for the typed objects.
    virtual void _on_created() {}
    virtual void _on_event(const std::string& method, const Json& params);
    virtual void _on_gone() {}

    void _emit(const std::string& event, const Json& params);
    // Ends every wait on this object with `reason` (the object stays usable
    // as far as the driver allows; used for detached frames and crashes).
    void _notify_gone(const std::exception_ptr& reason);

    // Resolves {"guid": ...} in a driver message to the object of type T.
    template <typename T>
    std::shared_ptr<T> _resolve(const Json& reference) const;

  private:
    friend class Connection;
    friend class Subscription;

    struct Handler {
        std::string event;  // empty for a gone handler
        EventHandler on_event;
        GoneHandler on_gone;
    };

    void _unsubscribe(std::uint64_t id) { handlers_.erase(id); }
    void _dispatch(const std::string& method, const Json& params);
    void _dispose(const std::exception_ptr& reason);

    std::weak_ptr<Connection> connection_;
    boost::asio::any_io_executor executor_;
    std::string type_;
    std::string guid_;
    Json initializer_;
    std::string parent_guid_;
    std::vector<std::string> children_;  // guids, in creation order
    std::map<std::uint64_t, Handler> handlers_;
    std::uint64_t next_handler_ = 1;
    bool disposed_ = false;
};

// The reason a call on a gone page, context or browser fails with.
std::exception_ptr target_closed(const std::string& detail = {});

}  // namespace pelivo::automation::driver

#include "automation/driver/connection.h"

namespace pelivo::automation::driver {

template <typename T>
std::shared_ptr<T> RemoteObject::_resolve(const Json& reference) const {
    auto connection = _connection();
    return connection->template resolve<T>(reference);
}

}  // namespace pelivo::automation::driver
