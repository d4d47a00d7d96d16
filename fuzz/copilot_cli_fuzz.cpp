// libFuzzer target for copilot::parse_cli_line: command-line events are
// independent, so each line read into a sink of its own gives the records
// that the whole log gives, in the same order; nothing but usage and session
// facts is captured.
#include <cstdint>

#include "collector/tools/copilot.hpp"
#include "fuzz_sink.hpp"

using namespace ambrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::filesystem::path path = "/h/.copilot/session-state/sess-1/events.jsonl";
    return fuzz::independent_lines_target(
        data, size, [&](std::string_view line, records::Sink& sink) { copilot::parse_cli_line(line, path, sink); });
}
