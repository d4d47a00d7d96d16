// libFuzzer target for copilot::CliState::from_json. The input's first line is
// a stored state text: whatever it holds, it decodes to a state whose JSON
// decodes to the same state and is written the same again. The rest of the
// input is log lines, read on from that state: a stored state of any shape
// must not lead the parser astray.
#include <cstdint>

#include "collector/tools/copilot.hpp"
#include "fuzz_sink.hpp"

using namespace ambrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz::state_target<copilot::CliState>(
        data, size, [](std::string_view line, copilot::CliState& state, records::Sink& sink) {
            copilot::parse_cli_line(line, "/h/.copilot/session-state/sess-1/events.jsonl", state, sink);
        });
}
