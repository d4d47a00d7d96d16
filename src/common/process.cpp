#include "common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

extern char** environ;

namespace ambrel::process {
namespace {

// Without a pidfd the child's exit is noticed by looking at it this often.
constexpr auto kPollWithoutPidfd = std::chrono::milliseconds(5);
// A longer wait is cut into pieces of this length; nothing depends on it.
constexpr auto kLongestPoll = std::chrono::milliseconds(60000);
constexpr size_t kChunk = 65536;

// A posix_spawn object (file actions or attributes), initialised on
// construction and destroyed with its owner.
template <class T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
public:
    SpawnObject() { status_ = Init(&object_); }
    ~SpawnObject() {
        if (status_ == 0) Destroy(&object_);
    }
    SpawnObject(const SpawnObject&) = delete;
    SpawnObject& operator=(const SpawnObject&) = delete;
    int status() const { return status_; }  // of the initialisation, an errno value
    T* get() { return &object_; }

private:
    T object_;
    int status_;
};

using FileActions =
    SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;
using SpawnAttributes = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// Blocks SIGPIPE in the calling thread, so that a write to a pipe whose
// reader has gone fails with EPIPE instead of ending the process. On leaving,
// a SIGPIPE that became pending meanwhile (ours) is consumed before the
// thread's mask is restored; one that was pending before is left alone.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
        was_pending_ = pending();
    }
    ~SigpipeBlock() {
        if (!was_pending_ && pending()) {
            const timespec zero{};
            while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {}
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    static bool pending() {
        sigset_t set;
        return sigpending(&set) == 0 && sigismember(&set, SIGPIPE) == 1;
    }
    sigset_t pipe_;
    sigset_t old_;
    bool was_pending_ = false;
};

struct Pipe {
    Fd read;
    Fd write;
};

// A close-on-exec pipe whose ends are not among 0 to 2: the child's
// redirections onto those numbers must not overwrite an end they still need.
Result<Pipe> make_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return from_errno("pipe", errno);
    Pipe pipe{Fd(ends[0]), Fd(ends[1])};
    for (Fd* end : {&pipe.read, &pipe.write}) {
        if (end->get() > 2) continue;
        const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
        if (moved < 0) return from_errno("pipe", errno);
        end->reset(moved);
    }
    return pipe;
}

void set_nonblocking(const Fd& fd) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
}

enum class State { Running, Exited, Gone };

// Looks at the child without reaping it: while it is a zombie its process
// group id cannot be taken by another process.
State child_state(pid_t pid) {
    siginfo_t info{};
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
            return info.si_pid == pid ? State::Exited : State::Running;
        // Reaped by someone else (SIGCHLD ignored): its status is lost.
        if (errno != EINTR) return State::Gone;
    }
}

