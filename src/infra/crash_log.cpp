/*
 * Turns an exception that ended a task or the program into one line of ambrel.log and a report on
 * standard error. Two paths lead there: a caller that catches an exception hands it to
 * `report_panic`, while an uncaught one reaches the terminate handler, which appends the line and
 * then runs the handler it replaced. Both take the directory stored by `install_crash_log`; until
 * that has run, nothing is written to the log. A mutex guards this shared state and is released
 * before any file work.
 */
#include "infra/crash_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "common/file.hpp"
#include "common/text.hpp"
#include "common/utc.hpp"
#include "platform/thread.hpp"

namespace ambrel::main {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxTextChars = 300;
constexpr off_t kMaxLogBytes = 1000000;
constexpr std::string_view kUnknownPanic = "unknown panic";

// Where the installed log lives, and the terminate handler it replaced.
struct Installed {
    std::mutex mutex;
    std::optional<fs::path> data_dir;
    std::terminate_handler previous_terminate = nullptr;
    // Tells a repeated install from the first, so that `on_terminate` is not saved as its own
    // predecessor and made to call itself without end.
    bool terminate_set = false;
};

Installed& installed() {
    static Installed state;
    return state;
}

// Returns a copy, so the caller can write the file without holding the lock.
std::optional<fs::path> log_dir() {
    Installed& state = installed();
    std::lock_guard lock(state.mutex);
    return state.data_dir;
}

// The payload's own text, before any cut.
std::string payload_text(const std::exception_ptr& payload) {
    if (!payload) return std::string(kUnknownPanic);
    try {
        // An exception_ptr gives no direct access to its object; rethrowing it and catching by
        // type is the way to read it.
        std::rethrow_exception(payload);
    } catch (const std::exception& e) { return e.what(); } catch (const char* text) {
        return text ? text : std::string(kUnknownPanic);
    } catch (const std::string& text) { return text; } catch (...) {
        return std::string(kUnknownPanic);
    }
}

// Only a `Panic` carries the place it was thrown from; other payloads give none, and
// `location_text` then says "unknown" unless `report_panic` filled in its boundary.
std::optional<std::source_location> panic_location(const std::exception_ptr& payload) {
    if (!payload) return std::nullopt;
    try {
        std::rethrow_exception(payload);
    } catch (const Panic& p) { return p.where(); } catch (...) {
        return std::nullopt;
    }
}

// "file:line:column", the file relative to the source tree when it lies in it.
// A compiler cache that makes paths relative to the build directory (which
// lies in the source tree, build/<preset>) gives "../../src/...": the leading
// steps up are dropped too.
std::string location_text(const std::optional<std::source_location>& location) {
    if (!location) return "unknown";
    std::string_view file = location->file_name();
#ifdef AMBREL_SOURCE_ROOT
    constexpr std::string_view root = AMBREL_SOURCE_ROOT;
    if (file.starts_with(root)) file.remove_prefix(root.size());
#endif
    while (file.starts_with("../") || file.starts_with("./")) file.remove_prefix(file.find('/') + 1);
    return std::string(file) + ":" + std::to_string(location->line()) + ":" + std::to_string(location->column());
}

std::string crash_line(const PanicInfo& info, int64_t now_ms) {
    // A time that cannot be formatted gets an all-zero stamp of the same shape, so the line is
    // still written.
    std::string line = utc::format_seconds(now_ms).value_or("0000-00-00T00:00:00Z");
    line += " v" AMBREL_VERSION " panic on thread '";
    line += info.thread;
    line += "' at ";
    line += location_text(info.location);
    line += ": ";
    line += panic_text(info.payload);
    line += '\n';
    return line;
}

// The report that reaches standard error whatever became of the log.
void report_to_stderr(const PanicInfo& info) {
    // Takes the whole payload text, whereas the log line gets the shortened `panic_text`.
    const std::string report = "thread '" + info.thread + "' panicked at " + location_text(info.location) + ":\n" +
                               payload_text(info.payload) + "\n";
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
}

[[noreturn]] void on_terminate() {
    std::terminate_handler previous = nullptr;
    {
        // The inner block ends the lock before `log_dir` takes the same mutex; holding it longer
        // would deadlock, as std::mutex is not recursive.
        Installed& state = installed();
        std::lock_guard lock(state.mutex);
        previous = state.previous_terminate;
    }
    // Null when std::terminate was called without an active exception; no line is logged then.
    if (std::exception_ptr payload = std::current_exception()) {
        PanicInfo info{payload, panic_location(payload), thread_label()};
        if (std::optional<fs::path> dir = log_dir()) append_crash_line(*dir, info, utc::now_ms());
    }
    // The previous handler prints its own report and aborts.
    if (previous) previous();
    // Reached when there is no previous handler or it returns, since a terminate handler must not
    // return.
    std::abort();
}

}  // namespace

