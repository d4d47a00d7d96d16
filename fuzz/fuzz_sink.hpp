// What every parser's sink must hold after any input, and the helpers the
// parser fuzz targets share. An input's first byte chooses the sink (capture
// flag and look-back cutoff); the rest is the file.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "collector/records/records.hpp"

namespace ambrel::fuzz {

inline void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

inline bool utf8(std::string_view s) { return simdjson::validate_utf8(s.data(), s.size()); }

// Digits where `shape` has 'd', the same byte elsewhere.
inline bool shaped(std::string_view text, std::string_view shape) {
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd' ? (text[i] < '0' || text[i] > '9') : text[i] != shape[i]) return false;
    }
    return true;
}

inline bool stored_time(std::string_view ts) { return shaped(ts, "dddd-dd-ddTdd:dd:dd.dddZ"); }

inline bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
    for (auto w : words)
        if (w == word) return true;
    return false;
}

inline bool lower_hex(std::string_view s, size_t length) {
    if (s.size() != length) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

constexpr std::string_view kInstalledAt = "2025-06-01T00:00:00.000Z";

// Bit 0: capture; bits 1-2: the cutoff (none, early, inside the seeds' day).
inline records::Sink make_sink(uint8_t selector) {
    static constexpr const char* kCutoffs[] = {"", "2025-01-01T00:00:00.000Z", "2025-06-01T10:00:00.500Z",
                                               "2025-06-01T10:00:00.500Z"};
    return records::Sink::make(kCutoffs[(selector >> 1) & 3], std::string(kInstalledAt), (selector & 1) != 0);
}

// The pieces of `bytes` between line feeds, each without a carriage return
// before its line feed, as the reader hands them over (the last piece too,
// whether or not it is finished: the parsers must bear any bytes).
inline std::vector<std::string_view> split_lines(std::string_view bytes) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start <= bytes.size()) {
        size_t end = bytes.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) end = bytes.size();
        std::string_view line = bytes.substr(start, end - start);
        if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (last) break;
        start = end + 1;
    }
    return out;
}

