#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "automation/driver/driver_process.h"
#include "automation/driver/errors.h"
#include "automation/driver/frame_codec.h"
#include "automation/driver/signal.h"
#include "automation/driver/types.h"
#include "common/json.h"

// One conversation with one driver process: frames out and in, replies
// matched to calls by id, events handed to the objects they name, and the
// object registry kept from `__create__`, `__adopt__` and `__dispose__`.
//
// A driver that exits, or sends something that is not a well-formed message
// about objects we know, ends the connection: every waiting call fails at
// once with a DriverConnectionError naming the cause, the driver and its
// browsers are killed, and every later call fails the same way.
//
// Thread safety: a connection belongs to the loop it was opened on; call it,
// and use its objects, from that loop only. Several connections may share
// one loop.
namespace pelivo::automation::driver {

class RemoteObject;
class Playwright;

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    // Starts the driver with `command` on the calling coroutine's executor
    // and greets it. Throws DriverConnectionError when the driver cannot be
    // started or does not answer within `timeout`.
    static boost::asio::awaitable<std::shared_ptr<Connection>> open(DriverCommand command,
                                                                    Timeout timeout = Timeout{
                                                                        60'000});

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    std::shared_ptr<Playwright> playwright() const { return playwright_; }
    const boost::asio::any_io_executor& executor() const { return executor_; }
    bool is_closed() const { return closed_; }

    // The driver process and, below it, the browsers it started.
    int driver_pid() const;
    std::vector<ProcessIdentity> processes() const;

    // Sends one call and waits for its reply's `result` (an empty object when
    // the method returns nothing). `timeout` travels to the driver, which
    // enforces it; should the driver not answer well past it, the call fails
    // here with a TimeoutError all the same. A cancelled wait tells the driver
    // to abandon the call.
    boost::asio::awaitable<Json> call(std::string guid, std::string method, Json params,
                                      Timeout timeout);

    // Sends one call whose reply nobody waits for.
    void post(std::string guid, std::string method, Json params);

    // Ends the driver the polite way: it closes its browsers and exits. After
    // `grace` (or if the wait is cancelled) it is killed with everything below
    // it. Safe to call more than once; never throws but for cancellation.
    boost::asio::awaitable<void> close(Timeout grace = Timeout{10'000});

    // Kills the driver and everything below it now, failing every waiting call
    // with `reason`.
    void terminate(const std::string& reason);

    // Remembers the processes below the driver as they are now, so that they
    // are ended with it even if the driver dies first (called after launches).
    void note_processes();

    // The object a driver message refers to as {"guid": ...}; throws
    // DriverConnectionError when there is none of that type.
    template <typename T>
    std::shared_ptr<T> resolve(const Json& reference) const {
        auto object = std::dynamic_pointer_cast<T>(_find_reference(reference));
        if (!object) {
            throw DriverConnectionError("浏览器驱动返回的对象类型不符: " + reference.dump());
        }
        return object;
    }

    std::shared_ptr<RemoteObject> find(const std::string& guid) const;

  private:
    struct Pending;

    Connection(const boost::asio::any_io_executor& executor, const DriverCommand& command);

    static boost::asio::awaitable<void> _read_loop(std::shared_ptr<Connection> self);
    static boost::asio::awaitable<void> _read_errors(std::shared_ptr<Connection> self);
    static boost::asio::awaitable<void> _write_loop(std::shared_ptr<Connection> self);

    std::int64_t _send(const std::string& guid, const std::string& method, const Json& params,
                       Timeout timeout);
    void _abort(std::int64_t id, const std::string& guid, const std::string& reason);
    void _dispatch(const std::string& frame);
    void _dispatch_reply(const Json& message);
    void _create(const std::string& parent, const Json& params);
    void _adopt(const std::string& parent, const Json& params);
    void _dispose(const std::string& guid, const std::exception_ptr& reason);
    std::shared_ptr<RemoteObject> _find_reference(const Json& reference) const;
    void _fail(std::exception_ptr reason);
    std::string _exit_description();

    boost::asio::any_io_executor executor_;
    std::unique_ptr<DriverProcess> process_;
    FrameDecoder decoder_;
    std::unordered_map<std::string, std::shared_ptr<RemoteObject>> objects_;
    std::shared_ptr<Playwright> playwright_;
    std::unordered_map<std::int64_t, std::shared_ptr<Pending>> pending_;
    std::set<std::int64_t>
        unanswered_;  // ids whose replies are dropped (posted or abandoned calls)
    std::int64_t next_id_ = 1;
    std::string outgoing_;  // frames waiting for the writer
    bool writing_ = false;  // the writer coroutine runs
    bool closed_ = false;
    bool closing_ = false;
    std::exception_ptr close_reason_;
    std::shared_ptr<Signal<bool>> reader_done_;  // set when the frame reader has stopped
    std::shared_ptr<Signal<bool>> errors_done_;  // set when the driver's stderr has ended
    std::string error_tail_;  // the driver's last words on stderr, for failure texts
    std::vector<ProcessIdentity> known_processes_;
};

}  // namespace pelivo::automation::driver
