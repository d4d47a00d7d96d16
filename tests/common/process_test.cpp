/*
 * Runs real programs, mostly short /bin/sh scripts, and checks how they ended, what they wrote and
 * which processes are left behind. Where the result alone matters, an Invocation goes through run;
 * where a test needs the process id, a live child or a callback, it calls spawn and then wait on
 * the Child it owns. Background processes are followed by the ids their scripts report, since they
 * are not children of the test. Several tests change signal dispositions, the thread's signal mask
 * or environment variables, which outlive a test, so each of these puts the old state back.
 */
#include "common/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include "support/local.hpp"
#include "support/testutil.hpp"

namespace ambrel::process {
namespace AMBREL_TEST_LOCAL {

using std::chrono::milliseconds;
using test::process_ended;
using test::read_file;
using test::shell_quote;
using test::TempDir;

// A generous limit for children expected to end by themselves or to be stopped by a callback; the
// tests of the deadline itself pass 100 ms instead.
constexpr auto kLong = std::chrono::seconds(30);

// The environment holds nothing but PATH, so scripts do not depend on the variables of whoever
// runs the tests. The arguments start after argv[0], which is set apart through arg0.
Invocation shell(std::string script) {
    Invocation invocation;
    invocation.program = "/bin/sh";
    invocation.arguments = {"-c", std::move(script)};
    invocation.environment = {"PATH=/usr/bin:/bin"};
    return invocation;
}

// Returns a value, so it cannot use the ASSERT macros, which need a void function. A failed run is
// recorded with ADD_FAILURE and a default Finished returned, and the caller's own checks then run
// on that.
Finished run_ok(const Invocation& invocation, Clock::duration limit = kLong) {
    auto r = run(invocation, Clock::now() + limit);
    if (!r.ok()) ADD_FAILURE() << r.error().message;
    return r.ok() ? std::move(r).value() : Finished{};
}

// Bytes of every value in an order that repeats only after a long stretch.
std::string noise(size_t size) {
    std::string out(size, '\0');
    // The xorshift state must not start at zero: shifts and XORs of zero give zero, and the output
    // would be one repeated byte. With a fixed seed, the same size gives the same bytes on each
    // run.
    uint32_t x = 2463534242u;
    for (char& c : out) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

// No longer our child: reaped, not left as a zombie.
bool reaped(pid_t pid) {
    // waitid fails with ECHILD once the id is no child of ours. WNOHANG makes it return 0 at once
    // for a child still running, and WNOWAIT leaves a zombie in place, so both count as not reaped
    // and asking does not itself reap.
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

// Reads numbers separated by white space and stops at the first text that is none; empty text
// gives an empty list.
std::vector<pid_t> pids_in(std::string_view text) {
    std::vector<pid_t> out;
    std::istringstream in{std::string(text)};
    for (pid_t p = 0; in >> p;) out.push_back(p);
    return out;
}

// A child that starts a background `sleep 30`, says "started" and sleeps
// itself, with the background sleep's process id once its file is there.
std::pair<Child, pid_t> with_grandchild(const TempDir& t, AfterExit after_exit = AfterExit::KillGroup) {
    // The id is written to pid.tmp and then renamed, so once "pid" exists it holds the whole
    // number. Writing to "pid" directly would let the polling loop see a file still empty.
    const std::string written = shell_quote((t / "pid.tmp").string()), file = shell_quote((t / "pid").string());
    Invocation invocation =
        shell("sleep 30 & echo $! > " + written + " && mv " + written + " " + file + "; echo started; exec sleep 30");
    invocation.after_exit = after_exit;
    auto child = spawn(invocation);
    if (!child.ok()) throw std::runtime_error(child.error().message);
    // Polls for at most about 10 s (2000 steps of 5 ms). The child's own `exec sleep 30` replaces
    // the shell, so the child's process id is then that of a sleeping process.
    for (int i = 0; i < 2000 && !std::filesystem::exists(t / "pid"); ++i) ::usleep(5000);
    const auto pids = pids_in(read_file(t / "pid"));
    if (pids.size() != 1) throw std::runtime_error("no process id from the child");
    return {std::move(child).value(), pids[0]};
}

TEST(Process, EndingsStatusesAndOutput) {
    struct Case {
        const char* name;
        Invocation invocation;
        Ending ending;
        int exit_status;
        int signal;
        std::string output;
        bool capped = false;
    };
    // The quoted $0 is expanded by the child's shell, not here, so the output shows the argv[0] it
    // was started with.
    Invocation named = shell("echo \"$0\"");
    named.arg0 = "custom-name";
    // With exec, head takes the place of the shell, so the SIGPIPE ends the child itself and shows
    // up as its signal. A shell waiting for head would turn it into an ordinary exit status.
    Invocation capped = shell("exec head -c 3000000 /dev/zero");
    capped.output_cap = 100000;
    // Five bytes against a cap of five: nothing is lost, yet capped is expected to be true. It
    // tells that the cap was reached, not that output was cut.
    Invocation exact = shell("printf 12345");
    exact.output_cap = 5;
    // The first cat copies "fed" up to the end of the input, echo adds the newline, and the second
    // cat finds the input already at its end and adds nothing.
    Invocation input = shell("cat; echo; cat");
    input.input = "fed";
    Invocation env;
    env.program = "/usr/bin/env";
    // The name A appears twice on purpose: the list must reach the program entry by entry, without
    // merging or sorting.
    env.environment = {"A=1", "B=two words", "EMPTY=", "A=again"};
    Invocation no_env = env;
    no_env.environment = {};

    const std::vector<Case> cases = {
        {"true", shell("true"), Ending::Exited, 0, 0, ""},
        {"status", shell("echo out; exit 7"), Ending::Exited, 7, 0, "out\n"},
        {"signal", shell("kill -TERM $$"), Ending::Signalled, -1, SIGTERM, ""},
        {"argv0 is the program", shell("echo \"$0\""), Ending::Exited, 0, 0, "/bin/sh\n"},
        {"argv0 given", named, Ending::Exited, 0, 0, "custom-name\n"},
        // More than a pipe holds: read while the child writes.
        {"large", shell("head -c 3000000 /dev/zero"), Ending::Exited, 0, 0, std::string(3000000, '\0')},
        // Closed at the cap: the writer dies of SIGPIPE, its own default.
        {"capped", capped, Ending::Signalled, -1, SIGPIPE, std::string(100000, '\0'), true},
        {"exactly the cap", exact, Ending::Exited, 0, 0, "12345", true},
        {"no input is /dev/null", shell("cat; echo end"), Ending::Exited, 0, 0, "end\n"},
        {"input then its end", input, Ending::Exited, 0, 0, "fed\n"},
        {"environment exactly as given", env, Ending::Exited, 0, 0, "A=1\nB=two words\nEMPTY=\nA=again\n"},
        {"empty environment", no_env, Ending::Exited, 0, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Finished f = run_ok(c.invocation);
        EXPECT_EQ(f.ending, c.ending);
        EXPECT_EQ(f.exit_status, c.exit_status);
        EXPECT_EQ(f.signal, c.signal);
        // Size and content are compared apart, and the content through EXPECT_TRUE, so that a
        // mismatch does not print megabytes of output.
        EXPECT_EQ(f.output.size(), c.output.size());
        EXPECT_TRUE(f.output == c.output);
        EXPECT_EQ(f.capped, c.capped);
        EXPECT_EQ(f.succeeded(), c.ending == Ending::Exited && c.exit_status == 0);
    }
}

// A program that cannot be executed makes spawn itself fail, with the system's errno kept in the
// error; it does not come back later as a child with an exit status.
TEST(Process, StartFailuresCarryTheirKind) {
    TempDir t;
    test::write_file(t / "plain", "not executable");
    const std::vector<std::pair<std::filesystem::path, ErrorKind>> cases = {
        {t / "missing", ErrorKind::NotFound},
        {t / "plain/below", ErrorKind::NotFound},  // ENOTDIR
        {t.path(), ErrorKind::Io},                 // a directory: EACCES
        {t / "plain", ErrorKind::Io},              // not executable: EACCES
    };
    for (const auto& [program, kind] : cases) {
        Invocation invocation;
        invocation.program = program.string();
        auto child = spawn(invocation);
        ASSERT_FALSE(child.ok()) << program;
        EXPECT_EQ(child.error().kind, kind) << program;
        EXPECT_NE(child.error().sys_errno, 0) << program;
    }
}

TEST(Process, InputAndOutputFlowAtOnce) {
    // 8 MiB is far more than a pipe holds, so input and output must be moved in turns: writing all
    // the input first would block against a cat that is itself blocked on its full output.
    const std::string big = noise(8u << 20);
    struct Case {
        const char* name;
        const char* script;
        std::string want;
    };
    const std::vector<Case> cases = {
        // Echoed as it is read: neither pipe may wait for the other.
        {"echoed", "cat", big},
        // Writes more than a pipe holds before it reads a byte.
        {"writes first", "head -c 1000000 /dev/zero; cat", std::string(1000000, '\0') + big},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Invocation invocation = shell(c.script);
        invocation.input = big;
        // The longest expected output is 1000000 + 8388608 = 9388608 bytes, which stays below this
        // cap of 16777216, so capped must stay false.
        invocation.output_cap = size_t{16} << 20;
        const Finished f = run_ok(invocation);
        EXPECT_TRUE(f.succeeded());
        EXPECT_FALSE(f.capped);
        EXPECT_EQ(f.output.size(), c.want.size());
        EXPECT_TRUE(f.output == c.want);
    }
}

// Restores the process's SIGPIPE disposition and this thread's mask.
class SigpipeState {
public:
    // Sets the default disposition while saving the old one. The mask is merely read, since a null
    // set changes nothing.
    SigpipeState() {
        struct sigaction deflt {};
        deflt.sa_handler = SIG_DFL;
        sigaction(SIGPIPE, &deflt, &action_);
        pthread_sigmask(SIG_SETMASK, nullptr, &mask_);
    }
    // The disposition comes back before the mask, so a SIGPIPE still pending when the mask is
    // lifted meets the restored action rather than the default one, which would end the process.
    ~SigpipeState() {
        sigaction(SIGPIPE, &action_, nullptr);
        pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    }

private:
    struct sigaction action_ {};
    sigset_t mask_;
};

bool sigpipe_blocked() {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, SIGPIPE) == 1;
}

// Finds a SIGPIPE that was raised while blocked and is still waiting to be delivered.
bool sigpipe_pending() {
    sigset_t set;
    sigpending(&set);
    return sigismember(&set, SIGPIPE) == 1;
}

TEST(Process, ChildThatStopsReadingCostsUsNoSigpipe) {
    // With the default disposition a stray SIGPIPE would end this test.
    const SigpipeState restore;
    const std::string big = noise(4u << 20);
    // The order matters: the block set in the second pass stays until `restore` goes out of scope,
    // so the unblocked case has to run first.
    for (const bool blocked_before : {false, true}) {
        SCOPED_TRACE(blocked_before ? "caller blocks SIGPIPE" : "caller does not block SIGPIPE");
        if (blocked_before) {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        }
        // Three ways to stop reading: after ten bytes, by replacing standard input while still
        // running, and by exiting without a read. The 4 MiB of input cannot fit in the pipe, so
        // the writing side must meet the closed end.
        for (const char* script : {"head -c 10", "exec 0</dev/null; echo closed", "true"}) {
            SCOPED_TRACE(script);
            Invocation invocation = shell(script);
            invocation.input = big;
            const Finished f = run_ok(invocation);
            EXPECT_TRUE(f.succeeded());
            EXPECT_LE(f.output.size(), 10u);
            // For a caller that blocks SIGPIPE, a signal raised by the failed write would stay
            // pending and strike once the caller unblocks it. None may be left, and the mask must
            // be as it was before.
            EXPECT_FALSE(sigpipe_pending());
            EXPECT_EQ(sigpipe_blocked(), blocked_before);
        }
    }
}

TEST(Process, DeadlineKillsTheChildAndWhatItStarted) {
    TempDir t;
    auto [child, grandchild] = with_grandchild(t);
    // Taken before the wait, because afterwards pid() gives -1.
    const pid_t pid = child.pid();
    // Both still sleep for half a minute: only the deadline ends them.
    auto f = child.wait(Clock::now() + milliseconds(100));
    ASSERT_TRUE(f.ok()) << f.error().message;
    EXPECT_EQ(f->ending, Ending::TimedOut);
    EXPECT_FALSE(f->succeeded());
    EXPECT_EQ(f->output, "started\n");
    EXPECT_TRUE(reaped(pid));
    // reaped() would prove nothing here: the grandchild is no child of this process, so waitid
    // gives ECHILD for it even while it runs.
    EXPECT_TRUE(process_ended(grandchild));
    EXPECT_EQ(child.pid(), -1);
    EXPECT_FALSE(child.wait(Clock::now()).ok());  // once only
}

TEST(Process, DescendantHoldingTheOutputDoesNotHoldTheWait) {
    // The background sleep inherits the output pipe, so the pipe does not reach its end when the
    // shell exits. The wait must go by the child's exit instead of by the end of the output.
    const Finished f = run_ok(shell("sleep 30 & echo $!"));
    EXPECT_TRUE(f.succeeded());
    const auto pids = pids_in(f.output);
    ASSERT_EQ(pids.size(), 1u) << f.output;
    EXPECT_TRUE(process_ended(pids[0]));
}

TEST(Process, ALeftGroupRunsOnAfterTheChildExitsButNotPastTheDeadline) {
    // The job waits for our word (at most about 20 s) before it leaves its
    // mark, so that it certainly has to outlive the child.
    TempDir t;
    const std::string go = shell_quote((t / "go").string()), mark = shell_quote((t / "mark").string());
    Invocation invocation =
        shell("(i=0; while [ ! -e " + go + " ] && [ $i -lt 1000 ]; do sleep 0.02; i=$((i+1)); done; " + "[ -e " + go +
              " ] && touch " + mark + ") & echo started");
    invocation.after_exit = AfterExit::LeaveGroup;
    const Finished f = run_ok(invocation);
    EXPECT_TRUE(f.succeeded());
    EXPECT_EQ(f.output, "started\n");
    // Written after run_ok has returned, so the child has already exited and a mark can come from
    // nothing but a job that outlived it.
    test::write_file(t / "go", "");
    bool marked = false;
    for (int i = 0; i < 4000 && !marked; ++i) {
        marked = std::filesystem::exists(t / "mark");
        if (!marked) ::usleep(5000);
    }
    EXPECT_TRUE(marked) << "the background job was killed with the child";

    // A child still running at the deadline takes its group with it all the
    // same, and so does a running child that is dropped.
    auto [child, grandchild] = with_grandchild(t, AfterExit::LeaveGroup);
    auto timed_out = child.wait(Clock::now() + milliseconds(100));
    ASSERT_TRUE(timed_out.ok()) << timed_out.error().message;
    EXPECT_EQ(timed_out->ending, Ending::TimedOut);
    EXPECT_TRUE(process_ended(grandchild));

    // A fresh directory is needed: the "pid" file in `t` is still there, and with_grandchild would
    // take its old id for the new one.
    TempDir u;
    pid_t dropped = -1;
    {
        auto [owner, started] = with_grandchild(u, AfterExit::LeaveGroup);
        dropped = started;
    }
    EXPECT_TRUE(process_ended(dropped));
}

TEST(Process, KeptOpenInputServesRequestsUntilTheCallerHasEnough) {
    Invocation invocation = shell("while read line; do echo \"answer to $line\"; done");
    invocation.input = "one\ntwo\n";
    invocation.after_input = AfterInput::KeepOpen;
    auto child = spawn(invocation);
    ASSERT_TRUE(child.ok());
    const pid_t pid = child->pid();
    std::vector<std::string> seen;
    // The callback is given the whole output so far, not just the new piece, so the search finds
    // an answer that arrived in parts. Returning true ends the wait and the child.
    auto f = child->wait(Clock::now() + kLong, [&seen](std::string_view out) {
        seen.emplace_back(out);
        return out.find("answer to two\n") != out.npos;
    });
    ASSERT_TRUE(f.ok());
    // The loop would read on for ever: only the caller ended it.
    EXPECT_EQ(f->ending, Ending::Stopped);
    EXPECT_EQ(f->output, "answer to one\nanswer to two\n");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), f->output);
    EXPECT_TRUE(reaped(pid));

    // Closed after the input instead, the same loop ends by itself.
    invocation.after_input = AfterInput::Close;
    const Finished closed = run_ok(invocation);
    EXPECT_TRUE(closed.succeeded());
    EXPECT_EQ(closed.output, "answer to one\nanswer to two\n");
}

TEST(Process, DroppedChildIsKilledWithItsGroupAndReaped) {
    TempDir t;
    pid_t pid = -1, grandchild = -1;
    {
        auto [child, started] = with_grandchild(t);
        // The move must leave `child` without a process, so that `owner` alone kills and reaps it
        // at the end of the block.
        Child owner = std::move(child);
        EXPECT_EQ(child.pid(), -1);
        pid = owner.pid();
        grandchild = started;
        // Shows that the child is still there before the drop; without this, the same check after
        // the block could pass for a child that had ended earlier.
        EXPECT_FALSE(reaped(pid));
    }
    EXPECT_TRUE(reaped(pid));
    EXPECT_TRUE(process_ended(grandchild));
}

TEST(Process, ChildHoldsNoDescriptorOfOurs) {
    TempDir t;
    // Not close-on-exec on purpose.
    const int leak = ::open((t / "leak-marker").c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(leak, 0);
    // Closes the descriptor at the end of the test, also when an assertion returns early.
    const Fd owned(leak);
    for (const bool with_input : {false, true}) {
        SCOPED_TRACE(with_input ? "with input" : "without input");
        // The shell's descriptors are looked at while it waits for `sleep`.
        Invocation invocation = shell("echo ready; sleep 30; :");
        // Empty input that is kept open gives the child a pipe with nothing in it, whereas no
        // input at all gives it /dev/null.
        if (with_input) {
            invocation.input = "";
            invocation.after_input = AfterInput::KeepOpen;
        }
        auto child = spawn(invocation);
        ASSERT_TRUE(child.ok());
        const std::string fd_dir = "/proc/" + std::to_string(child->pid()) + "/fd";
        std::map<std::string, std::string> fds;
        // Runs when "ready" arrives, while the child is alive and its /proc entry can be read;
        // returning true then stops it without waiting for the sleep.
        auto f = child->wait(Clock::now() + kLong, [&](std::string_view) {
            for (const auto& entry : std::filesystem::directory_iterator(fd_dir))
                fds[entry.path().filename().string()] = std::filesystem::read_symlink(entry.path()).string();
            return true;
        });
        ASSERT_TRUE(f.ok());
        EXPECT_EQ(f->ending, Ending::Stopped);
        // An inherited leak-marker would show up as a fourth entry.
        ASSERT_EQ(fds.size(), 3u);
        EXPECT_EQ(fds["0"].rfind(with_input ? "pipe:" : "/dev/null", 0), 0u) << fds["0"];
        EXPECT_EQ(fds["1"].rfind("pipe:", 0), 0u) << fds["1"];
        EXPECT_EQ(fds["2"], "/dev/null");
    }
}

TEST(Process, SignalsAreDefaultAndUnmaskedInTheChild) {
    // Our thread blocks and the process ignores signals; the child sees neither.
    const SigpipeState restore;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_int {};
    sigaction(SIGINT, &ignore, &old_int);
    sigset_t some;
    sigemptyset(&some);
    sigaddset(&some, SIGTERM);
    sigaddset(&some, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &some, nullptr);
    const Finished f = run_ok(shell("exec grep -E '^Sig(Blk|Ign):' /proc/self/status"));
    // Put back before the assertions, since a failing ASSERT returns at once and would leave
    // SIGINT ignored for the tests that follow.
    sigaction(SIGINT, &old_int, nullptr);
    std::map<std::string, uint64_t> masks;
    std::istringstream in(f.output);
    // Reads pairs such as "SigBlk:" and a hexadecimal mask; the colon stays part of the key.
    for (std::string name, hex; in >> name >> hex;) masks[name] = std::stoull(hex, nullptr, 16);
    ASSERT_EQ(masks.size(), 2u) << f.output;
    EXPECT_EQ(masks["SigBlk:"], 0u);
    // glibc's own signals 32 and 33 cannot be named to posix_spawn; it leaves
    // them ignored in the child until the program asks for them.
    constexpr uint64_t kGlibcInternal = (uint64_t{1} << 31) | (uint64_t{1} << 32);
    // Signal n is bit n - 1 of the mask, so signals 32 and 33 are bits 31 and 32, which are
    // cleared before the comparison.
    EXPECT_EQ(masks["SigIgn:"] & ~kGlibcInternal, 0u) << f.output;
}

TEST(Process, ChildReapedBehindOurBackIsAnError) {
    // With SIGCHLD ignored the system reaps the child itself: its status is
    // lost, and its process group id may belong to someone else by now.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old {};
    sigaction(SIGCHLD, &ignore, &old);
    auto f = run(shell("exit 3"), Clock::now() + kLong);
    // Restored before the assertions, because later tests need SIGCHLD's old disposition to
    // collect their children.
    sigaction(SIGCHLD, &old, nullptr);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().sys_errno, ECHILD);
}

TEST(Process, InheritedEnvironmentDropsReplacesAndAdds) {
    const std::vector<std::pair<const char*, const char*>> set = {
        {"AMBREL_PROCESS_KEEP", "kept"}, {"AMBREL_PROCESS_DROP", "dropped"}, {"AMBREL_PROCESS_SET", "old"}};
    for (const auto& [name, value] : set) ::setenv(name, value, 1);
    // Removal goes by name alone, and a name that is not set is simply passed over.
    // AMBREL_PROCESS_SET is not listed here: adding it must be enough to replace the old value.
    const std::vector<std::string_view> remove = {"AMBREL_PROCESS_DROP", "AMBREL_PROCESS_ABSENT"};
    const std::vector<std::string_view> add = {"AMBREL_PROCESS_SET=new", "AMBREL_PROCESS_NEW="};
    const auto env = inherited_environment(remove, add);
    for (const auto& [name, value] : set) ::unsetenv(name);

    const auto count = [&env](std::string_view prefix) {
        return std::count_if(env.begin(), env.end(), [prefix](const std::string& e) { return e.starts_with(prefix); });
    };
    EXPECT_EQ(count("AMBREL_PROCESS_KEEP=kept"), 1);
    EXPECT_EQ(count("AMBREL_PROCESS_DROP="), 0);
    EXPECT_EQ(count("AMBREL_PROCESS_SET="), 1);
    ASSERT_GE(env.size(), 2u);
    // Added entries stand at the end in the order given, also the one that replaces an inherited
    // variable.
    EXPECT_EQ(env[env.size() - 2], "AMBREL_PROCESS_SET=new");
    EXPECT_EQ(env.back(), "AMBREL_PROCESS_NEW=");

    // And it reaches the child as it is.
    Invocation invocation;
    invocation.program = "/usr/bin/env";
    invocation.environment = env;
    const Finished f = run_ok(invocation);
    // /usr/bin/env prints its environment in order, one entry per line, so this compares order and
    // content at once.
    std::string want;
    for (const auto& e : env) want += e + "\n";
    EXPECT_EQ(f.output, want);
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::process