// The log lines of a line target's input: its first byte picks the sink
// (`make_sink`), the rest is the log.
inline std::vector<std::string_view> input_lines(const uint8_t* data, size_t size) {
    return split_lines(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
}

// The rules that hold for whatever a parser put into its sink.
inline void check_sink(const records::Sink& sink) {
    for (const auto& [id, s] : sink.sessions) {
        check(utf8(id), "session id is UTF-8");
        check(stored_time(s.started_at), "session start is a stored time");
        check(stored_time(s.last_activity_at), "session last activity is a stored time");
        check(s.started_at <= s.last_activity_at, "session start not after its last activity");
        check(s.started_at >= sink.cutoff, "session start not before the cutoff");
        for (const auto* text : {&s.tool_version, &s.cwd, &s.branch, &s.parent_session_id})
            check(!*text || utf8(**text), "session fact is UTF-8");
        check(!s.entrypoint || one_of(*s.entrypoint, {"cli", "vscode", "jetbrains", "desktop", "sdk", "unknown"}),
              "entrypoint is a fixed word");
    }
    for (const auto& r : sink.recs) {
        check(!r.key.empty() && utf8(r.key), "record key is non-empty UTF-8");
        check(utf8(r.session_id), "record session is UTF-8");
        const auto session = sink.sessions.find(r.session_id);
        check(session != sink.sessions.end(), "a record's session has facts");
        check(stored_time(r.ts), "record time is a stored time");
        check(shaped(r.hour, "dddd-dd-ddTdd:00:00Z") && r.hour.compare(0, 13, r.ts, 0, 13) == 0,
              "record hour is the hour of its time");
        check(r.ts >= sink.cutoff, "record not before the cutoff");
        check(session->second.started_at <= r.ts && r.ts <= session->second.last_activity_at,
              "record inside its session's span");
        check(!r.model.empty() && r.model != "<synthetic>" && utf8(r.model), "record has a model");
        check(one_of(r.tier, {"fast", "standard", "priority", "batch", "unknown"}), "tier is a fixed word");
        check(one_of(r.route, {"anthropic", "vertex", "bedrock", "foundry", "openai", "azure", "other", "unknown"}),
              "route is a fixed word");
        check(r.input >= 0 && r.output >= 0 && r.cache_read >= 0 && r.cw5 >= 0 && r.cw1h >= 0 && r.reasoning >= 0,
              "counters are not negative");
        check(r.reasoning <= r.output, "reasoning within output");
        check(r.ordinal >= 0 && utf8(r.fp), "ordinal and fingerprint");
    }
    for (const auto& c : sink.contents) {
        check(sink.capture, "content only with capture on");
        const bool long_kind = c.kind == "user_prompt" || c.kind == "assistant_text";
        check(long_kind || one_of(c.kind, {"tool_call", "tool_result", "file_content"}), "content kind");
        check(c.text.size() <= (long_kind ? 65536u : 2048u), "content within its cap");
        check(!records::trim(c.text).empty() && utf8(c.text), "content is non-blank UTF-8");
        check(lower_hex(c.item_id, 64), "item id is a SHA-256");
        check(stored_time(c.ts) && c.ts >= sink.cutoff, "content time");
        check(c.ts >= sink.installed_at || (long_kind && c.ts >= sink.backfill_from), "content inside its window");
        check((!c.tool_name || utf8(*c.tool_name)) && utf8(c.session_id), "content texts are UTF-8");
    }
    for (const auto& p : sink.prs) {
        check(utf8(p.session_id) && utf8(p.url) && !p.url.empty(), "pull request text");
        check(one_of(p.host, {"github", "gitlab", "bitbucket", "azure", "other"}), "pull request host");
        check(one_of(p.evidence, {"exact", "strong"}), "pull request evidence");
        check(p.number >= 0, "pull request number");
    }
    for (const auto& lines : sink.ai_lines) {
        check(utf8(lines.session_id), "AI line session is UTF-8");
        check(!lines.hashes.empty(), "AI line session with hashes");
        for (const auto& hash : lines.hashes) check(lower_hex(hash.text(), 24), "AI line hash");
    }
    for (const auto& id : sink.reset) check(!id.empty() && utf8(id), "reset session id");
}

inline bool same_rec(const records::Rec& a, const records::Rec& b) {
    return a.key == b.key && a.session_id == b.session_id && a.ts == b.ts && a.hour == b.hour && a.model == b.model &&
           a.tier == b.tier && a.route == b.route && a.input == b.input && a.output == b.output &&
           a.cache_read == b.cache_read && a.cw5 == b.cw5 && a.cw1h == b.cw1h && a.reasoning == b.reasoning &&
           a.ordinal == b.ordinal && a.fp == b.fp;
}

inline bool same_info(const records::SessInfo& a, const records::SessInfo& b) {
    return a.started_at == b.started_at && a.last_activity_at == b.last_activity_at &&
           a.tool_version == b.tool_version && a.cwd == b.cwd && a.branch == b.branch &&
           a.parent_session_id == b.parent_session_id && a.entrypoint == b.entrypoint && a.is_subagent == b.is_subagent;
}

// Usage, session facts, AI lines and resets: what the capture flag must not change.
inline bool same_usage(const records::Sink& a, const records::Sink& b) {
    if (a.recs.size() != b.recs.size() || a.sessions.size() != b.sessions.size()) return false;
    for (size_t i = 0; i < a.recs.size(); ++i)
        if (!same_rec(a.recs[i], b.recs[i])) return false;
    for (auto i = a.sessions.begin(), j = b.sessions.begin(); i != a.sessions.end(); ++i, ++j)
        if (i->first != j->first || !same_info(i->second, j->second)) return false;
    return a.ai_lines == b.ai_lines && a.reset == b.reset;
}

inline bool same_sink(const records::Sink& a, const records::Sink& b) {
    if (!same_usage(a, b) || a.contents.size() != b.contents.size() || a.prs.size() != b.prs.size()) return false;
    for (size_t i = 0; i < a.contents.size(); ++i) {
        const auto &x = a.contents[i], &y = b.contents[i];
        if (x.session_id != y.session_id || x.item_id != y.item_id || x.ts != y.ts || x.text != y.text ||
            x.tool_name != y.tool_name || x.kind != y.kind || x.redactions != y.redactions)
            return false;
    }
    for (size_t i = 0; i < a.prs.size(); ++i) {
        const auto &x = a.prs[i], &y = b.prs[i];
        if (x.session_id != y.session_id || x.url != y.url || x.host != y.host || x.number != y.number ||
            x.evidence != y.evidence)
            return false;
    }
    return true;
}

// A state written as JSON decodes to the same state and is written the same
// again; gives the decoded state.
template <class State>
State round_trip(const State& state) {
    const std::string text = state.to_json();
    check(utf8(text), "state text is UTF-8");
    State again = State::from_json(text);
    check(again == state, "state round trip");
    check(again.to_json() == text, "state text is stable");
    return again;
}

// The body of a state decoder target: the input's first line is a stored
// state text of any shape; the rest is log lines read on from it by
// `parse(line, state, sink)`.
template <class State, class Parse>
int state_target(const uint8_t* data, size_t size, Parse parse) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t end = input.find('\n');
    State state = State::from_json(input.substr(0, end));
    round_trip(state);
    if (end == std::string_view::npos) return 0;
    records::Sink sink = make_sink(1);
    for (auto line : split_lines(input.substr(end + 1))) {
        parse(line, state, sink);
        check(State::from_json(state.to_json()) == state, "state round trip after a line");
    }
    check_sink(sink);
    return 0;
}

