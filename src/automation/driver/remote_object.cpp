/*
 * Links local objects to their counterparts in the driver, addressed by guid. Requests leave
 * through _call, which awaits the reply, or _post, which does not. Events enter through _dispatch,
 * which updates the object and then runs subscribers; _dispose ends the object and runs its gone
 * handlers. Both kinds of handler share one table, and a Subscription holds the id that removes
 * its entry.
 */
#include "automation/driver/remote_object.h"

#include "common/log.h"

namespace pelivo::automation::driver {

Subscription::Subscription(Subscription&& other) noexcept
    : target_(std::move(other.target_)), id_(std::exchange(other.id_, 0)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        // Drops the handler held so far before taking over the new one; without the check above,
        // self-assignment would lose its own handler. The source is left with id 0, so its reset()
        // unsubscribes nothing.
        reset();
        target_ = std::move(other.target_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void Subscription::reset() {
    if (id_ != 0) {
        if (auto target = target_.lock()) {
            target->_unsubscribe(id_);
        }
        id_ = 0;
    }
    target_.reset();
}

RemoteObject::RemoteObject(const std::shared_ptr<Connection>& connection, std::string type,
                           std::string guid, Json initializer)
    : connection_(connection),
      executor_(connection->executor()),
      type_(std::move(type)),
      guid_(std::move(guid)),
      initializer_(std::move(initializer)) {}

Subscription RemoteObject::on(std::string event, EventHandler handler) {
    auto id = next_handler_++;
    handlers_[id] = Handler{std::move(event), std::move(handler), nullptr};
    return Subscription(weak_from_this(), id);
}

Subscription RemoteObject::on_gone(GoneHandler handler) {
    auto id = next_handler_++;
    handlers_[id] = Handler{std::string(), nullptr, std::move(handler)};
    return Subscription(weak_from_this(), id);
}

boost::asio::awaitable<Json> RemoteObject::_call(std::string method, Json params, Timeout timeout) {
    auto connection = _connection();
    // A disposed object on a live connection reports its own closing; when the whole connection is
    // closed, the call goes on and the error is left to the connection.
    if (disposed_ && !connection->is_closed()) {
        std::rethrow_exception(target_closed());
    }
    co_return co_await connection->call(guid_, std::move(method), std::move(params), timeout);
}

void RemoteObject::_post(std::string method, Json params) {
    if (auto connection = connection_.lock(); connection && !disposed_) {
        connection->post(guid_, std::move(method), std::move(params));
    }
}

std::shared_ptr<Connection> RemoteObject::_connection() const {
    auto connection = connection_.lock();
    if (!connection) {
        throw DriverConnectionError("浏览器驱动连接已关闭");
    }
    return connection;
}

boost::asio::any_io_executor RemoteObject::_executor() const {
    // A copy taken at construction, so it can be had after the connection is gone.
    return executor_;
}

std::shared_ptr<RemoteObject> RemoteObject::_parent() const {
    auto connection = connection_.lock();
    return connection ? connection->find(parent_guid_) : nullptr;
}

void RemoteObject::_on_event(const std::string&, const Json&) {}

void RemoteObject::_emit(const std::string& event, const Json& params) {
    // Handlers may subscribe or unsubscribe while we go: walk a snapshot of the ids.
    std::vector<std::uint64_t> ids;
    for (const auto& [id, handler] : handlers_) {
        if (handler.on_event && handler.event == event) {
            ids.push_back(id);
        }
    }
    for (auto id : ids) {
        // With handlers 1 and 2, if 1 removes 2, this lookup fails and 2 is skipped; one added
        // meanwhile waits for the next event.
        auto it = handlers_.find(id);
        if (it == handlers_.end()) {
            continue;
        }
        auto handler = it->second.on_event;  // the handler may unsubscribe itself
        try {
            handler(params);
        } catch (const std::exception& e) {
            log::warning("浏览器事件处理失败 (" + type_ + "." + event + "): " + e.what());
        }
    }
}

void RemoteObject::_notify_gone(const std::exception_ptr& reason) {
    std::vector<GoneHandler> handlers;
    for (auto it = handlers_.begin(); it != handlers_.end();) {
        if (it->second.on_gone) {
            // Taken out of the table before the loop below, so a crash followed by disposal runs a
            // handler once. It still runs if its Subscription is reset meanwhile, so it must own
            // what it touches.
            handlers.push_back(std::move(it->second.on_gone));
            it = handlers_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& handler : handlers) {
        try {
            handler(reason);
        } catch (const std::exception& e) {
            log::warning("浏览器对象关闭处理失败 (" + type_ + "): " + e.what());
        }
    }
}

void RemoteObject::_dispatch(const std::string& method, const Json& params) {
    // The object's state comes first: a frameAttached subscriber already finds the frame in
    // frames().
    _on_event(method, params);
    _emit(method, params);
}

void RemoteObject::_dispose(const std::exception_ptr& reason) {
    if (disposed_) {
        return;
    }
    // Set first, so a nested _dispose returns above and handlers that use _call or _post find the
    // object already closed.
    disposed_ = true;
    _on_gone();
    _notify_gone(reason);
    handlers_.clear();
}

std::exception_ptr target_closed(const std::string& detail) {
    return std::make_exception_ptr(TargetClosedError(
        detail.empty() ? "Target page, context or browser has been closed" : detail,
        "TargetClosedError"));
}

}  // namespace pelivo::automation::driver
