// libFuzzer target for gemini::parse_gemini_json: any bytes as one whole file leave only
// usage and session facts that keep the sink's rules, the same with capture on
// or off and on every read of the same bytes.
#include <cstdint>

#include "collector/tools/gemini.hpp"
#include "fuzz_sink.hpp"

using namespace ambrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::filesystem::path path = "/h/.gemini/tmp/p/chats/session-abc.json";
    return fuzz::usage_only_file(
        data, size, [&](std::string_view bytes, records::Sink& sink) { gemini::parse_gemini_json(path, bytes, sink); });
}