// The body of a target for a line parser whose lines stand alone
// (`parse(line, sink)`): each line read into a sink of its own gives the
// records the whole log gives, in the same order; nothing but usage and
// session facts is captured. The first byte selects the sink's settings.
template <class Parse>
int independent_lines_target(const uint8_t* data, size_t size, Parse parse) {
    if (size < 1) return 0;
    const std::vector<std::string_view> lines =
        split_lines(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    records::Sink whole = make_sink(data[0]);
    std::vector<records::Rec> one_by_one;
    for (auto line : lines) {
        parse(line, whole);
        records::Sink alone = make_sink(data[0]);
        parse(line, alone);
        check_sink(alone);
        for (auto& r : alone.recs) one_by_one.push_back(std::move(r));
    }
    check_sink(whole);
    check(whole.contents.empty() && whole.prs.empty() && whole.ai_lines.empty() && whole.reset.empty(),
          "usage and session facts only");
    check(whole.recs.size() == one_by_one.size(), "lines are independent");
    for (size_t i = 0; i < whole.recs.size(); ++i)
        check(same_rec(whole.recs[i], one_by_one[i]), "lines are independent");
    return 0;
}

// The checks of a target for a stateful line parser: the lines in order with
// the state kept in memory give exactly what they give when the state is
// stored and decoded after every line, and the capture flag changes only
// captured content and links. `run(lines, selector, resume_every_line)`
// reads the lines into a new sink. Gives the sink of the plain run.
template <class Run>
records::Sink resumable_lines(const std::vector<std::string_view>& lines, uint8_t selector, Run run) {
    records::Sink kept = run(lines, selector, false);
    check_sink(kept);
    const records::Sink resumed = run(lines, selector, true);
    check(same_sink(kept, resumed), "resuming at every line changes nothing");
    const records::Sink other = run(lines, selector ^ 1, false);
    check_sink(other);
    check(same_usage(kept, other), "capture changes only content");
    return kept;
}

// The body of a whole-file target whose parser gives only usage and session
// facts: the first byte picks the sink, the rest is the file. The result keeps
// the sink's rules and is the same with capture on or off and on a second read.
template <class Parse>
int usage_only_file(const uint8_t* data, size_t size, Parse parse_file) {
    if (size < 1) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto parse = [&](uint8_t selector) {
        records::Sink sink = make_sink(selector);
        parse_file(bytes, sink);
        return sink;
    };
    const records::Sink first = parse(data[0]);
    check_sink(first);
    check(first.contents.empty() && first.prs.empty() && first.ai_lines.empty() && first.reset.empty(),
          "usage and session facts only");
    check(same_sink(first, parse(data[0] ^ 1)), "capture and a second read change nothing");
    return 0;
}

}  // namespace ambrel::fuzz
