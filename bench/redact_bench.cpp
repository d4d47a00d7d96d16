// Times redact_and_cap_to over 1 MiB of typical tool output (source code,
// logs, JSON lines, shell sessions) holding a few secrets, and the same walk
// without the literal prefilter for comparison.
//
//   taskset -c 0 build/release/redact_bench [runs] [--clean]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "collector/records/redact.hpp"

namespace {

constexpr size_t kMiB = size_t{1} << 20;

// Blocks of the kinds of text that tools read and print. Numbers vary per
// copy so the corpus is not one block repeated.
const char* const kBlocks[] = {
    "#include <string>\n#include <vector>\n\nnamespace app {\n\n"
    "std::vector<Token> Lexer::tokenize(std::string_view source) {\n"
    "    std::vector<Token> tokens;\n    tokens.reserve(source.size() / %d);\n"
    "    for (size_t i = 0; i < source.size(); ++i) {\n"
    "        const char c = source[i];\n"
    "        if (c == '=' && peek(i + 1) == '=') { tokens.push_back({TokenKind::EqualEqual, i}); ++i; continue; }\n"
    "        auto token = next_token(source, i);\n"
    "        if (token.kind == TokenKind::Error) return {};\n"
    "        tokens.push_back(token);\n    }\n    return tokens;\n}\n\n}  // namespace app\n",

    "def load_config(path: str) -> dict:\n"
    "    with open(path, encoding=\"utf-8\") as f:\n"
    "        data = json.load(f)\n"
    "    api_key = os.environ.get(\"SERVICE_API_KEY\")\n"
    "    if not api_key:\n"
    "        raise RuntimeError(\"missing key for worker %d\")\n"
    "    retries = int(data.get(\"retries\", 3))\n"
    "    return {\"key\": api_key, \"retries\": retries, \"timeout\": data[\"timeout\"]}\n\n",

    "export async function fetchItems(page: number): Promise<Item[]> {\n"
    "  const token = await session.getToken();\n"
    "  const res = await fetch(`${BASE_URL}/v1/items?page=${page}&size=%d`, {\n"
    "    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },\n"
    "  });\n"
    "  if (!res.ok) throw new Error(`request failed: ${res.status}`);\n"
    "  return (await res.json()).items;\n}\n\n",

    "{\"type\":\"assistant\",\"uuid\":\"3f2b8c1e-9a4d-4e21-b7f3-%08d\",\"timestamp\":\"2024-05-01T12:00:00.000Z\","
    "\"message\":{\"model\":\"claude-3-5-sonnet-20241022\",\"usage\":{\"input_tokens\":%d,\"output_tokens\":567,"
    "\"cache_read_input_tokens\":0}},\"cwd\":\"/home/amy/src/app\",\"gitBranch\":\"main\"}\n",

    "2024-05-01T12:00:%02d.123Z INFO  [http] GET /api/v1/items?page=2 200 12ms request_id=9fceb02d0ae598e9\n"
    "2024-05-01T12:00:01.456Z WARN  [auth] token refresh took 840ms for user_id=42\n"
    "2024-05-01T12:00:02.789Z DEBUG [db] SELECT id, name FROM users WHERE id = $1 LIMIT 1 (0.4ms)\n"
    "2024-05-01T12:00:03.000Z INFO  [cache] hit key=user:42:profile ttl=300\n",

    "$ git log --oneline -n 3\n9fceb02 Fix token refresh race (#%d)\n3b18e51 Add retries to the fetch loop\n"
    "a4f2c9d Bump dependencies\n$ npm test\n\n> app@1.4.2 test\n> vitest run\n\n"
    " ✓ src/auth.test.ts (12 tests) 38ms\n ✓ src/items.test.ts (7 tests) 21ms\n\n Test Files  2 passed (2)\n",
};

// A few secrets, spread through the text.
const char* const kSecrets[] = {
    "export OPENAI_API_KEY=sk-proj-Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4zAb7cDe0fGh3iJk\n",
    "git remote add origin https://ci:ghp_16C7e42F292c6912E7710c838347Ae178B4a@github.com/org/app.git\n",
    "DATABASE_URL=postgres://app:s3cr3tP4ss@db.internal:5432/app\n",
    "curl -H 'Authorization: Bearer eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0."
    "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c' https://api.example.com/v1/me\n",
    "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\n",
};

std::string corpus(bool secrets) {
    std::string text;
    text.reserve(kMiB + 4096);
    char buffer[4096];
    unsigned n = 0;
    while (text.size() < kMiB) {
        const char* block = kBlocks[n % std::size(kBlocks)];
        const int len = std::snprintf(buffer, sizeof buffer, block, static_cast<int>(n % 97) + 2,
                                      static_cast<int>(n * 37 % 100000));
        text.append(buffer, static_cast<size_t>(std::max(len, 0)));
        if (secrets && n % 250 == 125) text += kSecrets[(n / 250) % std::size(kSecrets)];
        ++n;
    }
    text.resize(kMiB);
    return text;
}

double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Timing {
    double wall_ms;
    double cpu_ms;
};

// Medians of wall-clock and thread CPU time: on a shared machine the CPU time
// is the steadier figure.
template <typename F>
Timing median_ms(int runs, F&& f) {
    std::vector<double> wall, cpu;
    for (int i = 0; i < runs; ++i) {
        const auto w0 = std::chrono::steady_clock::now();
        const double c0 = thread_cpu_ms();
        f();
        cpu.push_back(thread_cpu_ms() - c0);
        wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0).count());
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
    // "--clean" leaves the secrets out, to see the cost of looking alone.
    const bool clean = argc > 2 && std::string(argv[2]) == "--clean";
    const std::string text = corpus(!clean);
    using namespace ambrel::redact;

    const Redacted once = redact_and_cap_to(text, text.size());
    const Redacted plain = redact_unfiltered(text);
    if (plain.text != once.text || plain.count != once.count) {
        std::fprintf(stderr, "redact_bench: the prefilter changed the result\n");
        return 1;
    }

    uint32_t sink = 0;
    const Timing full = median_ms(runs, [&] { sink += redact_and_cap_to(text, text.size()).count; });
    const Timing capped = median_ms(runs, [&] { sink += redact_and_cap_to(text, 65536).count; });
    const Timing unfiltered = median_ms(runs, [&] { sink += redact_unfiltered(text).count; });

    std::printf("corpus: %zu bytes, %u redactions; medians of %d runs, ms per MiB\n", text.size(), once.count, runs);
    std::printf("%-30s %8s %8s\n", "", "wall", "cpu");
    std::printf("%-30s %8.3f %8.3f\n", "redact_and_cap_to (no cut)", full.wall_ms, full.cpu_ms);
    std::printf("%-30s %8.3f %8.3f\n", "redact_and_cap_to (65536)", capped.wall_ms, capped.cpu_ms);
    std::printf("%-30s %8.3f %8.3f\n", "without the prefilter", unfiltered.wall_ms, unfiltered.cpu_ms);
    return sink == 0 ? 1 : 0;
}
