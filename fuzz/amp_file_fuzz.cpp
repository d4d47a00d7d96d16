// libFuzzer target for amp::parse_file: any bytes as one whole file leave only
// usage and session facts that keep the sink's rules, the same with capture on
// or off and on every read of the same bytes.
#include <cstdint>

#include "collector/tools/amp.hpp"
#include "fuzz_sink.hpp"

using namespace ambrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::filesystem::path path = "/h/.local/share/amp/threads/T-abc.json";
    return fuzz::usage_only_file(
        data, size, [&](std::string_view bytes, records::Sink& sink) { amp::parse_file(path, bytes, sink); });
}
