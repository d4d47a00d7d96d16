// Reading one line log into a sink, apart from storing it: what a pass
// stores for the file and how far the read went. The scan reads a file this
// way on its own thread, or takes the read a `Prefetch` thread made ahead of
// it (src/collector/prefetch.hpp); either way the pass alone writes the store.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "collector/collector.hpp"
#include "collector/file_state.hpp"
#include "collector/records/records.hpp"
#include "common/result.hpp"

namespace ambrel {

// What every sink of a pass starts from.
struct SinkSettings {
    std::string cutoff;
    std::string installed_at;
    bool capture = false;

    records::Sink sink() const { return records::Sink::make(cutoff, installed_at, capture); }
};

struct LineRead {
    records::Sink sink;
    // The file's state to store with the sink; none when there is nothing
    // to store (the file is unchanged, or its tool reads no lines).
    std::optional<FileState> row;
    uint64_t bytes = 0;    // consumed (decompressed bytes for zstd)
    bool finished = true;  // reached the end of the data
    bool compressed = false;
};

// Reads the line log `c` on from `stored` (null: from its start) within
// `budget` bytes and the deadline. Errors are the file's: it could not be
// opened or read, or its tool has no line parser.
Result<LineRead> read_line_log(const Candidate& c, const FileState* stored, const SinkSettings& settings,
                               uint64_t budget, std::chrono::steady_clock::time_point deadline);

}  // namespace ambrel