// Reads what the pipe holds now, up to the cap; false at end of file, on a
// read error or when the cap is reached (the caller then closes the pipe).
bool drain(int fd, std::string& out, size_t cap) {
    for (;;) {
        const size_t room = cap - std::min(cap, out.size());
        if (room == 0) return false;
        const size_t old = out.size();
        out.resize(old + std::min(room, kChunk));
        const ssize_t n = ::read(fd, out.data() + old, out.size() - old);
        out.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// Writes what the pipe takes now; false when the child no longer reads
// (the rest of the input is then dropped).
bool feed(int fd, const std::string& bytes, size_t& written) {
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, std::min(bytes.size() - written, kChunk));
        if (n > 0) {
            written += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      output_(std::move(other.output_)),
      input_(std::move(other.input_)),
      pending_(std::move(other.pending_)),
      written_(other.written_),
      after_input_(other.after_input_),
      after_exit_(other.after_exit_),
      output_cap_(other.output_cap_) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        discard();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::move(other.pidfd_);
        output_ = std::move(other.output_);
        input_ = std::move(other.input_);
        pending_ = std::move(other.pending_);
        written_ = other.written_;
        after_input_ = other.after_input_;
        after_exit_ = other.after_exit_;
        output_cap_ = other.output_cap_;
    }
    return *this;
}

Child::~Child() { discard(); }

void Child::discard() {
    if (pid_ <= 0) return;
    const State state = child_state(pid_);
    if (state != State::Gone) {
        end(state == State::Running);
        return;
    }
    // A child reaped behind our back leaves a process group id that may be
    // anybody's by now: nothing is killed.
    pid_ = -1;
    input_.reset();
    output_.reset();
    pidfd_.reset();
}

int Child::end(bool running) {
    input_.reset();
    output_.reset();
    pidfd_.reset();
    // The child is not reaped yet, so its process group id cannot have been
    // reused. The child itself is killed on its own too, in case it left
    // its group.
    if (running || after_exit_ == AfterExit::KillGroup) ::kill(-pid_, SIGKILL);
    if (running) ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    pid_ = -1;
    return status;
}

Result<Finished> Child::wait(Clock::time_point deadline, const Enough& enough) {
    if (pid_ <= 0) return err(ErrorKind::Internal, "no child process to wait for");
    std::optional<SigpipeBlock> sigpipe;
    if (input_.is_open()) sigpipe.emplace();

    Finished result;
    std::string& out = result.output;
    State state = State::Running;
    bool stopped = false;
    int poll_error = 0;
    for (;;) {
        state = child_state(pid_);
        if (state != State::Running) break;
        const auto now = Clock::now();
        if (now >= deadline) break;
        auto timeout = std::min(std::chrono::ceil<std::chrono::milliseconds>(deadline - now), kLongestPoll);
        if (!pidfd_.is_open()) timeout = std::min(timeout, std::chrono::milliseconds(kPollWithoutPidfd));

        pollfd fds[3];
        nfds_t count = 0;
        int out_at = -1, in_at = -1;
        if (output_.is_open()) out_at = static_cast<int>(count), fds[count++] = {output_.get(), POLLIN, 0};
        if (input_.is_open() && written_ < pending_.size())
            in_at = static_cast<int>(count), fds[count++] = {input_.get(), POLLOUT, 0};
        if (pidfd_.is_open()) fds[count++] = {pidfd_.get(), POLLIN, 0};
        if (::poll(fds, count, static_cast<int>(timeout.count())) < 0) {
            if (errno == EINTR) continue;
            poll_error = errno;
            break;
        }

        if (out_at >= 0 && fds[out_at].revents != 0) {
            const size_t before = out.size();
            if (!drain(output_.get(), out, output_cap_)) output_.reset();
            if (enough && out.size() > before && enough(out)) {
                stopped = true;
                break;
            }
        }
        if (in_at >= 0 && fds[in_at].revents != 0) {
            if (!feed(input_.get(), pending_, written_)) input_.reset();
            if (written_ == pending_.size()) {
                pending_ = std::string();
                if (after_input_ == AfterInput::Close) input_.reset();
            }
        }
    }

    result.output_done = !output_.is_open();
    if (state == State::Gone) {
        discard();
        return from_errno("waiting for a child process", ECHILD);
    }
    // What the child wrote before it exited is still in the pipe; a
    // descendant that kept the pipe open cannot hold us: only what is there
    // now is read.
    if (state == State::Exited && output_.is_open()) drain(output_.get(), out, output_cap_);
    result.capped = out.size() >= output_cap_;
    const bool running = state == State::Running;
    const int status = end(running);
    if (poll_error != 0) return from_errno("waiting for a child process", poll_error);

    if (running) {
        result.ending = stopped ? Ending::Stopped : Ending::TimedOut;
    } else if (WIFEXITED(status)) {
        result.ending = Ending::Exited;
        result.exit_status = WEXITSTATUS(status);
    } else {
        result.ending = Ending::Signalled;
        result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    return result;
}

Result<Child> spawn(const Invocation& invocation) {
    std::vector<std::string> argv_text;
    argv_text.reserve(invocation.arguments.size() + 1);
    argv_text.push_back(invocation.arg0.value_or(invocation.program));
    argv_text.insert(argv_text.end(), invocation.arguments.begin(), invocation.arguments.end());
    std::vector<std::string> env_text = invocation.environment;
    const std::vector<char*> argv = pointers(argv_text);
    const std::vector<char*> envp = pointers(env_text);

    TRY_ASSIGN(output, make_pipe());
    std::optional<Pipe> input;
    if (invocation.input) {
        TRY_ASSIGN(in, make_pipe());
        input = std::move(in);
    }

    FileActions actions;
    SpawnAttributes attributes;
    if (actions.status() != 0) return from_errno("posix_spawn_file_actions_init", actions.status());
    if (attributes.status() != 0) return from_errno("posix_spawnattr_init", attributes.status());
    // Every pipe end is above 2, so the order of these does not matter.
    int rc = posix_spawn_file_actions_adddup2(actions.get(), output.write.get(), 1);
    if (rc == 0) {
        rc = input ? posix_spawn_file_actions_adddup2(actions.get(), input->read.get(), 0)
                   : posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    }
    if (rc == 0) rc = posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
    if (rc != 0) return from_errno("posix_spawn_file_actions", rc);
    // Its own process group, so that ending it also ends whatever it started;
    // default signal dispositions and an empty mask whatever our thread uses.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    rc = posix_spawnattr_setflags(attributes.get(),
                                  POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) rc = posix_spawnattr_setpgroup(attributes.get(), 0);
    if (rc == 0) rc = posix_spawnattr_setsigmask(attributes.get(), &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(attributes.get(), &all);
    if (rc != 0) return from_errno("posix_spawnattr", rc);

    pid_t pid = 0;
    rc = posix_spawn(&pid, invocation.program.c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
    if (rc != 0) return from_errno("cannot start " + invocation.program, rc);

    Child child;
    child.pid_ = pid;
    child.output_cap_ = invocation.output_cap;
    child.after_input_ = invocation.after_input;
    child.after_exit_ = invocation.after_exit;
    child.output_ = std::move(output.read);
    set_nonblocking(child.output_);
    if (input) {
        child.input_ = std::move(input->write);
        set_nonblocking(child.input_);
        child.pending_ = *invocation.input;
        if (child.pending_.empty() && invocation.after_input == AfterInput::Close) child.input_.reset();
    }
    // A descriptor that becomes readable when the child exits, so that a
    // wait wakes at once; without it the wait looks at the child every 5 ms.
    child.pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    return child;
}

Result<Finished> run(const Invocation& invocation, Clock::time_point deadline) {
    TRY_ASSIGN(child, spawn(invocation));
    return child.wait(deadline);
}

std::vector<std::string> inherited_environment(std::span<const std::string_view> remove,
                                               std::span<const std::string_view> add) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = name_of(entry);
        if (std::find(remove.begin(), remove.end(), name) != remove.end()) continue;
        if (std::any_of(add.begin(), add.end(), [name](std::string_view a) { return name_of(a) == name; })) continue;
        out.emplace_back(entry);
    }
    out.insert(out.end(), add.begin(), add.end());
    return out;
}

}  // namespace ambrel::process
