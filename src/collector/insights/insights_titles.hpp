// Session titles. Sessions carry no title in the store: a title is derived
// from the tool's own files (a Claude Code log's custom or AI title or
// summary, a sub-agent's task description, a Codex thread name, else the
// first usable message of the log), put on one line of at most 80
// characters with secrets redacted. Only Claude Code and Codex sessions
// have titles.
//
// The transcript index maps each stored session to its log file through the
// store's `files` table; it is built per call and read by one thread. The
// title cache (`Titles`) is shared by all threads: its lock is held only to
// look an entry up or to store one, never while files are read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "collector/insights/transcript.hpp"
#include "common/sqlite.hpp"

namespace ambrel::insights {

// Gives a session's title, or none.
class TitleSource {
public:
    virtual ~TitleSource() = default;
    virtual std::optional<std::string> title(std::string_view tool, std::string_view session_id) const = 0;
};

// The source that never has a title.
class NoTitles final : public TitleSource {
public:
    std::optional<std::string> title(std::string_view, std::string_view) const override { return std::nullopt; }
};

// Titles by log file, each kept while its file has the same size and
// modification time; a file without a title is remembered as such. Entries
// are replaced, never removed.
class Titles {
public:
    // The title of the session whose log is `log`: from the cache when the
    // file is unchanged, else read from the files and stored. None, and
    // nothing stored, when the log's metadata cannot be read.
    std::optional<std::string> get(std::string_view tool, std::string_view session_id, const std::filesystem::path& log,
                                   const transcript::ThreadNames& thread_names);

private:
    struct Entry {
        std::optional<int64_t> mtime_ns;
        uint64_t size = 0;
        std::optional<std::string> title;
    };
    std::mutex lock_;
    std::unordered_map<std::string, Entry> entries_;
};

// The process's title cache, made on first use and kept until exit.
Titles& process_titles();

// The log file of each stored session, by tool and then session id.
using SessionPaths = std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;

// Reads the `files` table: a Claude Code log gives the session the collector
// stores for it (sub-agent logs included); any other file the name before
// its first ".", or that name's last 36 bytes when a "-" precedes them (so a
// rollout's .jsonl and .jsonl.zst give the same id). A later row with the
// same key wins; unreadable rows are passed over, and a table that cannot be
// read gives no paths.
SessionPaths session_paths(sqlite::Db& db);

// The sessions' log files and the Codex thread names of one call, and the
// title source over them.
class TranscriptIndex final : public TitleSource {
public:
    TranscriptIndex(SessionPaths paths, transcript::ThreadNames thread_names, Titles& titles)
        : paths_(std::move(paths)), thread_names_(std::move(thread_names)), titles_(&titles) {}

    // The session's log file, or null when the store knows none.
    const std::string* path(std::string_view tool, std::string_view session_id) const;
    const transcript::ThreadNames& thread_names() const { return thread_names_; }
    // The cached title of the session's log; none without a log.
    std::optional<std::string> title(std::string_view tool, std::string_view session_id) const override;

private:
    SessionPaths paths_;
    transcript::ThreadNames thread_names_;
    Titles* titles_;
};

// The index of the store's files, with the thread names of `codex_homes`,
// answering through `titles`. It never fails.
TranscriptIndex transcript_index(sqlite::Db& db, const std::vector<std::filesystem::path>& codex_homes, Titles& titles);
// The same with the Codex homes detected now and the process's cache.
TranscriptIndex transcript_index(sqlite::Db& db);

}  // namespace ambrel::insights
