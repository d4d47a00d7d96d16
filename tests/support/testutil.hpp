// Helpers shared by the tests: temporary directories, files, commands.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace ambrel::test {

// A fresh directory under the system temp dir, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

// Writes bytes to a file, creating parent directories.
void write_file(const std::filesystem::path& p, std::string_view bytes);
// Appends bytes to a file.
void append_file(const std::filesystem::path& p, std::string_view bytes);
std::string read_file(const std::filesystem::path& p);
// Sets the modification time (seconds since the epoch).
void set_mtime(const std::filesystem::path& p, int64_t epoch_seconds);
// Runs a shell command; gives its exit status (or -1). Output is not captured.
int run(const std::string& command);
// Runs a shell command and gives its standard output.
std::string run_output(const std::string& command);
// Quotes a text for the shell.
std::string shell_quote(std::string_view s);
// `unit` written `times` times.
std::string repeat(std::string_view unit, size_t times);
// The number of characters (Unicode scalar values) of valid UTF-8.
size_t utf8_characters(std::string_view s);
// The source tree (for checked-in fixtures) and the build tree (for tools).
std::filesystem::path source_dir();
std::filesystem::path binary_dir();
// A program of the build ("collectorctl"); throws (failing the
// test) when it is not there. The build makes a test that calls
// `program("<name>")` depend on that program.
std::filesystem::path program(std::string_view name);
// True once the process has ended (gone, or a zombie waiting for its new
// parent). A signal takes effect asynchronously, so this waits up to two
// seconds for it.
bool process_ended(pid_t pid);

}  // namespace ambrel::test
