// libFuzzer target for copilot::parse_cli_line over a whole log: the lines in
// order with the state kept in memory give exactly what they give when the
// state is stored and decoded again after every line (a scan may stop and
// resume at any line); once a usage record is met the log stays one of usage
// records; nothing but usage and session facts is captured.
#include <cstdint>

#include "collector/tools/copilot.hpp"
#include "fuzz_sink.hpp"

using namespace ambrel;
using fuzz::check;

namespace {

const std::filesystem::path kPath = "/h/.copilot/session-state/sess-1/events.jsonl";

records::Sink run(const std::vector<std::string_view>& lines, uint8_t selector, bool resume_every_line) {
    records::Sink sink = fuzz::make_sink(selector);
    copilot::CliState state;
    for (auto line : lines) {
        const bool usage_records = state.usage_records;
        copilot::parse_cli_line(line, kPath, state, sink);
        check(!usage_records || state.usage_records, "a log of usage records stays one");
        if (resume_every_line) state = fuzz::round_trip(state);
    }
    return sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::vector<std::string_view> lines = fuzz::input_lines(data, size);
    const records::Sink kept = fuzz::resumable_lines(lines, data[0], run);
    check(kept.contents.empty() && kept.prs.empty() && kept.ai_lines.empty() && kept.reset.empty(),
          "usage and session facts only");
    return 0;
}
