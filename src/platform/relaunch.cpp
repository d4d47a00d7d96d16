#include "platform/relaunch.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/file.hpp"

namespace ambrel::platform {

namespace {

namespace fs = std::filesystem;

// Whether `path` lies inside `dir` (a proper descendant), both absolute and
// compared as lexically normal paths.
bool lies_inside(const fs::path& path, const fs::path& dir) {
    const fs::path p = path.lexically_normal();
    const fs::path d = dir.lexically_normal();
    auto pi = p.begin();
    for (auto di = d.begin(); di != d.end(); ++di, ++pi) {
        if (di->empty()) break;  // a trailing slash
        if (pi == p.end() || *pi != *di) return false;
    }
    return pi != p.end() && !pi->empty();
}

}  // namespace

ProgramPlace program_place(const fs::path& executable, const char* appimage, const char* appdir) {
    ProgramPlace place{executable, std::nullopt};
    if (appimage != nullptr && appimage[0] == '/' && appdir != nullptr && appdir[0] == '/' &&
        lies_inside(executable, appdir))
        place.image = fs::path(appimage);
    return place;
}

fs::path executable_from_link(std::string_view link) {
    constexpr std::string_view kDeleted = " (deleted)";
    if (link.ends_with(kDeleted)) {
        std::error_code ec;
        const fs::path whole(link);
        const fs::path stripped(link.substr(0, link.size() - kDeleted.size()));
        if (!fs::exists(whole, ec) && fs::is_regular_file(stripped, ec)) return stripped;
    }
    return fs::path(link);
}

Result<ProgramPlace> program_place() {
    std::error_code ec;
    const fs::path link = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return err(ErrorKind::Io, "cannot read /proc/self/exe: " + ec.message());
    const char* appdir = std::getenv("APPDIR");
    std::string resolved;
    if (appdir != nullptr && appdir[0] == '/') {
        // The mount may be named through a link; /proc/self/exe never is.
        const fs::path real = fs::weakly_canonical(appdir, ec);
        resolved = ec ? std::string(appdir) : real.string();
        appdir = resolved.c_str();
    }
    return program_place(executable_from_link(link.native()), std::getenv("APPIMAGE"), appdir);
}

Result<fs::path> program_file() {
    TRY_ASSIGN(place, program_place());
    return place.file();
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