void panic(const std::string& message, std::source_location where) { throw Panic(message, where); }

std::string panic_text(const std::exception_ptr& payload) {
    // Made valid UTF-8 first, because the loops below step by the length each lead byte announces.
    std::string text = text::lossy_utf8(payload_text(payload));
    // Drops everything from the first backtick on: "cannot read `x`" becomes "cannot read " and,
    // after the trimming below, "cannot read".
    if (size_t tick = text.find('`'); tick != std::string::npos) text.resize(tick);

    // White space at the end goes (white space at the start stays).
    size_t content_end = 0;
    // `content_end` moves only past characters that are not blank: for "ab c  " it goes 1, 2, 4,
    // and the two last spaces fall away. A text of blanks alone ends up empty.
    for (size_t at = 0; at < text.size();) {
        if (const size_t blank = text::white_space_at(text, at)) {
            at += blank;
        } else {
            at += text::utf8_length(static_cast<unsigned char>(text[at]));
            content_end = at;
        }
    }
    text.resize(content_end);

    size_t kept = 0;
    // Counts characters, not bytes, so 300 two-byte characters keep 600 bytes and none is split.
    for (size_t chars = 0; kept < text.size() && chars < kMaxTextChars; ++chars) {
        kept += text::utf8_length(static_cast<unsigned char>(text[kept]));
    }
    text.resize(kept);
    return text;
}

std::string thread_label() {
    if (std::optional<std::string> name = platform::thread_name()) return *name;
    return platform::is_main_thread() ? "main" : "unnamed";
}

void install_crash_log(const fs::path& data_dir) {
    Installed& state = installed();
    std::lock_guard lock(state.mutex);
    // A later call replaces the directory but leaves the terminate handler as it is.
    state.data_dir = data_dir;
    if (!state.terminate_set) {
        state.previous_terminate = std::set_terminate(on_terminate);
        state.terminate_set = true;
    }
}

void write_crash_log(const PanicInfo& info) {
    if (std::optional<fs::path> dir = log_dir()) append_crash_line(*dir, info, utc::now_ms());
    report_to_stderr(info);
}

void append_crash_line(const fs::path& data_dir, const PanicInfo& info, int64_t now_ms) {
    const fs::path path = data_dir / "ambrel.log";
    struct stat st {};
    // A log of exactly 1000000 bytes is still appended to; one byte more and it is deleted, old
    // lines included, before the new line is written.
    if (::stat(path.c_str(), &st) == 0 && st.st_size > kMaxLogBytes) (void)::unlink(path.c_str());

    auto opened = open_private_file(path, O_WRONLY | O_APPEND);
    // A log that cannot be opened is passed over silently; `write_crash_log` still reports to
    // standard error.
    if (!opened.ok()) return;
    const Fd& fd = *opened;
    // One write per line: concurrent panics append whole lines.
    const std::string line = crash_line(info, now_ms);
    (void)!::write(fd.get(), line.data(), line.size());
}

std::string report_panic(const std::exception_ptr& payload, std::source_location boundary) {
    std::optional<std::source_location> location = panic_location(payload);
    // For a payload without its own place, the caller's `boundary` shows at least where it was
    // caught.
    if (!location) location = boundary;
    write_crash_log(PanicInfo{payload, location, thread_label()});
    return panic_text(payload);
}

}  // namespace ambrel::main
