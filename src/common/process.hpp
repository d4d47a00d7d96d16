// Child processes: a program started with explicit arguments and environment
// in a process group of its own, fed its standard input and drained of its
// standard output while it runs, and ended at a deadline.
//
// `spawn` starts the child and `Child::wait` follows it to its end on the
// calling thread; a `Child` belongs to one thread at a time. The child gets
// none of our descriptors besides 0 to 2, default signal dispositions and an
// empty signal mask; its standard error goes to /dev/null. When it ends, or
// when a `Child` is dropped before that, whatever still runs in its process
// group is killed and the child is reaped: no zombie, no stray descendant
// (unless the invocation leaves the group to run once the child exited by
// itself, `AfterExit::LeaveGroup`).
//
// Writing the input never ends our process with SIGPIPE: while `wait` has
// input to give it blocks SIGPIPE in the calling thread, consumes one that
// its own writes raised and then restores the thread's mask; the
// process-wide dispositions are never changed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/file.hpp"
#include "common/result.hpp"

namespace ambrel::process {

using Clock = std::chrono::steady_clock;

// What happens to standard input once the given bytes are written: a child
// that serves requests on it may take its end for "quit" before answering.
enum class AfterInput { Close, KeepOpen };

// What becomes of the rest of the child's process group (its background
// jobs) when the child exits by itself: killed, or left to run, as a shell
// leaves a script's `cmd &`. At the deadline, when the caller stopped it, or
// when a `Child` is dropped while the child still runs, the whole group is
// killed either way.
enum class AfterExit { KillGroup, LeaveGroup };

struct Invocation {
    std::string program;                   // run as given: no PATH search
    std::vector<std::string> arguments;    // after argv[0]
    std::optional<std::string> arg0;       // argv[0]; the program when none
    std::vector<std::string> environment;  // the whole environment, "NAME=value" each
    std::optional<std::string> input;      // standard input; none: /dev/null
    AfterInput after_input = AfterInput::Close;
    AfterExit after_exit = AfterExit::KillGroup;
    size_t output_cap = size_t{4} << 20;  // output beyond it is not read: the pipe is closed
};

enum class Ending {
    Exited,     // the child exited by itself
    Signalled,  // a signal that was not ours ended it
    TimedOut,   // still running at the deadline: killed
    Stopped,    // killed because the caller had read enough
};

struct Finished {
    Ending ending = Ending::Exited;
    int exit_status = -1;  // when Exited
    int signal = 0;        // when Signalled
    std::string output;    // standard output, at most the cap
    bool capped = false;   // the output reached the cap
    // The output was read to its end (or to the cap, or a read failed)
    // while the child still ran: what `output` holds is all it gave.
    bool output_done = false;
    bool succeeded() const { return ending == Ending::Exited && exit_status == 0; }
};

// Called with the output read so far whenever more arrived; true ends the
// child (Ending::Stopped).
using Enough = std::function<bool(std::string_view output)>;

class Child {
public:
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    // The child's process id, which is also its process group id; -1 once
    // it has been waited for.
    pid_t pid() const { return pid_; }

    // Writes the input as the child reads it and reads its output until it
    // exits, the deadline passes or `enough` holds. Output that the child
    // wrote before it exited is kept, but a descendant that holds the pipe
    // open does not hold the wait. Once only: a second call is an error, as
    // is a child reaped behind our back (SIGCHLD ignored) or a failed poll.
    Result<Finished> wait(Clock::time_point deadline, const Enough& enough = {});

private:
    friend Result<Child> spawn(const Invocation& invocation);
    Child() = default;
    // Kills what runs in the process group (the child itself when it still
    // runs; the rest of the group only when it runs or `after_exit_` says
    // so) and reaps the child; gives its wait status.
    int end(bool running);
    // Ends the child if it is still ours; forgets it either way.
    void discard();

    pid_t pid_ = -1;
    Fd pidfd_;             // readable once the child exits; absent on kernels without pidfd_open
    Fd output_;            // our end of its standard output
    Fd input_;             // our end of its standard input, while bytes remain or it is kept open
    std::string pending_;  // input not written yet
    size_t written_ = 0;
    AfterInput after_input_ = AfterInput::Close;
    AfterExit after_exit_ = AfterExit::KillGroup;
    size_t output_cap_ = 0;
};

// Starts the child. Failures carry the system's number: NotFound for a
// program that does not exist, Io for the rest.
Result<Child> spawn(const Invocation& invocation);

// `spawn` and `wait` in one.
Result<Finished> run(const Invocation& invocation, Clock::time_point deadline);

// Our own environment without the variables named in `remove` and without
// those that `add` sets, then the entries of `add` ("NAME=value") in order.
std::vector<std::string> inherited_environment(std::span<const std::string_view> remove,
                                               std::span<const std::string_view> add);

}  // namespace ambrel::process
