// Facts about the machine and the build that the application reports.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ambrel::platform {

// The operating system's name as the application sends it ("linux").
std::string_view os_name();
// The processor architecture of the build ("x86_64", "aarch64").
std::string_view arch_name();

// The computer's name as its user knows it: PRETTY_HOSTNAME of
// /etc/machine-info when that names one, else the host name. None when
// neither gives a text. The text is as found (not trimmed, maybe not UTF-8).
std::optional<std::string> computer_name();
// The same with another machine-info file (tests).
std::optional<std::string> computer_name(const std::filesystem::path& machine_info);

// The system's version: VERSION_ID of /etc/os-release (or of
// /usr/lib/os-release when the first is missing), e.g. "12". None when no
// file names one (rolling releases have none).
std::optional<std::string> os_version();
// The same from the given files, tried in order (tests).
std::optional<std::string> os_version(std::initializer_list<std::filesystem::path> os_release_files);

// The value of `key` in the text of an environment-like file such as
// os-release or machine-info: lines KEY=VALUE, "#" comment lines, the value
// bare or in single or double quotes (inside double quotes a backslash
// escapes $ " \ and `). The last assignment wins; none when there is none
// or its quoting is broken.
std::optional<std::string> env_file_value(std::string_view text, std::string_view key);

}  // namespace ambrel::platform
