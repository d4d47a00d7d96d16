// libFuzzer target for claude::State::from_json. The input's first line is a
// stored state text: whatever it holds, it decodes to a state whose JSON
// decodes to the same state and is written the same again. The rest of the
// input is log lines, read on from that state: a stored state of any shape
// must not lead the parser astray.
#include <cstdint>

#include "collector/claude.hpp"
#include "fuzz_sink.hpp"

using namespace ambrel;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t end = input.find('\n');
    const std::string_view stored = input.substr(0, end);

    claude::State state = claude::State::from_json(stored);
    const std::string text = state.to_json();
    check(fuzz::utf8(text), "state text is UTF-8");
    const claude::State again = claude::State::from_json(text);
    check(again == state, "state round trip");
    check(again.to_json() == text, "state text is stable");
    if (end == std::string_view::npos) return 0;

    records::Sink sink = fuzz::make_sink(1);
    for (auto line : fuzz::split_lines(input.substr(end + 1))) {
        claude::parse_line(line, "S", state, sink);
        check(claude::State::from_json(state.to_json()) == state, "state round trip after a line");
    }
    fuzz::check_sink(sink);
    return 0;
}
