#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/writable_pipe.hpp>

// The driver as a child process: `node cli.js run-driver` with its standard
// streams on pipes, in a process group of its own (a terminal's Ctrl-C is
// ours to handle, not the driver's), and tied to our life so that it dies
// with us even if we crash or are killed: on Linux by a death signal from the
// kernel (its browsers then end when their pipe to it closes), on Windows by
// the program's kill-on-close job, which its browsers join too; there it also
// starts without a console window. The browsers it starts sit below it in the
// process tree, each in a process group of its own; kill_tree() reaches them
// all.
//
// Thread safety: one loop owns the object; use it from that loop only.
namespace pelivo::automation::driver {

struct DriverCommand {
    std::filesystem::path program;       // node
    std::vector<std::string> arguments;  // e.g. {".../cli.js", "run-driver"}
};

// A process as seen at one moment: its id and its start time, so that an id
// the system gave to a newer process is never mistaken for it.
struct ProcessIdentity {
    int pid = 0;
    unsigned long long start_time = 0;
    int group = 0;  // its process group when seen (0: unknown)
};

class DriverProcess {
  public:
    // Starts `command`. Throws DriverConnectionError when it cannot be started.
    DriverProcess(const boost::asio::any_io_executor& executor, const DriverCommand& command);
    // Ends the driver and everything below it if they still run.
    ~DriverProcess();
    DriverProcess(const DriverProcess&) = delete;
    DriverProcess& operator=(const DriverProcess&) = delete;

    int pid() const { return pid_; }
    boost::asio::writable_pipe& input() { return input_; }
    boost::asio::readable_pipe& output() { return output_; }
    boost::asio::readable_pipe& errors() { return errors_; }

    // The driver reads end-of-input as "close your browsers and exit".
    void close_input();

    // False once the driver has exited (and been reaped).
    bool running();
    // The exit code once it has exited: negative for a signal.
    std::optional<int> exit_code() const { return exit_code_; }

    // The driver and every process below it, as of now.
    std::vector<ProcessIdentity> tree() const;

    // Ends the driver and every process below it at once; reaps the driver.
    void kill_tree();

  private:
    struct Child;
    std::unique_ptr<Child> child_;
    boost::asio::writable_pipe input_;
    boost::asio::readable_pipe output_;
    boost::asio::readable_pipe errors_;
    int pid_ = -1;
    std::optional<int> exit_code_;
};

// Every live process below `root` (and `root` itself), from the system's
// process table. Empty where the system gives no such view.
std::vector<ProcessIdentity> process_tree(int root);

// Ends those of `processes` that still run as the same process, and the
// whole process group of each that led one (a browser's renderers stay in
// its group even once they have lost their parent).
void kill_processes(const std::vector<ProcessIdentity>& processes);

// Whether `process` still runs (a zombie waiting to be reaped does not count).
bool is_running(const ProcessIdentity& process);

}  // namespace pelivo::automation::driver
