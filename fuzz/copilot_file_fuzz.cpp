// libFuzzer target for copilot::parse_file (a ".json" snapshot or, with bit
// 3 of the first byte, a ".jsonl" change log): any bytes as one whole file
// leave only session facts that keep the sink's rules, the same with capture
// on or off and on every read of the same bytes. The chat files carry no
// token counts, so no usage either.
#include <cstdint>

#include "collector/tools/copilot.hpp"
#include "fuzz_sink.hpp"

using namespace ambrel;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::filesystem::path path =
        (data[0] & 8) ? "/nonexistent/ws/chatSessions/chat-1.jsonl" : "/nonexistent/ws/chatSessions/chat-1.json";
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto parse = [&](uint8_t selector) {
        records::Sink sink = fuzz::make_sink(selector);
        copilot::parse_file(path, bytes, sink);
        return sink;
    };
    const records::Sink first = parse(data[0]);
    fuzz::check_sink(first);
    check(first.recs.empty(), "no usage from a chat session");
    check(first.contents.empty() && first.prs.empty() && first.ai_lines.empty() && first.reset.empty(),
          "usage and session facts only");
    check(fuzz::same_sink(first, parse(data[0] ^ 1)), "capture and a second read change nothing");
    return 0;
}
