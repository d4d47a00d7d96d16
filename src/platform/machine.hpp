// Facts about the machine and the build that the application reports.
#pragma once

#include <string_view>

namespace ambrel::platform {

// The operating system's name as the application sends it ("linux").
std::string_view os_name();
// The processor architecture of the build ("x86_64", "aarch64").
std::string_view arch_name();

}  // namespace ambrel::platform
