// libFuzzer target for copilot::parse_cli_line: command-line events are
// independent, so each line read into a sink of its own gives the records
// that the whole log gives, in the same order; nothing but usage and session
// facts is captured.
#include <cstdint>

#include "collector/copilot.hpp"
#include "fuzz_sink.hpp"

using namespace ambrel;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::filesystem::path path = "/h/.copilot/session-state/sess-1/events.jsonl";
    const std::vector<std::string_view> lines =
        fuzz::split_lines(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    records::Sink whole = fuzz::make_sink(data[0]);
    std::vector<records::Rec> one_by_one;
    for (auto line : lines) {
        copilot::parse_cli_line(line, path, whole);
        records::Sink alone = fuzz::make_sink(data[0]);
        copilot::parse_cli_line(line, path, alone);
        fuzz::check_sink(alone);
        for (auto& r : alone.recs) one_by_one.push_back(std::move(r));
    }
    fuzz::check_sink(whole);
    check(whole.contents.empty() && whole.prs.empty() && whole.ai_lines.empty() && whole.reset.empty(),
          "usage and session facts only");
    check(whole.recs.size() == one_by_one.size(), "lines are independent");
    for (size_t i = 0; i < whole.recs.size(); ++i)
        check(fuzz::same_rec(whole.recs[i], one_by_one[i]), "lines are independent");
    return 0;
}
