// One row of the `files` table: a log file's stored read position.
#pragma once

#include <cstdint>
#include <string>

namespace ambrel {

struct FileState {
    std::string file_id;    // "<device>:<inode>" (databases add their mtimes)
    int64_t size = 0;       // size when read to the end; 0 while read in part
    int64_t offset = 0;     // just after the last consumed line
    std::string tail_hash;  // short hash of up to 4096 bytes before offset
    std::string parser;     // the line parser's resumable state as JSON

    bool operator==(const FileState&) const = default;
};

}  // namespace ambrel
