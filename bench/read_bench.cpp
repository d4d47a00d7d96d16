// Line-reading throughput of reader::read_lines.
//
//   read_bench generate PATH [BYTES]  writes about BYTES (default 1e9) of
//                                     JSON lines shaped like assistant logs
//   read_bench read PATH [RUNS]       reads PATH whole RUNS times (default 1)
//                                     and prints lines, bytes and MB/s of each
//
// Compare against the page-cache copy alone, on one core, warm cache:
//   taskset -c 0 cat PATH >/dev/null; taskset -c 0 read_bench read PATH
// (run each several times and take the medians).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "collector/reader.hpp"

namespace {

using namespace ambrel;

// xorshift64*: the same corpus on every machine.
struct Random {
    uint64_t state = 0x9e3779b97f4a7c15ull;
    uint64_t next() {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545f4914f6cdd1dull;
    }
    uint64_t below(uint64_t n) { return next() % n; }
};

void append_text(std::string& out, Random& random, size_t length) {
    static constexpr char kWords[][9] = {"the ",   "file ", "return ", "value ", "test ", "build ",
                                         "error ", "line ", "json ",   "fix ",   "read ", "a "};
    while (length > 0) {
        const char* word = kWords[random.below(std::size(kWords))];
        const size_t n = std::min(length, std::strlen(word));
        out.append(word, n);
        length -= n;
    }
}

// One line: a user prompt, an assistant answer with usage, or a long tool result.
void append_line(std::string& out, Random& random, uint64_t n) {
    const uint64_t kind = random.below(10);
    out += "{\"type\":\"";
    out += kind < 3 ? "user" : kind < 8 ? "assistant" : "tool_result";
    out += "\",\"uuid\":\"" + std::to_string(random.next()) + "\",\"timestamp\":\"2025-06-0" +
           std::to_string(1 + n % 9) + "T12:" + std::to_string(10 + n % 50) + ":00.000Z\"";
    if (kind >= 3 && kind < 8)
        out += ",\"message\":{\"model\":\"claude-sonnet-4\",\"usage\":{\"input_tokens\":" +
               std::to_string(random.below(5000)) + ",\"output_tokens\":" + std::to_string(random.below(2000)) +
               ",\"cache_read_input_tokens\":" + std::to_string(random.below(90000)) + "}";
    else out += ",\"message\":{\"role\":\"user\"";
    out += ",\"content\":\"";
    const size_t length = kind < 8 ? 40 + random.below(1200) : 500 + random.below(6000);
    append_text(out, random, length);
    out += "\"}}\n";
}

int generate(const char* path, uint64_t bytes) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror(path);
        return 1;
    }
    Random random;
    std::string chunk;
    uint64_t written = 0;
    for (uint64_t n = 0; written < bytes; ++n) {
        append_line(chunk, random, n);
        if (chunk.size() >= (1u << 20) || written + chunk.size() >= bytes) {
            if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
                std::perror(path);
                ::close(fd);
                return 1;
            }
            written += chunk.size();
            chunk.clear();
        }
    }
    ::close(fd);
    std::printf("wrote %llu bytes to %s\n", static_cast<unsigned long long>(written), path);
    return 0;
}

int read(const char* path, int runs) {
    for (int run = 0; run < runs; ++run) {
        // Opened directly: the corpus is larger than the reader's size cap,
        // which guards the scan, not the line loop measured here.
        Fd file(::open(path, O_RDONLY | O_CLOEXEC));
        if (!file.is_open()) {
            std::perror(path);
            return 1;
        }
        uint64_t lines = 0;
        uint64_t content = 0;
        const auto start = std::chrono::steady_clock::now();
        auto progress =
            reader::read_lines(file, 0, false, ~uint64_t{0}, start + std::chrono::hours(1), [&](std::string_view line) {
                ++lines;
                content += line.size();
            });
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!progress.ok()) {
            std::fprintf(stderr, "%s: %s\n", path, progress.error().message.c_str());
            return 1;
        }
        std::printf("lines %llu content %llu bytes %llu seconds %.4f MB/s %.0f\n",
                    static_cast<unsigned long long>(lines), static_cast<unsigned long long>(content),
                    static_cast<unsigned long long>(progress->bytes), seconds,
                    static_cast<double>(progress->bytes) / seconds / 1e6);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "generate") == 0)
        return generate(argv[2], argc >= 4 ? std::strtoull(argv[3], nullptr, 10) : 1'000'000'000ull);
    if (argc >= 3 && std::strcmp(argv[1], "read") == 0) return read(argv[2], argc >= 4 ? std::atoi(argv[3]) : 1);
    std::fprintf(stderr, "usage: read_bench generate PATH [BYTES] | read_bench read PATH [RUNS]\n");
    return 2;
}
