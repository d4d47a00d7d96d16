// libFuzzer target for cline::parse_file: any bytes as one whole file leave only
// usage and session facts that keep the sink's rules, the same with capture on
// or off and on every read of the same bytes.
#include <cstdint>

#include "collector/tools/cline.hpp"
#include "fuzz_sink.hpp"

using namespace ambrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::filesystem::path path = "/h/.cline/data/tasks/1717236000000/ui_messages.json";
    return fuzz::usage_only_file(
        data, size, [&](std::string_view bytes, records::Sink& sink) { cline::parse_file(path, bytes, sink); });
}
