#include "collector/line_read.hpp"

#include "collector/reader.hpp"
#include "collector/tools/adapter.hpp"

namespace ambrel {

Result<LineRead> read_line_log(const Candidate& c, const FileState* stored, const SinkSettings& settings,
                               uint64_t budget, std::chrono::steady_clock::time_point deadline) {
    const adapter::Adapter* a = adapter::of(c.tool);
    if (!a || !a->lines) return err(ErrorKind::Internal, "no line parser for " + std::string(c.tool.key()));
    const bool compressed = c.kind == FileKind::ZstdLines;
    TRY_ASSIGN(opened, reader::open_regular(c.path));
    const reader::ReadPlan plan = reader::plan(opened.file, opened.meta, stored, compressed);
    LineRead read{settings.sink(), std::nullopt, 0, true, compressed};
    if (plan == reader::ReadPlan::Unchanged) return read;
    const bool resume = plan == reader::ReadPlan::Resume;

    const std::string_view state = resume ? std::string_view(stored->parser) : std::string_view();
    // The parser holds the sink: it goes before the sink is handed on.
    std::unique_ptr<adapter::LineParser> parser = a->lines(c.path, state, read.sink);
    if (!parser) return read;
    TRY_ASSIGN(progress, reader::read_lines(opened.file, resume ? stored->offset : 0, compressed, budget, deadline,
                                            reader::LineFn(parser.get(), parser->feed())));
    parser->finish();

    FileState row;
    row.file_id = reader::file_id(opened.meta);
    // The size seen at open, not now: lines appended during the read would
    // otherwise make the stored size match a file with unread lines.
    if (progress.finished) row.size = opened.meta.size;
    row.offset = progress.offset;
    if (progress.offset != 0 && !compressed) {
        TRY_ASSIGN(tail, reader::tail_hash(opened.file, progress.offset));
        row.tail_hash = std::move(tail);
    }
    row.parser = parser->state_text();
    parser.reset();
    read.row = std::move(row);
    read.bytes = progress.bytes;
    read.finished = progress.finished;
    return read;
}

}  // namespace ambrel
