/*
 * Produces the upload preview on the collector thread and turns it into the command's answer.
 * prepare scans until there is something to show, then job_preview asks the tools for a batch
 * again and shown cuts and prints the first one found. The wrote flag travels from prepare through
 * Preview to preview_command, which uses it to decide whether to announce new data, and is left
 * out of the answer.
 */
#include "app/sync/preview.hpp"

#include "app/sync/wire.hpp"

namespace ambrel::sync {

namespace {

// Whether any tool has a usage batch now; a failing batch counts as none.
bool some_batch(Collector& collector) {
    for (const Tool tool : Tool::all()) {
        auto batch = collector.next_usage_batch(tool);
        // An error is only passed over here; job_preview asks again and returns the error it
        // meets.
        if (batch.ok() && batch->has_value()) return true;
    }
    return false;
}

// Scans until a batch exists or every tool's files are all read; true when
// a pass wrote rows.
Result<bool> prepare(Collector& collector) {
    bool wrote = false;
    for (int pass = 0; pass < kMaxPreviewPasses; ++pass) {
        // Checked before the scan, so a batch already available costs no pass and leaves wrote
        // false.
        if (some_batch(collector)) return wrote;
        TRY_ASSIGN(report, collector.scan());
        wrote = wrote || report.records > 0 || report.rows_rewritten > 0;
        TRY_ASSIGN(status, collector.status());
        bool read = true;
        // One unfinished tool is enough for another pass: 3 of 3 and 5 of 8 files scan again.
        for (const ToolStatus& tool : status.tools) read = read && tool.done >= tool.seen;
        if (read) return wrote;
    }
    return wrote;
}

Preview shown(const UsageBatch& batch) {
    nlohmann::ordered_json document = usage_document(batch);
    for (const char* list : {"sessions", "usage_hourly", "commits", "pr_links"}) {
        auto& rows = document[list];
        // A list of five rows loses indexes 2 to 4; a member that is not an array is left alone.
        if (rows.is_array() && rows.size() > kPreviewRows) rows.erase(rows.begin() + kPreviewRows, rows.end());
    }
    Preview preview;
    // With replace, invalid UTF-8 becomes U+FFFD instead of making dump throw.
    preview.json = document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    preview.tool = batch.tool;
    preview.sessions = batch.sessions.size();
    preview.rows = batch.usage_hourly.size();
    return preview;
}

}  // namespace

Result<Preview> job_preview(Collector& collector) {
    TRY_ASSIGN(wrote, prepare(collector));
    for (const Tool tool : Tool::all()) {
        TRY_ASSIGN(batch, collector.next_usage_batch(tool));
        if (!batch) continue;
        Preview preview = shown(*batch);
        preview.wrote = wrote;
        return preview;
    }
    Preview none;
    none.wrote = wrote;
    return none;
}

std::string preview_answer(const Preview& preview) {
    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    answer["json"] = preview.json;
    answer["tool"] = preview.tool ? nlohmann::ordered_json(*preview.tool) : nlohmann::ordered_json(nullptr);
    answer["sessions"] = preview.sessions;
    answer["rows"] = preview.rows;
    return compact(answer);
}

asio::awaitable<Result<std::string>> preview_command(Engine& engine) {
    Result<Result<Preview>> answered =
        co_await with_collector(engine.jobs, [](Collector& collector) { return job_preview(collector); });
    // Two layers can fail, the handing over of the job and the job itself; flatten makes them one
    // error.
    CO_TRY_ASSIGN(preview, flatten(std::move(answered)));
    if (preview.wrote) {
        // Its scans keep the store current like any other: the window is told.
        engine.state.with([](SyncState& state) { ++state.data_revision; });
        refresh(engine);
    }
    co_return preview_answer(preview);
}

}  // namespace ambrel::sync
