// Usage from the task folders of Cline and its derivatives Roo Code and Kilo
// Code: each task keeps a "ui_messages.json" whose "api_req_started" messages
// carry one model request's token counts.
//
// A request's model is the one its message names ("modelInfo"). Older
// versions named none there: such a request takes the model that the task's
// "task_metadata.json" says was in use at its time ("model_usage"), else the
// model "unknown"; it is never dropped. A request whose counters are all zero
// gives no record.
//
// The parser is whole-file and stateless: the same folder read again gives the
// same record keys (task folder name and request time), so a grown file
// replaces its earlier records. Bytes that are not a JSON array add nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "collector/records/records.hpp"

namespace ambrel::cline {

// The records are the same for all three tools; the scan stores them under
// the tool whose home held the file. The session is the task folder (the
// directory that holds the file).
void parse_file(const std::filesystem::path& path, std::string_view bytes, records::Sink& sink);

// The model of a request that names none.
inline constexpr std::string_view kUnknownModel = "unknown";

// The models a task's metadata says were in use, in the order of their
// "model_usage" entries; each from its time "ts" (epoch milliseconds) on.
struct ModelUse {
    int64_t ts = 0;
    std::string model;
    std::string provider;

    bool operator==(const ModelUse&) const = default;
};
std::vector<ModelUse> model_usage(std::string_view metadata);

// The entry of the model in use at `ts`: the last one that began at or
// before it, else (a request logged just before its entry) the first; null
// when there is none.
const ModelUse* model_at(const std::vector<ModelUse>& uses, int64_t ts);

}  // namespace ambrel::cline
