// The upload preview: the usage document the next upload would send, shown
// to the user before anything is sent. It needs no sign-in, consent or
// network. All its work is one job on the collector thread: scan passes
// until some tool has a usage batch or the history is read (at most
// kMaxPreviewPasses), then the first tool's batch in tool order.
//
// Making a batch records it as the collector's outstanding usage batch, so
// a preview replaces the batch an upload may be waiting to acknowledge;
// that upload's rows are then sent again later. The scan passes are
// ordinary passes: what they read is stored.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "app/sync/sync.hpp"
#include "collector/collector.hpp"
#include "common/result.hpp"

namespace ambrel::sync {

inline constexpr int kMaxPreviewPasses = 50;
// The most elements of each row list the shown document keeps.
inline constexpr size_t kPreviewRows = 2;

struct Preview {
    std::string json;                 // the document, indented by two; empty when no tool has a batch
    std::optional<std::string> tool;  // the key of the tool shown
    uint64_t sessions = 0;            // session rows of the batch (before the cut)
    uint64_t rows = 0;                // hourly usage rows of the batch (before the cut)
    bool wrote = false;               // a scan pass of the job wrote rows
};

// The job. Errors: a scan pass's, the status's, or a batch's.
Result<Preview> job_preview(Collector& collector);

// {"json", "tool", "sessions", "rows"}, compact.
std::string preview_answer(const Preview& preview);

// The `preview_payload` command: the job's answer, or its error, or
// "reading local data crashed (details in ambrel.log)".
asio::awaitable<Result<std::string>> preview_command(Engine& engine);

}  // namespace ambrel::sync
