// libFuzzer target for records::norm_ts: any bytes either give no time or a
// stored time text and hour text of the fixed shapes, and a stored time text
// normalises to itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "collector/records/records.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// Digits where `shape` has 'd', the same byte elsewhere.
bool shaped(std::string_view text, std::string_view shape) {
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd' ? (text[i] < '0' || text[i] > '9') : text[i] != shape[i]) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using ambrel::records::norm_ts;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto times = norm_ts(text);
    if (!times) return 0;
    check(shaped(times->ts, "dddd-dd-ddTdd:dd:dd.dddZ"));
    check(shaped(times->hour, "dddd-dd-ddTdd:00:00Z"));
    check(times->hour.compare(0, 13, times->ts, 0, 13) == 0);
    const auto again = norm_ts(times->ts);
    check(again && again->ts == times->ts && again->hour == times->hour);
    return 0;
}
