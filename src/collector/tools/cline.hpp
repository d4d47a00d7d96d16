// Usage from the task folders of Cline and its derivatives Roo Code and Kilo
// Code: each task keeps a "ui_messages.json" whose "api_req_started" messages
// carry one model request's token counts.
//
// The parser is whole-file and stateless: the same folder read again gives the
// same record keys (task folder name and request time), so a grown file
// replaces its earlier records. Bytes that are not a JSON array add nothing.
#pragma once

#include <filesystem>
#include <string_view>

#include "collector/records/records.hpp"

namespace ambrel::cline {

// The records are the same for all three tools; the scan stores them under
// the tool whose home held the file. The session is the task folder (the
// directory that holds the file).
void parse_file(const std::filesystem::path& path, std::string_view bytes, records::Sink& sink);

}  // namespace ambrel::cline
