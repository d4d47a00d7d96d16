// libFuzzer target for gemini::State::from_json. The input's first line is a
// stored state text: whatever it holds, it decodes to a state whose JSON
// decodes to the same state and is written the same again. The rest of the
// input is log lines, read on from that state: a stored state of any shape
// must not lead the parser astray.
#include <cstdint>

#include "collector/tools/gemini.hpp"
#include "fuzz_sink.hpp"

using namespace ambrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz::state_target<gemini::State>(
        data, size, [](std::string_view line, gemini::State& state, records::Sink& sink) {
            gemini::parse_gemini_line(line, "/h/.gemini/tmp/p/chats/session-abc.jsonl", state, sink);
        });
}
