/*
 * Checks naming, main-thread detection, priority lowering and SIGPIPE handling against what Linux
 * itself reports. Thread properties are changed on short-lived threads, so the thread running the
 * tests keeps its own name and priority. Each of those threads writes its findings into captured
 * locals, which are read only after join().
 */
#include <gtest/gtest.h>

#include <linux/ioprio.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "platform/thread.hpp"
#include "support/local.hpp"

namespace ambrel::platform {
namespace AMBREL_TEST_LOCAL {

std::string system_name() {
    // Linux limits a thread name to 15 bytes and a terminator, so 64 bytes always hold it.
    char name[64] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

TEST(ThreadName, UnnamedThreadHasNoName) {
    // Starts with a value, so only an empty result from the thread can pass.
    std::optional<std::string> name = std::string("x");
    std::thread([&] { name = thread_name(); }).join();
    EXPECT_FALSE(name.has_value());
}

TEST(ThreadName, LongNameIsKeptWholeAndCutForTheSystem) {
    struct Case {
        std::string given;
        std::string shown;
    };
    const Case cases[] = {
        {"collector", "collector"},
        {"exactly-15-byte", "exactly-15-byte"},
        {"a-name-of-twenty-bytes", "a-name-of-twent"},
        // "é" is two bytes at bytes 14 and 15: the system copy stops before it.
        {"fourteen-bytes\xC3\xA9tail", "fourteen-bytes"},
    };
    for (const Case& c : cases) {
        std::optional<std::string> read;
        std::string shown;
        // Both names are read inside the thread, because each lookup concerns the calling thread.
        std::thread([&] {
            set_thread_name(c.given);
            read = thread_name();
            shown = system_name();
        }).join();
        EXPECT_EQ(read, c.given);
        EXPECT_EQ(shown, c.shown) << c.given;
    }
}

TEST(ThreadName, MainThreadIsKnown) {
    EXPECT_TRUE(is_main_thread());
    bool other = true;
    std::thread([&] { other = is_main_thread(); }).join();
    EXPECT_FALSE(other);
}

TEST(ThreadPriority, LoweredToNiceTenAndIdleIo) {
    int nice_value = 0;
    long io_class = -1;
    const int main_nice_before = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    std::thread([&] {
        lower_thread_priority();
        // Linux keeps nice values per thread, so PRIO_PROCESS with a thread id reads this thread
        // alone.
        const auto tid = static_cast<pid_t>(syscall(SYS_gettid));
        errno = 0;
        nice_value = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
        io_class = IOPRIO_PRIO_CLASS(syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, tid));
    }).join();
    const int main_nice_after = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    EXPECT_GE(nice_value, 10);
    EXPECT_EQ(io_class, IOPRIO_CLASS_IDLE);
    // Only the calling thread was lowered.
    EXPECT_EQ(main_nice_after, main_nice_before);
}

TEST(Sigpipe, WriteToClosedPipeFailsInsteadOfEndingTheProcess) {
    // Must precede the write: SIGPIPE's default action would end the test process.
    ignore_sigpipe();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // With no reader left, the write fails with EPIPE.
    close(fds[0]);
    errno = 0;
    EXPECT_EQ(write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(fds[1]);
}

}  // namespace AMBREL_TEST_LOCAL
}  // namespace ambrel::platform
