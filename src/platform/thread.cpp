#include "platform/thread.hpp"

#include <linux/ioprio.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace ambrel::platform {
namespace {

thread_local std::optional<std::string> current_name;

// The kernel keeps 15 bytes of a thread's name; cutting inside a UTF-8
// sequence would leave an invalid name.
std::string system_name(std::string_view name) {
    constexpr size_t kLimit = 15;
    if (name.size() <= kLimit) return std::string(name);
    size_t end = kLimit;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    return std::string(name.substr(0, end));
}

pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

}  // namespace

void set_thread_name(std::string_view name) {
    current_name = std::string(name);
    ::pthread_setname_np(::pthread_self(), system_name(name).c_str());
}

std::optional<std::string> thread_name() { return current_name; }

bool is_main_thread() { return current_tid() == ::getpid(); }

void lower_thread_priority() {
    constexpr int kNice = 10;
    // With PRIO_PROCESS and a thread id, Linux sets that thread's nice value
    // only. A thread already below that priority keeps its own.
    const pid_t tid = current_tid();
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (errno != 0 || current < kNice) { (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), kNice); }
    (void)::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, tid, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0));
}

unsigned usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int n = CPU_COUNT(&set);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

void ignore_sigpipe() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    (void)::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace ambrel::platform
