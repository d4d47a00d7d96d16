// libFuzzer target for redaction. The literal prefilter must give exactly
// what searching every pattern over the whole text gives, and the cap must
// hold on any bytes. The first two bytes choose the cap; the rest is text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "collector/records/redact.hpp"

namespace {

constexpr std::string_view kTruncated = "\xE2\x80\xA6[truncated]";

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ambrel::redact;
    if (size < 2) return 0;
    const size_t cap = kTruncated.size() + 1 + ((static_cast<size_t>(data[0]) << 8 | data[1]) % 2048);
    const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);

    const Redacted fast = redact(text);
    const Redacted plain = redact_unfiltered(text);
    check(fast.text == plain.text && fast.count == plain.count);

    const Redacted capped = redact_and_cap_to(text, cap);
    check(capped.count == fast.count);
    if (fast.text.size() <= cap) {
        check(capped.text == fast.text);
    } else {
        // The kept part is a prefix of the redacted text that ends at the
        // last character boundary within the room left for it.
        const auto continuation = [&](size_t i) { return (static_cast<unsigned char>(fast.text[i]) & 0xC0) == 0x80; };
        check(capped.text.size() <= cap);
        const size_t room = cap - kTruncated.size();
        const size_t kept = capped.text.size() - kTruncated.size();
        check(kept <= room);
        check(capped.text.substr(kept) == kTruncated);
        check(std::string_view(capped.text).substr(0, kept) == std::string_view(fast.text).substr(0, kept));
        check(kept == 0 || !continuation(kept));
        for (size_t i = kept + 1; i <= room; ++i) check(continuation(i));
    }
    return 0;
}
