// libFuzzer target for cline::parse_file: any bytes as one whole file leave only
// usage and session facts that keep the sink's rules, the same with capture on
// or off and on every read of the same bytes.
#include <cstdint>

#include "collector/tools/cline.hpp"
#include "fuzz_sink.hpp"

using namespace ambrel;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::filesystem::path path = "/h/.cline/data/tasks/1717236000000/ui_messages.json";
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto parse = [&](uint8_t selector) {
        records::Sink sink = fuzz::make_sink(selector);
        cline::parse_file(path, bytes, sink);
        return sink;
    };
    const records::Sink first = parse(data[0]);
    fuzz::check_sink(first);
    check(first.contents.empty() && first.prs.empty() && first.ai_lines.empty() && first.reset.empty(),
          "usage and session facts only");
    check(fuzz::same_sink(first, parse(data[0] ^ 1)), "capture and a second read change nothing");
    return 0;
}
