// Checks shared by the parser tests: feeding a log line by line as the reader
// does, comparing what a prefix of a log yields with the whole log, and
// records printed readably when a comparison fails.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "collector/records/records.hpp"

namespace ambrel::records {

// Records and session facts as GoogleTest prints them when a comparison fails.
inline void PrintTo(const Rec& r, std::ostream* os) {
    *os << "{key \"" << r.key << "\", session_id \"" << r.session_id << "\", ts \"" << r.ts << "\", hour \"" << r.hour
        << "\", model \"" << r.model << "\", tier \"" << r.tier << "\", route \"" << r.route << "\", input " << r.input
        << ", output " << r.output << ", cache_read " << r.cache_read << ", cw5 " << r.cw5 << ", cw1h " << r.cw1h
        << ", reasoning " << r.reasoning << ", ordinal " << r.ordinal << ", fp \"" << r.fp << "\"}";
}

inline void PrintTo(const SessInfo& s, std::ostream* os) {
    const auto opt = [](const std::optional<std::string>& text) { return text ? "\"" + *text + "\"" : "none"; };
    *os << "{started_at \"" << s.started_at << "\", last_activity_at \"" << s.last_activity_at << "\", tool_version "
        << opt(s.tool_version) << ", cwd " << opt(s.cwd) << ", branch " << opt(s.branch) << ", parent_session_id "
        << opt(s.parent_session_id) << ", entrypoint " << opt(s.entrypoint) << ", is_subagent " << s.is_subagent << "}";
}

}  // namespace ambrel::records

namespace ambrel::test {

// Calls `fn` with each complete line of `log` as the file reader hands them
// over: without the line feed and a carriage return before it; an unfinished
// last line only when `partial_too` (a hostile caller).
inline void for_each_line(std::string_view log, bool partial_too, const std::function<void(std::string_view)>& fn) {
    size_t start = 0;
    while (start < log.size()) {
        const size_t end = log.find('\n', start);
        if (end == std::string_view::npos) {
            if (partial_too) fn(log.substr(start));
            return;
        }
        std::string_view line = log.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        fn(line);
        start = end + 1;
    }
}

// What the store keeps of a sink: one record per key, the last one written.
inline std::map<std::string, records::Rec> by_key(const records::Sink& sink) {
    std::map<std::string, records::Rec> out;
    for (const records::Rec& r : sink.recs) out[r.key] = r;
    return out;
}

// A prefix of a log may give less than the whole log, never something else.
inline void expect_within(const records::Sink& part, const records::Sink& whole, const std::string& what) {
    const auto all = by_key(whole);
    for (const records::Rec& r : part.recs) {
        auto it = all.find(r.key);
        ASSERT_NE(it, all.end()) << what << ": invented record " << r.key;
        EXPECT_EQ(r, it->second) << what << ": " << r.key;
    }
    for (const auto& [id, info] : part.sessions) {
        auto it = whole.sessions.find(id);
        ASSERT_NE(it, whole.sessions.end()) << what << ": invented session " << id;
        EXPECT_GE(info.started_at, it->second.started_at) << what;
        EXPECT_LE(info.last_activity_at, it->second.last_activity_at) << what;
        if (info.cwd) { EXPECT_EQ(info.cwd, it->second.cwd) << what; }
        if (info.entrypoint) { EXPECT_EQ(info.entrypoint, it->second.entrypoint) << what; }
    }
}

}  // namespace ambrel::test
