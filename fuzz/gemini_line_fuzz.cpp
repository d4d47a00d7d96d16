// libFuzzer target for gemini::parse_gemini_line over a whole JSON-lines
// session: the state stored and decoded after every line changes nothing, the
// session chosen at the first line never changes, and the parser captures
// nothing but usage and session facts.
#include <cstdint>

#include "collector/tools/gemini.hpp"
#include "fuzz_sink.hpp"

using namespace ambrel;
using fuzz::check;

namespace {

const std::filesystem::path kPath = "/h/.gemini/tmp/p/chats/session-abc.jsonl";

records::Sink run(const std::vector<std::string_view>& lines, uint8_t selector, bool resume_every_line) {
    records::Sink sink = fuzz::make_sink(selector);
    gemini::State state;
    for (auto line : lines) {
        const std::optional<std::string> before = state.session;
        gemini::parse_gemini_line(line, kPath, state, sink);
        check(!before || state.session == before, "the first line fixes the session");
        if (resume_every_line) state = fuzz::round_trip(state);
    }
    return sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::vector<std::string_view> lines = fuzz::input_lines(data, size);
    const records::Sink kept = run(lines, data[0], false);
    fuzz::check_sink(kept);
    check(kept.contents.empty() && kept.prs.empty() && kept.ai_lines.empty() && kept.reset.empty(),
          "usage and session facts only");
    const records::Sink resumed = run(lines, data[0], true);
    check(fuzz::same_sink(kept, resumed), "resuming at every line changes nothing");
    return 0;
}
