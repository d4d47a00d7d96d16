// The tool adapters, one per tool whose usage the engine reads, in one table
// in `Tool` order. An adapter says which files under the tool's homes are its
// own and of what kind, and parses each kind into the file's `records::Sink`.
// Cursor, Windsurf and Kiro have no adapter: their homes are never walked.
//
// Adapters hold no state. A line log's resumable state lives in the
// `LineParser` made for one read of the file and travels between passes as
// the opaque text of `LineParser::state_text`; a tool without one stores "".
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "collector/records/records.hpp"
#include "collector/records/tool.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace ambrel {

// How a found file is read. Lines: a JSON-lines log read incrementally;
// ZstdLines: the same compressed, read whole; WholeJson: one document read
// whole; Database: a SQLite database the parser opens itself; None: not a
// file of the tool.
enum class FileKind : uint8_t { None, Lines, ZstdLines, WholeJson, Database };

namespace adapter {

// One read of one line log. It keeps the sink it was made with: the sink
// must outlive it.
class LineParser {
public:
    // The per-line call: a plain function given this parser as `self`, so
    // that the reader's loop makes one indirect call per line. The line is
    // followed in memory by at least json::kPadding readable bytes, as
    // the reader hands lines over.
    using Feed = void (*)(void* self, std::string_view line);

    virtual ~LineParser() = default;
    LineParser(const LineParser&) = delete;
    LineParser& operator=(const LineParser&) = delete;

    Feed feed() const { return feed_; }
    // One complete line, without its line end, from anywhere: it is copied
    // to a padded buffer first.
    void line(std::string_view text) {
        padded_.assign(text);
        padded_.append(json::kPadding, '\0');
        feed_(this, std::string_view(padded_.data(), text.size()));
    }
    // The state after the lines read so far, to be handed back with the next
    // read of the file; "" for a tool that keeps none.
    virtual std::string state_text() const { return {}; }
    // Called once when the read ends, before the sink is written.
    virtual void finish() {}

protected:
    explicit LineParser(Feed per_line) : feed_(per_line) {}

private:
    Feed feed_;
    std::string padded_;
};

// A regular file met by discovery.
struct Found {
    std::string_view path;
    std::string_view name;  // the last component of `path`
    int depth;              // folders below the walked folder: 1 directly in it, 0 the home itself
};

struct Adapter {
    Tool tool;
    // The folders of each home that discovery walks; "" is the home itself,
    // which may also be a single file.
    std::span<const std::string_view> folders;
    // The kind of a found file.
    FileKind (*route)(const Found& file);
    // Lines and ZstdLines: the parser of one read, with `state` decoded (the
    // initial state when it is empty or does not decode); null when the file
    // is not to be read after all.
    std::unique_ptr<LineParser> (*lines)(const std::string& path, std::string_view state, records::Sink& sink);
    // WholeJson: the whole file. Bytes that do not decode add nothing.
    void (*whole)(const std::string& path, std::string_view bytes, records::Sink& sink);
    // Database: an error is the file's failure; rows read before it stay.
    Status (*database)(const std::string& path, records::Sink& sink);
};

// Every adapter, in `Tool` order.
std::span<const Adapter> all();
// The tool's adapter; null for a tool without one.
const Adapter* of(Tool tool);
// The kind of a file of the tool found `depth` folders below a walked folder;
// None for a tool without an adapter.
FileKind route(Tool tool, std::string_view path, int depth);
// The last component of a path ("" after a final slash).
std::string_view file_name(std::string_view path);

// A SQLite database's write-ahead log: the path with "-wal" appended. Rows
// still in it are part of the database, so its size and time count too.
std::string wal_path(std::string_view database);

}  // namespace adapter
}  // namespace ambrel
