// Usage from Amp's thread files ("T-<id>.json", one per thread): one usage
// record per message that carries a "usage" object with a timestamp.
//
// Whole-file and stateless; the record key is the thread id and the message
// number (its position when it has none), so re-reading a grown thread
// replaces its earlier records. Bytes that are not JSON add nothing.
#pragma once

#include <filesystem>
#include <string_view>

#include "collector/records/records.hpp"

namespace ambrel::amp {

// The session is the document's "id", or the file stem when it has none.
void parse_file(const std::filesystem::path& path, std::string_view bytes, records::Sink& sink);

}  // namespace ambrel::amp
