// collectorctl redact [--cap BYTES]: standard input, redacted (and capped),
// to standard output byte for byte; "redactions=N" to standard error.
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <string>
#include <string_view>

#include "cli.hpp"
#include "collector/records/redact.hpp"

namespace ambrel::cli {
namespace {

// The cap must be larger than this: `--cap 14` is refused and `--cap 15` is accepted.
constexpr uint64_t kTruncationMarkerBytes = 14;

// Appends to `out` until end of file, in chunks of up to 64 KiB. On failure `out` keeps what was
// read so far.
bool read_all(int fd, std::string& out) {
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) {
            // A signal arrived before any byte was read, so the read is simply tried again.
            if (errno == EINTR) continue;
            return false;
        }
        out.append(buffer, static_cast<size_t>(n));
    }
}

// Loops because one write may take only part of the bytes: if 4 of 10 are taken, the next round
// offers the other 6.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

int cmd_redact(const Args& args) {
    if (!args.positional.empty()) return usage("redact reads standard input and takes no arguments");
    bool bad = false;
    const auto cap = unsigned_value(args, "--cap", bad);
    if (bad) return usage("--cap needs a whole number of bytes");
    if (cap && *cap <= kTruncationMarkerBytes) return usage("--cap must be larger than the 14-byte truncation marker");
    std::string input;
    if (!read_all(STDIN_FILENO, input)) return fail("Can't read standard input.");
    const redact::Redacted result = cap ? redact::redact_and_cap_to(input, *cap) : redact::redact(input);
    if (!write_all(STDOUT_FILENO, result.text)) return fail("Can't write standard output.");
    // The count is written only after the whole text went out, and to standard error so that it
    // can't mix with the redacted bytes.
    std::cerr << "redactions=" << result.count << "\n";
    return 0;
}

}  // namespace ambrel::cli
