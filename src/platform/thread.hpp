// The calling thread's name and scheduling, and process-wide signal set-up.
//
// A thread's name is the one given to it by `set_thread_name` on that thread;
// the operating system also shows it (cut to 15 bytes) in tools like `top`.
// Threads that never got a name through here have none, whatever name the
// system shows for them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ambrel::platform {

// Names the calling thread. The system's copy holds the first 15 bytes (cut
// at a character boundary); `thread_name` gives the whole name.
void set_thread_name(std::string_view name);
// The calling thread's name, none when it was never given one.
std::optional<std::string> thread_name();
// True on the process's first thread.
bool is_main_thread();
// Lowers the calling thread's priority for background work: a nice value of
// at least 10 and the idle I/O class. Failures are ignored (the thread then
// simply keeps its priority).
void lower_thread_priority();
// The processors this process may run on (its affinity), at least 1.
unsigned usable_cpus();
// Makes a write to a closed pipe or socket fail with EPIPE instead of
// ending the process with SIGPIPE. For the whole process.
void ignore_sigpipe();

}  // namespace ambrel::platform
