// libFuzzer target for claude::parse_line over a whole log: the lines of the
// input in order, with the state kept in memory, must give exactly what the
// same lines give when the state is stored as JSON and decoded again after
// every line (a scan may stop and resume at any line). The state survives its
// own round trip, and the capture flag changes nothing but captured content
// and pull-request links.
#include <cstdint>

#include "collector/tools/claude.hpp"
#include "fuzz_sink.hpp"

using namespace ambrel;
using fuzz::check;

namespace {

constexpr std::string_view kSession = "S";

records::Sink run(const std::vector<std::string_view>& lines, uint8_t selector, bool resume_every_line) {
    records::Sink sink = fuzz::make_sink(selector);
    claude::State state;
    for (auto line : lines) {
        claude::parse_line(line, kSession, state, sink);
        check(state.pending.size() <= claude::State::kMaxPending, "pending bounded");
        if (resume_every_line) state = fuzz::round_trip(state);
    }
    return sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::vector<std::string_view> lines = fuzz::input_lines(data, size);
    fuzz::resumable_lines(lines, data[0], run);
    return 0;
}
