#include "automation/driver/connection.h"

#include <array>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "automation/driver/browser_context.h"
#include "automation/driver/element_handle.h"
#include "automation/driver/frame.h"
#include "automation/driver/page.h"
#include "automation/driver/playwright.h"
#include "automation/driver/remote_object.h"

#ifndef _WIN32
#include <csignal>
#endif

namespace asio = boost::asio;

namespace pelivo::automation::driver {
namespace {

// How long past its own time limit a call may stay unanswered before the
// client gives up on the driver's behalf.
constexpr Timeout REPLY_GRACE{5'000};

// How much of the driver's standard error to keep for failure texts.
constexpr std::size_t ERROR_TAIL_BYTES = 4096;

std::string shorten(std::string_view text, std::size_t limit = 300) {
    if (text.size() <= limit) {
        return std::string(text);
    }
    return std::string(text.substr(0, limit)) + "...";
}

std::string dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Text of a string field that may be absent or of another type.
std::string text_field(const Json& object, const char* key, std::string fallback = {}) {
    if (object.is_object()) {
        if (auto it = object.find(key); it != object.end() && it->is_string()) {
            return it->get<std::string>();
        }
    }
    return fallback;
}

std::exception_ptr driver_failure(const Json& message) {
    const Json& outer = message["error"];
    const Json& error = outer.is_object() && outer.contains("error") ? outer["error"] : outer;
    std::string text = text_field(error, "message", "浏览器驱动报告了未说明的错误");
    std::string name = text_field(error, "name", "Error");
    std::vector<std::string> call_log;
    if (auto log = message.find("log"); log != message.end() && log->is_array()) {
        for (const auto& line : *log) {
            if (line.is_string()) {
                call_log.push_back(line.get<std::string>());
            }
        }
    }
    if (name == "TimeoutError") {
        return std::make_exception_ptr(
            TimeoutError(std::move(text), std::move(name), std::move(call_log)));
    }
    if (name == "TargetClosedError") {
        return std::make_exception_ptr(
            TargetClosedError(std::move(text), std::move(name), std::move(call_log)));
    }
    return std::make_exception_ptr(
        DriverError(std::move(text), std::move(name), std::move(call_log)));
}

// A pipe whose reader died must fail our write, not end our process.
void ignore_broken_pipes() {
#ifndef _WIN32
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
#endif
}

}  // namespace

struct Connection::Pending {
    explicit Pending(const asio::any_io_executor& executor) : reply(executor) {}
    Signal<Json> reply;
};

Connection::Connection(const asio::any_io_executor& executor, const DriverCommand& command)
    : executor_(executor),
      process_(std::make_unique<DriverProcess>(executor, command)),
      reader_done_(std::make_shared<Signal<bool>>(executor)),
      errors_done_(std::make_shared<Signal<bool>>(executor)) {}

Connection::~Connection() = default;

asio::awaitable<std::shared_ptr<Connection>> Connection::open(DriverCommand command,
                                                              Timeout timeout) {
    ignore_broken_pipes();
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Connection> self(new Connection(executor, command));
    self->objects_[""] = std::make_shared<RemoteObject>(self, "Root", "", Json::object());
    asio::co_spawn(executor, _read_loop(self), asio::detached);
    asio::co_spawn(executor, _read_errors(self), asio::detached);

    std::exception_ptr failure;
    try {
        Json greeting = {{"sdkLanguage", "javascript"}};
        Json result = co_await self->call("", "initialize", std::move(greeting), timeout);
        self->playwright_ = self->resolve<Playwright>(
            result.contains("playwright") ? result["playwright"] : Json());
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        self->_fail(failure);
        std::rethrow_exception(failure);
    }
    co_return self;
}

int Connection::driver_pid() const {
    return process_->pid();
}

std::vector<ProcessIdentity> Connection::processes() const {
    return process_->tree();
}

void Connection::note_processes() {
    for (const auto& process : process_->tree()) {
        bool known = false;
        for (const auto& seen : known_processes_) {
            known = known || (seen.pid == process.pid && seen.start_time == process.start_time);
        }
        if (!known) {
            known_processes_.push_back(process);
        }
    }
}

asio::awaitable<Json> Connection::call(std::string guid, std::string method, Json params,
                                       Timeout timeout) {
    if (closed_) {
        std::rethrow_exception(close_reason_);
    }
    auto self = shared_from_this();  // the reply arrives through us
    auto pending = std::make_shared<Pending>(executor_);
    auto id = _send(guid, method, params, timeout);
    pending_[id] = pending;

    std::optional<Json> result;
    try {
        auto deadline =
            timeout.count() > 0 ? Clock::now() + timeout + REPLY_GRACE : Clock::time_point::max();
        result = co_await pending->reply.wait(deadline);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted && !pending->reply.done()) {
            _abort(id, guid, "cancelled");
        }
        throw;
    }
    if (!result) {
        _abort(id, guid, "timeout");
        throw timeout_error(timeout.count(), "a reply from the browser driver to " + method);
    }
    co_return std::move(*result);
}

void Connection::post(std::string guid, std::string method, Json params) {
    if (closed_ || closing_) {
        return;
    }
    unanswered_.insert(_send(guid, method, params, NO_TIMEOUT));
}

std::int64_t Connection::_send(const std::string& guid, const std::string& method,
                               const Json& params, Timeout timeout) {
    auto id = next_id_++;
    // The driver dies on a request without metadata, so there always is one.
    Json metadata = Json::object();
    if (timeout.count() > 0) {
        metadata["timeout"] = timeout.count();
    }
    Json message = {{"id", id},
                    {"guid", guid},
                    {"method", method},
                    {"params", params.is_object() ? params : Json::object()},
                    {"metadata", std::move(metadata)}};
    append_frame(outgoing_, dump(message));
    if (!writing_) {
        writing_ = true;
        asio::co_spawn(executor_, _write_loop(shared_from_this()), asio::detached);
    }
    return id;
}

void Connection::_abort(std::int64_t id, const std::string& guid, const std::string& reason) {
    if (pending_.erase(id) == 0 || closed_) {
        return;
    }
    unanswered_.insert(id);  // the driver still answers, with an AbortError nobody reads
    Json message = {{"guid", guid},
                    {"method", "__abort__"},
                    {"params", {{"id", id}, {"reason", reason}}},
                    {"metadata", Json::object()}};
    append_frame(outgoing_, dump(message));
    if (!writing_) {
        writing_ = true;
        asio::co_spawn(executor_, _write_loop(shared_from_this()), asio::detached);
    }
}

asio::awaitable<void> Connection::_write_loop(std::shared_ptr<Connection> self) {
    std::string batch;
    while (!self->outgoing_.empty() && !self->closed_) {
        batch.clear();
        batch.swap(self->outgoing_);
        auto [ec, written] = co_await asio::async_write(
            self->process_->input(), asio::buffer(batch), asio::as_tuple(asio::use_awaitable));
        (void)written;
        if (ec) {
            self->writing_ = false;
            if (!self->closing_) {
                self->terminate("无法向浏览器驱动发送消息: " + ec.message());
            }
            co_return;
        }
    }
    self->writing_ = false;
}

asio::awaitable<void> Connection::_read_loop(std::shared_ptr<Connection> self) {
    std::array<char, 64 * 1024> buffer;
    std::exception_ptr failure;
    try {
        for (;;) {
            auto [ec, n] = co_await self->process_->output().async_read_some(
                asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
            if (ec) {
                break;
            }
            self->decoder_.feed(buffer.data(), n);
            while (auto frame = self->decoder_.next()) {
                self->_dispatch(*frame);
                if (self->closed_) {
                    break;
                }
            }
            if (self->closed_) {
                break;
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    self->reader_done_->set(true);
    if (self->closed_) {
        co_return;
    }
    if (self->closing_) {
        self->_fail(std::make_exception_ptr(DriverConnectionError("浏览器驱动连接已关闭")));
        co_return;
    }
    if (!failure) {
        // The driver went away: collect its last words, then tell everyone.
        auto cut_short = self->decoder_.pending_bytes();
        self->process_->kill_tree();
        try {
            co_await self->errors_done_->wait(Clock::now() + Timeout{1'000});
        } catch (...) {
        }
        std::string text = cut_short > 0
                               ? "浏览器驱动的消息在中途断开（已收到 " + std::to_string(cut_short) +
                                     " 字节），" + self->_exit_description()
                               : self->_exit_description();
        failure = std::make_exception_ptr(DriverConnectionError(text));
    }
    self->_fail(failure);
}

asio::awaitable<void> Connection::_read_errors(std::shared_ptr<Connection> self) {
    std::array<char, 4096> buffer;
    for (;;) {
        auto [ec, n] = co_await self->process_->errors().async_read_some(
            asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            break;
        }
        self->error_tail_.append(buffer.data(), n);
        if (self->error_tail_.size() > ERROR_TAIL_BYTES) {
            self->error_tail_.erase(0, self->error_tail_.size() - ERROR_TAIL_BYTES);
        }
    }
    self->errors_done_->set(true);
}

std::string Connection::_exit_description() {
    std::string text = "浏览器驱动已退出";
    if (auto code = process_->exit_code()) {
        text += "（退出码 " + std::to_string(*code) + "）";
    }
    // Say why in a few lines: the last line naming an error (node's own
    // "Error: Cannot find module ..." sits above its stack), then the last lines.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < error_tail_.size()) {
        auto end = error_tail_.find('\n', start);
        if (end == std::string::npos) {
            end = error_tail_.size();
        }
        auto line = error_tail_.substr(start, end - start);
        if (line.find_first_not_of(" \t\r") != std::string::npos) {
            lines.push_back(line);
        }
        start = end + 1;
    }
    std::string why;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (it->find("Error") != std::string::npos) {
            why = *it;
            break;
        }
    }
    for (std::size_t i = lines.size() > 3 ? lines.size() - 3 : 0; i < lines.size(); ++i) {
        if (lines[i] != why) {
            why += (why.empty() ? "" : "\n") + lines[i];
        }
    }
    if (!why.empty()) {
        text += ": " + shorten(why, 1000);
    }
    return text;
}

void Connection::_dispatch(const std::string& frame) {
    Json message;
    try {
        message = Json::parse(frame);
    } catch (const Json::exception& e) {
        // A page's text cut inside a surrogate pair arrives as a lone
        // surrogate escape; it stands for no character and becomes U+FFFD.
        const std::string mended = replace_lone_surrogates(frame);
        if (mended == frame || !Json::accept(mended)) {
            throw DriverConnectionError("浏览器驱动发来的消息不是合法的 JSON（" +
                                        std::string(e.what()) + "）: " + shorten(frame));
        }
        message = Json::parse(mended);
    }
    if (!message.is_object()) {
        throw DriverConnectionError("浏览器驱动发来的消息格式不符: " + shorten(frame));
    }
    try {
        if (auto id = message.find("id"); id != message.end() && !id->is_null()) {
            _dispatch_reply(message);
            return;
        }
        const auto guid = message.at("guid").get<std::string>();
        const auto method = message.at("method").get<std::string>();
        const Json params = message.contains("params") && message["params"].is_object()
                                ? message["params"]
                                : Json::object();
        if (method == "__create__") {
            _create(guid, params);
        } else if (method == "__adopt__") {
            _adopt(guid, params);
        } else if (method == "__dispose__") {
            _dispose(guid, target_closed());
        } else {
            auto object = find(guid);
            if (!object) {
                throw DriverConnectionError("浏览器驱动发来的事件 " + method + " 指向未知对象 " +
                                            guid);
            }
            object->_dispatch(method, params);
        }
    } catch (const DriverConnectionError&) {
        throw;
    } catch (const std::exception& e) {
        throw DriverConnectionError("浏览器驱动发来的消息无法处理（" + std::string(e.what()) +
                                    "）: " + shorten(frame));
    }
}

void Connection::_dispatch_reply(const Json& message) {
    const Json& id_field = message["id"];
    if (!id_field.is_number_integer()) {
        throw DriverConnectionError("浏览器驱动的回复编号无效: " + dump(id_field));
    }
    auto id = id_field.get<std::int64_t>();
    auto it = pending_.find(id);
    if (it == pending_.end()) {
        if (unanswered_.erase(id) > 0) {
            return;
        }
        throw DriverConnectionError("浏览器驱动回复了不存在的调用 " + std::to_string(id));
    }
    auto pending = it->second;
    pending_.erase(it);
    if (message.contains("error")) {
        pending->reply.fail(driver_failure(message));
    } else if (auto result = message.find("result");
               result != message.end() && result->is_object()) {
        pending->reply.set(*result);
    } else {
        pending->reply.set(Json::object());  // void methods send no result at all
    }
}

namespace {

std::shared_ptr<RemoteObject> make_object(const std::shared_ptr<Connection>& connection,
                                          const std::string& type, const std::string& guid,
                                          Json initializer) {
    if (type == "Playwright") {
        return std::make_shared<Playwright>(connection, type, guid, std::move(initializer));
    }
    if (type == "BrowserType") {
        return std::make_shared<BrowserType>(connection, type, guid, std::move(initializer));
    }
    if (type == "Browser") {
        return std::make_shared<Browser>(connection, type, guid, std::move(initializer));
    }
    if (type == "BrowserContext") {
        return std::make_shared<BrowserContext>(connection, type, guid, std::move(initializer));
    }
    if (type == "Page") {
        return std::make_shared<Page>(connection, type, guid, std::move(initializer));
    }
    if (type == "Frame") {
        return std::make_shared<Frame>(connection, type, guid, std::move(initializer));
    }
    if (type == "ElementHandle" || type == "JSHandle") {
        return std::make_shared<ElementHandle>(connection, type, guid, std::move(initializer));
    }
    // Requests, responses, dialogs, tracing...: kept so that messages about them resolve.
    return std::make_shared<RemoteObject>(connection, type, guid, std::move(initializer));
}

}  // namespace

void Connection::_create(const std::string& parent_guid, const Json& params) {
    auto parent = find(parent_guid);
    if (!parent) {
        throw DriverConnectionError("浏览器驱动在未知对象 " + parent_guid + " 下创建对象");
    }
    const auto type = params.at("type").get<std::string>();
    const auto guid = params.at("guid").get<std::string>();
    if (objects_.count(guid)) {
        throw DriverConnectionError("浏览器驱动重复创建对象 " + guid);
    }
    Json initializer = params.contains("initializer") && params["initializer"].is_object()
                           ? params["initializer"]
                           : Json::object();
    auto object = make_object(shared_from_this(), type, guid, std::move(initializer));
    object->parent_guid_ = parent_guid;
    parent->children_.push_back(guid);
    objects_[guid] = object;
    object->_on_created();
}

void Connection::_adopt(const std::string& parent_guid, const Json& params) {
    auto parent = find(parent_guid);
    const auto guid = params.at("guid").get<std::string>();
    auto child = find(guid);
    if (!parent || !child) {
        throw DriverConnectionError("浏览器驱动转交了未知对象 " + guid);
    }
    if (auto old_parent = find(child->parent_guid_)) {
        std::erase(old_parent->children_, guid);
    }
    child->parent_guid_ = parent_guid;
    parent->children_.push_back(guid);
}

void Connection::_dispose(const std::string& guid, const std::exception_ptr& reason) {
    auto object = find(guid);
    if (!object) {
        throw DriverConnectionError("浏览器驱动释放了未知对象 " + guid);
    }
    // Children first, so that a page's frames are gone before the page says so.
    for (const auto& child : std::vector<std::string>(object->children_)) {
        if (objects_.count(child)) {
            _dispose(child, reason);
        }
    }
    if (auto parent = find(object->parent_guid_)) {
        std::erase(parent->children_, guid);
    }
    objects_.erase(guid);
    object->_dispose(reason);
}

std::shared_ptr<RemoteObject> Connection::find(const std::string& guid) const {
    auto it = objects_.find(guid);
    return it == objects_.end() ? nullptr : it->second;
}

std::shared_ptr<RemoteObject> Connection::_find_reference(const Json& reference) const {
    if (!reference.is_object() || !reference.contains("guid") || !reference["guid"].is_string()) {
        throw DriverConnectionError("浏览器驱动返回的对象引用无效: " + shorten(dump(reference)));
    }
    auto object = find(reference["guid"].get<std::string>());
    if (!object) {
        throw DriverConnectionError("浏览器驱动引用了未知对象 " +
                                    reference["guid"].get<std::string>());
    }
    return object;
}

asio::awaitable<void> Connection::close(Timeout grace) {
    auto self = shared_from_this();
    if (closed_ || closing_) {
        co_return;
    }
    closing_ = true;
    note_processes();
    process_->close_input();
    std::exception_ptr cancelled;
    try {
        co_await reader_done_->wait(Clock::now() + grace);
    } catch (...) {
        cancelled = std::current_exception();
    }
    _fail(std::make_exception_ptr(DriverConnectionError("浏览器驱动连接已关闭")));
    if (cancelled) {
        std::rethrow_exception(cancelled);
    }
}

void Connection::terminate(const std::string& reason) {
    _fail(std::make_exception_ptr(DriverConnectionError(reason)));
}

void Connection::_fail(std::exception_ptr reason) {
    if (closed_) {
        return;
    }
    closed_ = true;
    close_reason_ = reason;
    // End the processes first: nothing below may run on after us. A browser
    // whose driver died first now hangs below init, its renderers in its
    // process group: kill_processes() takes the groups of the known leaders.
    auto doomed = process_->tree();
    doomed.insert(doomed.end(), known_processes_.begin(), known_processes_.end());
    process_->kill_tree();
    kill_processes(doomed);

    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [id, call] : pending) {
        call->reply.fail(reason);
    }
    auto objects = std::move(objects_);
    objects_.clear();
    for (auto& [guid, object] : objects) {
        object->_dispose(reason);
    }
}

}  // namespace pelivo::automation::driver
