// Whether the computer runs on its battery.
//
// The answer comes from the power supplies the kernel lists (one directory
// per supply, each with a `type` file and, by type, `status`, `online` and
// `scope` files). The computer is on battery when some battery of its own
// (type "Battery", not one whose scope is "Device", such as a wireless
// mouse's) reports the status "Discharging" and no other supply (mains, USB,
// wireless charger...) reports online "1". No supplies, or none readable,
// means not on battery.
#pragma once

#include <filesystem>

namespace ambrel::platform {

bool on_battery(const std::filesystem::path& supplies = "/sys/class/power_supply");

}  // namespace ambrel::platform
