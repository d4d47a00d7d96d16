// libFuzzer target for codex::parse_line over a whole log: the lines of the
// input in order, with the state kept in memory, must give exactly what the
// same lines give when the state is stored as JSON and decoded again after
// every line (a scan may stop and resume at any line). The state survives its
// own round trip, and the capture flag changes nothing but captured content
// and pull-request links.
#include <cstdint>

#include "collector/codex.hpp"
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
        if (resume_every_line) {
            const std::string text = state.to_json();
            check(fuzz::utf8(text), "state text is UTF-8");
            codex::State again = codex::State::from_json(text);
            check(again == state, "state round trip");
            check(again.to_json() == text, "state text is stable");
            state = std::move(again);
        }
    }
    return sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::vector<std::string_view> lines =
        fuzz::split_lines(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    const records::Sink kept = run(lines, data[0], false);
    fuzz::check_sink(kept);
    const records::Sink resumed = run(lines, data[0], true);
    check(fuzz::same_sink(kept, resumed), "resuming at every line changes nothing");
    const records::Sink other = run(lines, data[0] ^ 1, false);
    fuzz::check_sink(other);
    check(fuzz::same_usage(kept, other), "capture changes only content");
    // The ordinal in the key makes every record of a session its own.
    for (size_t i = 1; i < kept.recs.size(); ++i)
        check(kept.recs[i].ordinal > kept.recs[i - 1].ordinal, "record ordinals increase");
    return 0;
}
