// Older sub-agent logs in a store written before they were told apart.
//
// Claude Code 2.0.x wrote a sub-agent's log beside its session's, as
// projects/<folder>/agent-<id>.jsonl. The parser now takes such a log's
// parent from its lines (see `claude::SessionRef`); a store written before
// holds these sessions as top-level ones, and their logs, long read to the
// end, are not read again. This migration reads the first lines of each such
// log the store knows and gives its session the parent the lines name.
#pragma once

#include "common/result.hpp"
#include "common/sqlite.hpp"

namespace ambrel::store {

// Once per store (meta key "agent_logs"): for every Claude Code file of the
// `files` table that is an older sub-agent log and whose session has no
// parent, the first side-chain line among its first 100 that names another
// session makes that session the parent; the session becomes a sub-agent
// and its version rises, so that it is uploaded again. A log that cannot be
// read, or names no parent, leaves its session as it is.
Status link_agent_logs(sqlite::Db& db);

}  // namespace ambrel::store
