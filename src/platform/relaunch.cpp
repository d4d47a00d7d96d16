#include "platform/relaunch.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/file.hpp"

namespace ambrel::platform {

Result<std::filesystem::path> program_file() {
    if (const char* image = std::getenv("APPIMAGE"); image != nullptr && image[0] == '/')
        return std::filesystem::path(image);
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return err(ErrorKind::Io, "cannot read /proc/self/exe: " + ec.message());
    return self;
}

Result<std::vector<std::string>> program_arguments() {
    TRY_ASSIGN(cmdline, read_small_file("/proc/self/cmdline", size_t{4} << 20));
    std::vector<std::string> arguments;
    size_t start = 0;
    while (start < cmdline.size()) {
        size_t end = cmdline.find('\0', start);
        if (end == std::string::npos) end = cmdline.size();
        arguments.emplace_back(cmdline, start, end - start);
        start = end + 1;
    }
    if (!arguments.empty()) arguments.erase(arguments.begin());  // the program's name
    return arguments;
}

Status relaunch(const std::filesystem::path& file, const std::vector<std::string>& arguments) {
    std::vector<std::string> words;
    words.push_back(file.string());
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    // Descriptors opened without O_CLOEXEC (by libraries) are not handed
    // on; where close_range is missing they are, which only wastes them.
    (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // The new program starts with the signal state of a fresh process; this
    // one gets its own back when the start fails.
    sigset_t none;
    sigset_t mask;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, &mask);
    struct sigaction fresh {};
    struct sigaction pipe {};
    fresh.sa_handler = SIG_DFL;
    sigemptyset(&fresh.sa_mask);
    ::sigaction(SIGPIPE, &fresh, &pipe);
    ::execv(file.c_str(), argv.data());
    const int number = errno;
    ::sigaction(SIGPIPE, &pipe, nullptr);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    return from_errno("starting " + file.string(), number);
}

}  // namespace ambrel::platform
