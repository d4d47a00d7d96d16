/*
 * Gives the tests scratch directories, file reads and writes, shell commands, and ways to find
 * built programs and see a process end. Steps a test cannot go on without, such as writing a file,
 * throw std::runtime_error, while a file that cannot be read gives an empty text and a command
 * that cannot be started gives -1. The helpers lean on each other: TempDir cleans up through run
 * and shell_quote, program looks below binary_dir, and process_ended reads /proc through
 * read_file.
 */
#include "support/testutil.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <stdexcept>

namespace ambrel::test {
namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "ambrel-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X's in place, so it needs the string's own
    // writable buffer.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(tmpl);
}

TempDir::~TempDir() {
    std::error_code ec;
    // Restore permissions a test may have taken away, then remove.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // chmod follows symbolic links, so links are left out lest the mode of something outside
        // the tree change.
        if (!it->is_symlink()) chmod(it->path().c_str(), 0700);
    }
    // The loop starts below path_, so the directory itself gets its mode back here.
    run("chmod -R u+rwx " + shell_quote(path_.string()) + " 2>/dev/null");
    fs::remove_all(path_, ec);
}

void write_file(const fs::path& p, std::string_view bytes) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

void append_file(const fs::path& p, std::string_view bytes) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::app);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot append " + p.string());
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void set_mtime(const fs::path& p, int64_t secs) {
    struct timeval tv[2];
    tv[0].tv_sec = tv[1].tv_sec = static_cast<time_t>(secs);
    tv[0].tv_usec = tv[1].tv_usec = 0;
    lutimes(p.c_str(), tv);
}

int run(const std::string& command) {
    const int st = std::system(command.c_str());
    if (st == -1 || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
}

std::string run_output(const std::string& command) {
    std::string out;
    FILE* f = popen(command.c_str(), "r");
    if (!f) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}

std::string shell_quote(std::string_view s) {
    std::string q = "'";
    for (char c : s) {
        // A single quote cannot be escaped inside single quotes: close the text, add an escaped
        // quote, open it again. it's becomes 'it'\''s'.
        if (c == '\'') q += "'\\''";
        else q.push_back(c);
    }
    q += "'";
    return q;
}

fs::path source_dir() {
    const char* d = getenv("AMBREL_SOURCE_DIR");
    return d ? fs::path(d) : fs::current_path();
}

fs::path binary_dir() {
    const char* d = getenv("AMBREL_BINARY_DIR");
    return d ? fs::path(d) : fs::current_path();
}

std::string repeat(std::string_view unit, size_t times) {
    std::string s;
    s.reserve(unit.size() * times);
    for (size_t i = 0; i < times; ++i) s += unit;
    return s;
}

size_t utf8_characters(std::string_view s) {
    size_t n = 0;
    // Continuation bytes have the form 10xxxxxx and are not counted: of the two bytes C3 A9, one
    // character, C3 counts and A9 does not.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

fs::path program(std::string_view name) {
    const fs::path path = binary_dir() / name;
    if (::access(path.c_str(), X_OK) != 0)
        throw std::runtime_error(path.string() + " is not built (run the test through ctest after a full build)");
    return path;
}

bool process_ended(pid_t pid) {
    for (int i = 0; i < 400; ++i) {
        if (::kill(pid, 0) != 0) return true;
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        // The program's name in parentheses may itself hold a ')', so the last one is taken. In "7
        // (x) Z 1" it is at 4 and the state letter at 6.
        const size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
        ::usleep(5000);
    }
    return false;
}

}  // namespace ambrel::test
