/*
 * Replaces the installed files with the contents of a package file. install_target turns a program
 * place into the paths to replace, check_replaceable refuses paths that are listed for the package
 * manager or sit in an unwritable folder, and install_package does the replacement. Its first four
 * bytes decide how a package is handled: an ELF file is renamed over the image, while otherwise
 * extract reads a tar archive from the start and fills two NewFile objects. Nothing is renamed
 * until both are complete, so a truncated archive leaves the targets alone.
 */
#include "app/shell/update_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "app/insights/claude_hook.hpp"
#include "common/file.hpp"

namespace ambrel::updater {

namespace {

namespace fs = std::filesystem;

// Tar headers take one block of this size, and member data is padded to a multiple of it.
constexpr size_t kBlock = 512;

Error corrupt(const std::string& why) { return err(ErrorKind::Corrupt, "update package: " + why); }

// Loops because one read may return less than asked. A result below `length` therefore means the
// end of the file, which is how callers detect a truncated archive.
Result<size_t> read_some(const Fd& fd, char* buffer, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::read(fd.get(), buffer + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return from_errno("reading the update package", errno);
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

// Continues after partial writes until all bytes are out; `name` serves only to label the error.
Status write_some(const Fd& fd, const char* bytes, size_t length, const fs::path& name) {
    while (length > 0) {
        const ssize_t n = ::write(fd.get(), bytes, length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return from_errno(name.native(), errno);
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return ok_status();
}

// A file written under a temporary name beside its target, removed unless
// it was renamed over the target.
class NewFile {
public:
    // The temporary name is built from target_, which is declared first and so already set:
    // /opt/bin/ambrel gives /opt/bin/.ambrel.new. Staying in the same folder keeps the later
    // rename within one directory.
    explicit NewFile(fs::path target)
        : target_(std::move(target)), temp_(target_.parent_path() / ("." + target_.filename().string() + ".new")) {}
    ~NewFile() {
        if (!renamed_) ::unlink(temp_.c_str());
    }
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    // started_ is set even if opening fails, since it records that the archive named this program.
    // O_TRUNC reuses a leftover from an interrupted install, and O_NOFOLLOW fails on a symbolic
    // link at that name.
    Status open() {
        started_ = true;
        fd_.reset(::open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0700));
        if (!fd_.is_open()) return from_errno(temp_.native(), errno);
        return ok_status();
    }
    bool started() const { return started_; }
    bool finished() const { return finished_; }
    Status write(const char* bytes, size_t length) { return write_some(fd_, bytes, length, temp_); }
    // Executable for everyone, on disk, closed.
    Status finish() {
        // fchmod sets the exact mode, which the umask could have narrowed at creation. The fsync
        // comes before the rename, so that the target's name does not come to refer to data that
        // is not yet on disk.
        if (::fchmod(fd_.get(), 0755) != 0 || ::fsync(fd_.get()) != 0) return from_errno(temp_.native(), errno);
        // The descriptor is released and closed by hand because close can still report a write
        // error.
        if (::close(fd_.release()) != 0) return from_errno(temp_.native(), errno);
        finished_ = true;
        return ok_status();
    }
    // Replaces the target in one step: another process sees the old file or the new one.
    // Afterwards the temporary name no longer exists, so the destructor must leave it alone.
    Status rename() {
        if (::rename(temp_.c_str(), target_.c_str()) != 0) return from_errno(target_.native(), errno);
        renamed_ = true;
        return ok_status();
    }

private:
    fs::path target_;
    fs::path temp_;
    Fd fd_;
    bool started_ = false;
    bool finished_ = false;
    bool renamed_ = false;
};

// A rename is a change to the directory, so the directory itself has to be synced for the new
// entries to survive a crash.
Status flush_dir(const fs::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.is_open() || ::fsync(fd.get()) != 0) return from_errno(dir.native(), errno);
    return ok_status();
}

// A NUL-terminated field of a tar header.
std::string field(const char* at, size_t length) {
    // A field that fills its whole width has no NUL, so the scan also stops at `length`.
    size_t n = 0;
    while (n < length && at[n] != '\0') ++n;
    return std::string(at, n);
}

// An octal number field (spaces and NULs around it), or the base-256 form
// GNU tar writes for large sizes.
std::optional<uint64_t> number(const char* at, size_t length) {
    uint64_t value = 0;
    // In base-256 the first byte is the 0x80 marker and the others form a big-endian number.
    if (static_cast<unsigned char>(at[0]) == 0x80) {
        for (size_t i = 1; i < length; ++i) {
            // Another shift by eight would push set bits out of the top byte.
            if (value >> 56) return std::nullopt;
            value = value << 8 | static_cast<unsigned char>(at[i]);
        }
        return value;
    }
    size_t i = 0;
    while (i < length && at[i] == ' ') ++i;
    bool any = false;
    for (; i < length && at[i] >= '0' && at[i] <= '7'; ++i) {
        // Below 2^60, multiplying by 8 and adding a digit stays within 64 bits; larger values are
        // refused.
        if (value >> 60) return std::nullopt;
        value = value * 8 + static_cast<uint64_t>(at[i] - '0');
        any = true;
    }
    for (; i < length; ++i)
        if (at[i] != ' ' && at[i] != '\0') return std::nullopt;
    // A field without a digit is unreadable, not zero.
    return any ? std::optional(value) : std::nullopt;
}

bool header_checksum_ok(const std::array<char, kBlock>& header) {
    // The checksum sits in bytes 148 to 155 and covers the whole header, with those eight bytes
    // counted as spaces because the sum was not known when it was computed.
    auto stored = number(header.data() + 148, 8);
    if (!stored) return false;
    uint64_t sum = 0;
    for (size_t i = 0; i < kBlock; ++i)
        sum += (i >= 148 && i < 156) ? uint64_t{' '} : static_cast<unsigned char>(header[i]);
    return sum == *stored;
}

// The "path" record of a pax extended header, if any.
std::optional<std::string> pax_path(std::string_view records) {
    // Each record is "<length> key=value" plus a newline, and the length counts the whole record,
    // its own digits included. In "16 path=bin/abc\n" the space is at 2, so the record text starts
    // at 3 and has 16 - 2 - 2 = 12 characters, "path=bin/abc".
    while (!records.empty()) {
        const size_t space = records.find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        size_t length = 0;
        for (char c : records.substr(0, space)) {
            // Stopping once the length exceeds the input keeps a long run of digits from
            // overflowing it.
            if (c < '0' || c > '9' || length > records.size()) return std::nullopt;
            length = length * 10 + static_cast<size_t>(c - '0');
        }
        // Guarantees at least the newline after the space, so the subtraction below cannot wrap
        // and the loop moves forward.
        if (length <= space + 1 || length > records.size()) return std::nullopt;
        const std::string_view record = records.substr(space + 1, length - space - 2);  // without the newline
        if (record.starts_with("path=")) return std::string(record.substr(5));
        records.remove_prefix(length);
    }
    return std::nullopt;
}

// Which program a member's path names: its last two components are
// "bin/ambrel" or "bin/ambrel-statusline", at most one folder above them.
enum class Member { Other, Program, Statusline };

// The name only selects one of the two programs; it is not used as an output path. "./bin/ambrel"
// and "top/bin/ambrel" are both Program, while "a/b/bin/ambrel" has four parts and is Other.
Member member_of(std::string path) {
    while (path.starts_with("./")) path.erase(0, 2);
    std::vector<std::string> parts;
    for (const auto& part : fs::path(path)) parts.push_back(part.string());
    if (parts.size() < 2 || parts.size() > 3 || parts[parts.size() - 2] != "bin") return Member::Other;
    if (parts.size() == 3 && (parts[0] == ".." || parts[0] == "/" || parts[0].empty())) return Member::Other;
    if (parts.back() == "ambrel") return Member::Program;
    if (parts.back() == claude_hook::kStatuslineProgram) return Member::Statusline;
    return Member::Other;
}

// Reads the archive, writing the two programs into their new files.
Status extract(const Fd& package, NewFile& program, NewFile& statusline) {
    std::array<char, kBlock> header{};
    std::vector<char> buffer(size_t{1} << 16);
    // A path from an extended header, kept until the next ordinary header takes it.
    std::optional<std::string> long_name;
    for (;;) {
        TRY_ASSIGN(got, read_some(package, header.data(), kBlock));
        if (got == 0) break;  // the end without the zero blocks: taken as written
        if (got != kBlock) return corrupt("the archive ends inside a header");
        if (std::all_of(header.begin(), header.end(), [](char c) { return c == '\0'; })) break;
        if (!header_checksum_ok(header)) return corrupt("not a tar archive of the programs");
        auto size = number(header.data() + 124, 12);
        if (!size) return corrupt("a member's size is unreadable");
        const char type = header[156];
        std::string name = field(header.data(), 100);
        // The prefix is read only with the POSIX magic, because GNU headers use that area for
        // other fields.
        if (std::string_view(header.data() + 257, 6) == std::string_view("ustar\0", 6)) {  // POSIX, not GNU
            const std::string prefix = field(header.data() + 345, 155);
            if (!prefix.empty()) name = prefix + "/" + name;
        }
        // The exchange empties long_name, so the path applies to one member only.
        if (long_name) name = *std::exchange(long_name, std::nullopt);
        // Member data fills whole blocks: 1000 bytes become 1511 / 512 * 512 = 1024.
        const uint64_t padded = (*size + kBlock - 1) / kBlock * kBlock;

        if (type == 'x' || type == 'L') {  // the next member's path (pax, GNU)
            if (*size > 65536) return corrupt("an extended header is too long");
            std::string text(padded, '\0');
            TRY_ASSIGN(n, read_some(package, text.data(), text.size()));
            if (n != text.size()) return corrupt("the archive ends inside a member");
            // Drops the block padding, which pax_path would otherwise try to read as a record.
            text.resize(*size);
            if (type == 'L') long_name = field(text.data(), text.size());
            else long_name = pax_path(text);
            continue;
        }
        const Member member = member_of(name);
        // With a null `out` the member's data is still read but dropped, so that the next read
        // starts at a header.
        NewFile* out = member == Member::Program ? &program : member == Member::Statusline ? &statusline : nullptr;
        if (out != nullptr) {
            // '0', NUL and '7' mark regular files; a link or folder under a program's name would
            // carry no program to write.
            if (type != '0' && type != '\0' && type != '7') return corrupt(name + " is not a regular file");
            if (out->started()) return corrupt(name + " is in the archive twice");
            TRY(out->open());
        }
        for (uint64_t left = padded; left > 0;) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
            TRY_ASSIGN(n, read_some(package, buffer.data(), want));
            if (n != want) return corrupt("the archive ends inside a member");
            // Padding is read but not written. For a 1000-byte member one read returns 1024 bytes
            // and min(1024, 1000 - 0) = 1000 are written.
            const uint64_t done = padded - left;
            if (out != nullptr && done < *size)
                TRY(out->write(buffer.data(), static_cast<size_t>(std::min<uint64_t>(n, *size - done))));
            left -= n;
        }
        if (out != nullptr) TRY(out->finish());
    }
    return ok_status();
}

// Compares whole lines, so a longer path that merely starts with the program's does not match. A
// list that cannot be read counts as not naming the target.
bool listed(const fs::path& list, const Target& target) {
    auto text = read_small_file(list, size_t{1} << 20);
    if (!text.ok()) return false;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        if (line == target.program.native() || (target.statusline && line == target.statusline->native())) return true;
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return false;
}

}  // namespace

// Resolving links matters because a rename over a link would replace the link, not the program it
// names. If resolving fails, the path is used as given.
Target install_target(const platform::ProgramPlace& place) {
    std::error_code ec;
    fs::path program = fs::canonical(place.file(), ec);
    if (ec) program = place.file();
    Target target{program, std::nullopt};
    if (!place.image) target.statusline = program.parent_path() / claude_hook::kStatuslineProgram;
    return target;
}

Status check_replaceable(const Target& target, const fs::path& package_lists) {
    if (listed(package_lists / (std::string(kPackageName) + ".list"), target))
        return err(ErrorKind::Refused,
                   target.program.native() + " belongs to a package: the package manager updates it");
    // The folder is tested rather than the file, since creating and renaming entries needs write
    // permission on the directory.
    if (::access(target.program.parent_path().c_str(), W_OK) != 0)
        return err(ErrorKind::Refused, "cannot write into " + target.program.parent_path().native());
    return ok_status();
}

// The local Remove object unlinks the package on every return path. After a successful image
// rename the package's name is already gone, and that unlink's failure is ignored.
Status install_package(const Target& target, const fs::path& package) {
    struct Remove {
        const fs::path& path;
        ~Remove() { ::unlink(path.c_str()); }
    } remove_package{package};
    Fd fd(::open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.is_open()) return from_errno(package.native(), errno);
    std::array<char, 4> magic{};
    TRY_ASSIGN(got, read_some(fd, magic.data(), magic.size()));
    // The literal is split because "\x7fE" would be read as one longer hex escape. A file shorter
    // than four bytes is not executable.
    const bool executable = got == 4 && std::string_view(magic.data(), 4) ==
                                            "\x7f"
                                            "ELF";
    // The check consumed four bytes, and extract must begin at the first header.
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) return from_errno(package.native(), errno);
    const fs::path dir = target.program.parent_path();

    if (!target.statusline) {
        // An AppImage: the package is the new image.
        if (!executable) return corrupt("an AppImage is replaced by an AppImage");
        if (::fchmod(fd.get(), 0755) != 0 || ::fsync(fd.get()) != 0) return from_errno(package.native(), errno);
        if (::rename(package.c_str(), target.program.c_str()) != 0) return from_errno(target.program.native(), errno);
        return flush_dir(dir);
    }
    if (executable) return corrupt("a single program, but ambrel and ambrel-statusline are replaced together");
    NewFile program(target.program);
    NewFile statusline(*target.statusline);
    TRY(extract(fd, program, statusline));
    // A program absent from the archive was never started and so is not finished; this stops the
    // install before either rename.
    if (!program.finished() || !statusline.finished())
        return corrupt("the archive lacks bin/ambrel or bin/ambrel-statusline");
    TRY(statusline.rename());
    TRY(program.rename());
    return flush_dir(dir);
}

}  // namespace ambrel::updater
