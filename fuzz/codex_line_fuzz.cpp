// libFuzzer target for codex::parse_line over a whole log: the lines of the
// input in order, with the state kept in memory, must give exactly what the
// same lines give when the state is stored as JSON and decoded again after
// every line (a scan may stop and resume at any line). The state survives its
// own round trip, and the capture flag changes nothing but captured content
// and pull-request links.
#include <cstdint>

#include "collector/tools/codex.hpp"
#include "fuzz_sink.hpp"

using namespace ambrel;
using fuzz::check;

namespace {

records::Sink run(const std::vector<std::string_view>& lines, uint8_t selector, bool resume_every_line) {
    records::Sink sink = fuzz::make_sink(selector);
    codex::State state;
    for (auto line : lines) {
        const int64_t ordinal = state.ordinal;
        const bool rejected = state.rejected;
        codex::parse_line(line, state, sink);
        check(state.pending.size() <= codex::kMaxPending, "pending bounded");
        check(state.ordinal >= ordinal, "the ordinal never goes back");
        check(!rejected || state.rejected, "a rejected file stays rejected");
        if (resume_every_line) state = fuzz::round_trip(state);
    }
    return sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::vector<std::string_view> lines = fuzz::input_lines(data, size);
    const records::Sink kept = fuzz::resumable_lines(lines, data[0], run);
    // The ordinal in the key makes every record of a session its own.
    for (size_t i = 1; i < kept.recs.size(); ++i)
        check(kept.recs[i].ordinal > kept.recs[i - 1].ordinal, "record ordinals increase");
    return 0;
}
