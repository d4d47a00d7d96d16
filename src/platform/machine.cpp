#include "platform/machine.hpp"

namespace ambrel::platform {

std::string_view os_name() { return "linux"; }

std::string_view arch_name() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#else
#error "unknown architecture"
#endif
}

}  // namespace ambrel::platform
