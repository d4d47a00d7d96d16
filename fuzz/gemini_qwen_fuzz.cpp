// libFuzzer target for gemini::parse_qwen_line: Qwen Code lines are
// independent, so each line read into a sink of its own gives the records
// that the whole log gives, in the same order; nothing but usage and session
// facts is captured.
#include <cstdint>

#include "collector/tools/gemini.hpp"
#include "fuzz_sink.hpp"

using namespace ambrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::filesystem::path path = "/h/.qwen/projects/p/chats/s1.jsonl";
    return fuzz::independent_lines_target(
        data, size, [&](std::string_view line, records::Sink& sink) { gemini::parse_qwen_line(line, path, sink); });
}
