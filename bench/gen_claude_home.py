#!/usr/bin/env python3
"""Writes a fake home with Claude Code session logs, and the usage totals a
scan of that home must arrive at.

    gen_claude_home.py --out DIR [--size-mb N] [--seed S] [--now TIME] [--days D]
                       [--totals FILE] [--hostile-rate R] [--session-kb K]
                       [--thinking-rate R] [--aside-rate R]

The home is DIR/.claude/projects/<project folder>/<session>.jsonl, with
sub-agent logs in DIR/.claude/projects/<project folder>/<session>/subagents/
(directly, and one folder further down), resumed and forked sessions that
repeat an earlier session's lines, one line per content block of a response
(all sharing its message id and request id, the usage growing or shrinking
from line to line), large tool results (most of the bytes), rare lines
without a request id, "<synthetic>" responses, old logs without the
cache-write split, and a few files the scan must not take. With
--thinking-rate, that share of the responses is thinking alone (one or two
lines); with --aside-rate, that share of the sessions has a side-question
agent in its subagents folder (agent-aside_question-*.jsonl) that repeats a
stretch of the session's lines, some with a larger output, before its own
question. --session-kb caps each session's log (many small sessions). The
same seed without these options gives the same home as before they existed.

The totals (default DIR/claude_totals.json) follow the rules the collector
applies: a response's usage key is "<message id>:<request id>"; within one
session the line with the greatest token total is kept (the first of equal
ones); a key seen in several sessions counts once, in the session that started
first (then the smaller session id); a session starts at its earliest user,
assistant or system line. Totals are per hour ("usage_hourly", summed over
sessions, models, tiers and routes), by model as written ("by_model") and
overall ("totals").

All times lie in the --days days before --now (default: today 00:00 UTC), so
the output is the same for the same seed and --now. File modification times
are set to the time of the file's last line. Python standard library only.

    gen_claude_home.py --check COLLECTOR_SQLITE TOTALS_JSON

compares the Claude Code usage of a collector database (after a scan of the
home with a look-back that covers --days) with the totals, hour by hour.
"""

import json
import os
import random
import string
import sys
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from corpus import arguments, dumps, hour_text, run, ts_text  # noqa: E402

B62 = string.ascii_letters + string.digits
HOUR_MS = 3_600_000
DAY_MS = 86_400_000


class Line:
    """One line of a log and what the collector takes from it: `touch` is
    the line's time (epoch ms) when it counts for the session's span, `rec`
    is (key, time ms, input, output, cache_read, cw5, cw1h, model) when it yields a
    usage record."""

    __slots__ = ("text", "touch", "rec")

    def __init__(self, text, touch=None, rec=None):
        self.text = text
        self.touch = touch
        self.rec = rec


class Words:
    """Deterministic filler text: code, logs, prose."""

    def __init__(self, rng):
        self.rng = rng
        idents = ["user", "session", "token", "count", "value", "result", "items", "config", "path",
                  "buffer", "offset", "request", "response", "handler", "cache", "index", "key",
                  "state", "reader", "writer", "parse", "line", "record", "model", "hour", "total"]
        code = []
        for _ in range(4000):
            a, b, c = rng.choice(idents), rng.choice(idents), rng.choice(idents)
            kind = rng.randrange(12)
            ind = " " * (4 * rng.randrange(4))
            if kind == 0:
                code.append(f'{ind}const {a}_{b} = await {c}.get("{a}/{b}", {{ timeout: {rng.randrange(100, 9000)} }});')
            elif kind == 1:
                code.append(f"{ind}if ({a}.{b} == nullptr || {c} > {rng.randrange(1, 999)}) return std::nullopt;")
            elif kind == 2:
                code.append(f"{ind}// {a.capitalize()} the {b} before the {c} is read again.")
            elif kind == 3:
                code.append(f'{ind}printf("%s: {a} \\"%d\\"\\n", {b}, {c});')
            elif kind == 4:
                code.append(f"{ind}def {a}_{b}(self, {c}: int = 0) -> dict[str, str]:")
            elif kind == 5:
                code.append(f"{ind}\t{a} = {{'{b}': {c}, 'path': r'C:\\\\Users\\\\dev\\\\{a}'}}")
            elif kind == 6:
                code.append(f"{rng.randrange(10, 23)}:{rng.randrange(60):02d}:{rng.randrange(60):02d} INFO  [{a}] {b} done in {rng.randrange(1, 900)}ms")
            elif kind == 7:
                code.append(f"{ind}let {a}: Vec<{b.capitalize()}> = {c}.iter().map(|x| x.{a}()).collect();")
            elif kind == 8:
                code.append(f"{ind}# Prüfe {a} — “{b}” für {c} ✓ 日本語 テキスト 🚀")
            elif kind == 9:
                code.append("")
            elif kind == 10:
                code.append(f"{ind}}}")
            else:
                code.append(f"{ind}return {a}.{b}({c}, {rng.randrange(0, 64)});")
        self.code = code
        self.prose = [
            "I'll look at the failing test first.", "Let me check how the reader handles this.",
            "The fix is to keep the offset when the line is incomplete.",
            "Now I'll run the test suite to confirm.", "All tests pass.",
            "Here's a summary of the changes:", "I found the issue: the cache key ignores the hour.",
            "Let me update the configuration and try again.", "Das sieht gut aus — weiter.",
            "This needs a migration for the new column.", "Let me read the rest of the file.",
        ]
        self.prompts = [
            "fix the failing test in the reader", "why is the hourly total off by one?",
            "add a --dry-run flag to the sync command", "refactor the store writer, keep behaviour",
            "write tests for the PR link parser", "can you explain what this function does?",
            "bump the version and update the changelog", "the build is broken on main, please look",
            "make the scan faster, it takes 4s on my machine", "review my last commit",
        ]

    def block(self, n_lines):
        return "\n".join(self.rng.choices(self.code, k=n_lines))

    def numbered(self, text):
        return "\n".join(f"{i + 1:6d}\u2192{l}" for i, l in enumerate(text.split("\n")))

    def sentence(self, k=2):
        return " ".join(self.rng.choices(self.prose, k=k))


class Gen:
    def __init__(self, args):
        self.rng = random.Random(args.seed)
        self.words = Words(self.rng)
        self.args = args
        self.end_ms = args.now_ms - 60_000
        self.begin_ms = args.now_ms - args.days * DAY_MS
        self.files = {}  # relative path below projects -> (session id, [Line], unfinished tail)
        self.sessions = []  # (project, session id, lines, provider, old) of sessions that can be resumed
        self.hostile = args.hostile_rate
        # bytes of one session at most (--session-kb): many small sessions
        self.session_cap = args.session_kb * 1024 if args.session_kb else 40 * 1024 * 1024
        self.thinking_rate = args.thinking_rate
        self.aside_rate = args.aside_rate
        self.total = 0  # about the bytes of the logs so far

    # ids
    def rid(self, prefix, n=22):
        return prefix + "".join(self.rng.choice(B62) for _ in range(n))

    def uid(self):
        return str(uuid.UUID(int=self.rng.getrandbits(128), version=4))

    def chance(self, p):
        return self.rng.random() < p

    # one session
    def session(self, project, sid, start_ms, budget, provider, old, sidechain=None, max_turns=None):
        """Lines of one conversation from start_ms on, about `budget` bytes."""
        rng = self.rng
        budget = min(budget, self.session_cap)
        w = self.words
        lines = []
        size = 0
        t = start_ms
        prev = None
        version = rng.choice(["0.2.125", "1.0.17", "1.0.31"]) if old else rng.choice(["1.0.98", "1.0.113", "2.0.5", "2.0.14"])
        branch = rng.choice(["main", "main", "feature/sync", "fix/reader", "HEAD"])
        entry = rng.choice(["cli", "cli", "cli", "claude-vscode", "sdk-cli", None])
        base = {"parentUuid": None, "isSidechain": sidechain is not None, "userType": "external",
                "cwd": project["cwd"], "sessionId": sid.split(":")[0], "version": version,
                "gitBranch": branch}
        if sidechain is not None:
            base["agentId"] = sidechain
        if entry is not None and not old:
            base["entrypoint"] = entry
        model = project["model"] if sidechain is None else rng.choice([project["model"], "claude-haiku-4-5-20251001"])
        if provider == "vertex":
            model = model.replace("-2025", "@2025", 1)
        elif provider == "bedrock":
            model = "us.anthropic." + model + "-v1:0"
        id_prefix = {"vertex": "msg_vrtx_01", "bedrock": "msg_bdrk_01"}.get(provider, "msg_01")
        ctx = rng.randrange(8000, 25000)
        turns = 0
        one_hour = (not old) and self.chance(0.25)

        def emit(obj, touch, rec=None, kind=None):
            nonlocal size, prev
            line = self.hostilise(obj, Line(dumps(obj), touch, rec), kind, lines)
            lines.append(line)
            size += len(line.text) + 1
            prev = obj.get("uuid", prev)

        while size < budget and t < self.end_ms - 10 * 60_000 and (max_turns is None or turns < max_turns):
            turns += 1
            # the user's prompt
            u = self.uid()
            prompt = sidechain and w.sentence(3) or rng.choice(w.prompts)
            emit(dict(base, parentUuid=prev, type="user", message={"role": "user", "content": prompt},
                      uuid=u, timestamp=ts_text(t)), t, kind="user")
            if self.chance(0.1):
                t += rng.randrange(5, 300)
                emit(dict(base, parentUuid=prev, type="user", isMeta=True,
                          message={"role": "user", "content": "<local-command-stdout>ok</local-command-stdout>"},
                          uuid=self.uid(), timestamp=ts_text(t)), t, kind="user")
            if self.chance(0.08):
                t += rng.randrange(5, 300)
                emit(dict(base, parentUuid=prev, type="system", subtype="informational", level="info",
                          content="Conversation compacted", isMeta=False, uuid=self.uid(),
                          timestamp=ts_text(t)), t, kind="system")
            # responses until the model stops calling tools
            for _ in range(rng.randrange(1, 14)):
                t += rng.randrange(800, 20_000)
                if t >= self.end_ms:
                    break
                if self.chance(0.012):
                    # an API error or interruption: a synthetic response without usage
                    emit(dict(base, parentUuid=prev, type="assistant", uuid=self.uid(), timestamp=ts_text(t),
                              isApiErrorMessage=self.chance(0.5),
                              message={"id": self.uid(), "type": "message", "role": "assistant",
                                       "model": "<synthetic>", "content": [{"type": "text", "text": "API Error: Request was aborted."}],
                                       "stop_reason": "stop_sequence", "stop_sequence": "",
                                       "usage": {"input_tokens": 0, "output_tokens": 0, "cache_creation_input_tokens": 0,
                                                 "cache_read_input_tokens": 0}}), t, kind="assistant")
                    break
                mid = self.rid(id_prefix, 22)
                req = self.rid("req_011C", 22)
                no_req = self.chance(0.01)
                inp = rng.randrange(1, 12) if self.chance(0.9) else rng.randrange(100, 9000)
                out = rng.randrange(1, 2400)
                cw = rng.randrange(0, 6000) if self.chance(0.8) else 0
                cr = ctx if self.chance(0.95) else 0
                ctx += cw + out
                cw1h = cw if one_hour else 0
                cw5 = 0 if one_hour else cw
                blocks = []
                # a response of thinking alone (on one or two lines) shows no text
                thinking_only = self.thinking_rate > 0 and self.chance(self.thinking_rate)
                if thinking_only or self.chance(0.3):
                    blocks.append({"type": "thinking", "thinking": w.sentence(3), "signature": self.rid("Eu", 120)})
                if thinking_only and self.chance(0.5):
                    blocks.append({"type": "thinking", "thinking": w.sentence(2), "signature": self.rid("Eu", 120)})
                if not thinking_only and self.chance(0.8):
                    blocks.append({"type": "text", "text": w.sentence(rng.randrange(1, 5))})
                calls = []
                last_step = self.chance(0.25)
                if not last_step and not thinking_only:
                    for _ in range(1 if self.chance(0.8) else rng.randrange(2, 4)):
                        calls.append(self.tool_call(project, sidechain))
                        blocks.append(calls[-1][0])
                if not blocks:
                    blocks.append({"type": "text", "text": w.sentence(1)})
                progressive = self.chance(0.3)
                smaller_later = self.chance(0.05)
                for bi, blk in enumerate(blocks):
                    if bi:
                        t += rng.randrange(30, 3500)
                    o = out
                    if progressive and bi < len(blocks) - 1:
                        o = max(1, out * (bi + 1) // (len(blocks) + 1))
                    if smaller_later and bi > 0:
                        o = max(0, out - 7 * bi)
                    usage = {"input_tokens": inp, "cache_creation_input_tokens": cw, "cache_read_input_tokens": cr,
                             "output_tokens": o}
                    if not old:
                        split = {"ephemeral_5m_input_tokens": cw5, "ephemeral_1h_input_tokens": cw1h}
                        if self.chance(0.02):
                            split = {"ephemeral_5m_input_tokens": 0, "ephemeral_1h_input_tokens": 0}
                        usage["cache_creation"] = split
                        usage["service_tier"] = "standard" if self.chance(0.97) else "priority"
                        if self.chance(0.01):
                            usage["speed"] = "fast"
                    msg = {"id": mid, "type": "message", "role": "assistant", "model": model, "content": [blk],
                           "stop_reason": None, "stop_sequence": None, "usage": usage}
                    obj = dict(base, parentUuid=prev, message=msg, type="assistant", uuid=self.uid(),
                               timestamp=ts_text(t))
                    line_no_req = no_req or self.chance(0.002)
                    if not line_no_req:
                        obj["requestId"] = req
                    # the record this line gives, before any damage to the line
                    split_sum = usage.get("cache_creation")
                    if split_sum and split_sum["ephemeral_5m_input_tokens"] + split_sum["ephemeral_1h_input_tokens"] > 0:
                        c5, c1 = split_sum["ephemeral_5m_input_tokens"], split_sum["ephemeral_1h_input_tokens"]
                    else:
                        c5, c1 = cw, 0
                    key = mid + ":" + ("" if line_no_req else req)
                    emit(obj, t, (key, t, inp, o, cr, c5, c1, model), kind="assistant")
                # the sub-agent a Task call started, and the results of the calls
                for blk, result in calls:
                    t += rng.randrange(50, 40_000)
                    if blk["name"] == "Task" and sidechain is None:
                        t = self.subagent(project, sid, t, provider, old)
                    content, tool_result = result
                    tr = {"tool_use_id": blk["id"], "type": "tool_result", "content": content}
                    if self.chance(0.03):
                        tr["is_error"] = True
                    emit(dict(base, parentUuid=prev, type="user", message={"role": "user", "content": [tr]},
                              uuid=self.uid(), timestamp=ts_text(t), toolUseResult=tool_result), t, kind="result")
                    if isinstance(content, str):
                        ctx += len(content) // 4
                if last_step:
                    break
            if self.chance(0.05):
                emit({"type": "file-history-snapshot", "messageId": self.uid(),
                      "snapshot": {"messageId": self.uid(), "trackedFileBackups": {}, "timestamp": ts_text(t)},
                      "isSnapshotUpdate": False}, None)
            if self.chance(0.03):
                emit({"type": "pr-link", "sessionId": sid, "timestamp": ts_text(t),
                      "prUrl": f"https://github.com/acme/{project['name']}/pull/{rng.randrange(1, 4000)}"}, None)
            t += rng.randrange(20_000, 50 * 60_000)
        return lines, t

    def tool_call(self, project, sidechain):
        """A tool_use block and its result: (block, (content, toolUseResult))."""
        rng = self.rng
        w = self.words
        tid = self.rid("toolu_01", 22)
        path = project["cwd"] + "/src/" + rng.choice(["reader", "store", "sync", "records", "main", "api"]) + rng.choice([".cpp", ".ts", ".py", ".rs"])
        kind = rng.choices(["Read", "Bash", "Edit", "Write", "MultiEdit", "Grep", "Task", "TodoWrite", "WebFetch"],
                           weights=[30, 30, 14, 3, 2, 10, 2 if sidechain is None else 0, 4, 3])[0]
        size_lines = int(min(6000, rng.paretovariate(1.1) * 40))
        if kind == "Read":
            body = w.block(size_lines)
            inp = {"file_path": path}
            content = w.numbered(body)
            res = {"type": "text", "file": {"filePath": path, "content": body, "numLines": size_lines,
                                            "startLine": 1, "totalLines": size_lines}}
            if self.chance(0.02):
                data = "".join(rng.choices(B62 + "+/", k=rng.randrange(20_000, 200_000)))
                content = [{"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": data}}]
                res = {"type": "image", "file": {"base64": data, "type": "image/png", "originalSize": len(data)}}
        elif kind == "Bash":
            if self.chance(0.05):
                inp = {"command": "gh pr create --title \"Fix reader\" --body \"...\"", "description": "Open a PR"}
                out = f"https://github.com/acme/{project['name']}/pull/{rng.randrange(1, 4000)}"
            else:
                inp = {"command": rng.choice(["npm test", "make -j8", "git status", "ctest --output-on-failure", "ls -la src"]),
                       "description": "Run it"}
                out = w.block(size_lines)
            content = out
            res = {"stdout": out, "stderr": "", "interrupted": False, "isImage": False}
        elif kind in ("Edit", "MultiEdit"):
            original = w.block(max(20, size_lines))
            old_s, new_s = w.block(3), w.block(rng.randrange(1, 12))
            if kind == "Edit":
                inp = {"file_path": path, "old_string": old_s, "new_string": new_s}
            else:
                inp = {"file_path": path, "edits": [{"old_string": old_s, "new_string": new_s},
                                                    {"old_string": w.block(1), "new_string": w.block(2)}]}
            content = f"The file {path} has been updated. Here's the result of running `cat -n` on a snippet of the edited file:\n" + w.numbered(w.block(10))
            res = {"filePath": path, "oldString": old_s, "newString": new_s, "originalFile": original,
                   "structuredPatch": [{"oldStart": 1, "oldLines": 3, "newStart": 1, "newLines": 4,
                                        "lines": ["-" + l for l in old_s.split("\n")] + ["+" + l for l in new_s.split("\n")]}],
                   "userModified": False, "replaceAll": False}
        elif kind == "Write":
            body = w.block(size_lines)
            inp = {"file_path": path, "content": body}
            content = f"File created successfully at: {path}"
            res = {"type": "create", "filePath": path, "content": body, "structuredPatch": []}
        elif kind == "Grep":
            inp = {"pattern": "fn parse", "path": project["cwd"], "output_mode": "content"}
            content = w.block(min(size_lines, 400))
            res = {"mode": "content", "numFiles": 3, "filenames": [], "content": content, "numLines": 40}
        elif kind == "Task":
            inp = {"description": "Review the change", "prompt": w.sentence(4), "subagent_type": "general-purpose"}
            content = [{"type": "text", "text": w.sentence(5)}]
            res = {"status": "completed", "totalDurationMs": 61000, "totalTokens": 48000, "content": content}
        elif kind == "TodoWrite":
            todos = [{"content": w.sentence(1), "status": "pending", "activeForm": "Working"} for _ in range(3)]
            inp = {"todos": todos}
            content = "Todos have been modified successfully."
            res = {"oldTodos": [], "newTodos": todos}
        else:
            inp = {"url": "https://example.com/docs", "prompt": "summarise"}
            content = w.block(min(size_lines, 300))
            res = {"bytes": len(content), "code": 200, "codeText": "OK", "result": content, "durationMs": 900}
        if isinstance(content, str) and self.chance(self.hostile) and content:
            content += "\udfff"  # a JS-truncated emoji: written as a lone surrogate escape
        return {"type": "tool_use", "id": tid, "name": kind, "input": inp}, (content, res)

    def subagent(self, project, parent, t, provider, old):
        """A sub-agent's log below the parent's folder; gives the time it ended."""
        rng = self.rng
        agent = "agent-" + "".join(rng.choice("0123456789abcdef") for _ in range(8))
        if self.chance(0.5):
            rel = agent
        else:
            rel = rng.choice(["review", "explore", "tests"]) + "-" + str(rng.randrange(100)) + "/" + agent
        sid = parent + ":" + rel
        lines, end = self.session(project, sid, t + rng.randrange(100, 2000), rng.randrange(20_000, 400_000),
                                  provider, old, sidechain=agent, max_turns=1)
        if lines:
            self.add_file(f"{project['folder']}/{parent}/subagents/{rel}.jsonl", sid, lines)
        return max(end, t)

    def aside(self, project, parent, lines, provider, old):
        """A side-question agent's log below the parent's folder: it repeats
        a stretch of the parent's lines (the same message and request ids,
        some with a larger output), then asks and answers its own question.
        The repeated responses stay the parent's, which started first."""
        rng = self.rng
        said = [i for i, l in enumerate(lines) if l.rec is not None]
        if not said:
            return
        stop = rng.choice(said) + 1
        copied = []
        for l in lines[rng.randrange(0, stop):stop]:
            if l.rec is not None and self.chance(0.3):
                obj = json.loads(l.text)
                obj["message"]["usage"]["output_tokens"] += 50
                k, tm, i, o, cr, c5, c1, m = l.rec
                l = Line(dumps(obj), l.touch, (k, tm, i, o + 50, cr, c5, c1, m))
            copied.append(l)
        last = max((l.touch for l in copied if l.touch is not None), default=None)
        if last is None:
            return
        agent = "agent-aside_question-" + "".join(rng.choice("0123456789abcdef") for _ in range(8))
        sid = parent + ":" + agent
        more, _ = self.session(project, sid, last + rng.randrange(1000, 60_000), rng.randrange(5_000, 60_000),
                               provider, old, sidechain=agent, max_turns=1)
        self.add_file(f"{project['folder']}/{parent}/subagents/{agent}.jsonl", sid, copied + more)

    def add_file(self, rel, sid, lines, tail=""):
        self.files[rel] = (sid, lines, tail)
        self.total += sum(len(l.text) + 1 for l in lines) + len(tail)

    def hostilise(self, obj, line, kind, lines):
        """Rarely damages a line the way real or hostile logs do; gives the
        line with what the damaged line still yields."""
        if kind is None or not self.chance(self.hostile):
            return line
        text = line.text
        pick = self.rng.randrange(9)
        if pick == 0:  # cut short by a crash; the next line follows
            return Line(text[: len(text) // 2])
        if pick == 1:  # a listed key twice: unreadable
            return Line('{"type":"' + obj["type"] + '",' + text[1:])
        if pick == 2 and kind == "assistant":  # a fraction for a counter: unreadable
            return Line(replace_once(text, '"output_tokens":', '"output_tokens":1.5,"x":'))
        if pick == 3:  # isMeta as text: unreadable
            return Line('{"isMeta":"false",' + text[1:])
        if pick == 4:  # no time
            return Line(replace_once(text, '"timestamp":"', '"timestamp":null,"t0":"'))
        if pick == 5:  # a huge number under a key nobody reads: still readable
            return Line(text[:-1] + ',"costMicros":123456789012345678901234567890}', line.touch, line.rec)
        if pick == 6 and kind == "assistant" and line.rec is not None:  # a negative counter counts as 0
            k, tm, i, o, cr, c5, c1, m = line.rec
            text = replace_once(text, '"input_tokens":%d,' % i, '"input_tokens":-%d,' % (i + 1))
            return Line(text, line.touch, (k, tm, 0, o, cr, c5, c1, m))
        if pick == 7 and kind == "assistant":  # a bad content block loses the content only
            return Line(replace_once(text, '"content":[{', '"content":[{"text":5},{'), line.touch, line.rec)
        if pick == 8:  # garbage and an empty line before this one
            lines.append(Line("\x00not json {"))
            lines.append(Line(""))
        return line

    def run(self):
        rng = self.rng
        args = self.args
        names = ["ambrel", "billing-api", "web-dashboard", "infra", "ml-pipeline", "docs-site", "mobile-app",
                 "data-tools", "auth-service", "cli"]
        projects = []
        for n in names:
            cwd = f"/home/dev/code/{n}"
            projects.append({"name": n, "cwd": cwd, "folder": cwd.replace("/", "-"),
                             "model": rng.choices(["claude-sonnet-4-5-20250929", "claude-opus-4-1-20250805",
                                                   "claude-sonnet-4-20250514"], weights=[6, 2, 2])[0]})
        target = int(args.size_mb * 1024 * 1024)
        total = 0
        while total < target:
            project = rng.choice(projects)
            sid = self.uid()
            start = rng.randrange(self.begin_ms, self.end_ms - HOUR_MS)
            provider = rng.choices(["anthropic", "vertex", "bedrock"], weights=[90, 5, 5])[0]
            old = self.chance(0.08)
            budget = int(min(target - total, rng.paretovariate(1.2) * 400_000, 40 * 1024 * 1024)) + 2000
            lines, _ = self.session(project, sid, start, budget, provider, old)
            if not lines:
                continue
            tail = ""
            if self.chance(0.05):
                tail = '{"parentUuid":"' + self.uid() + '","type":"assistant","message":{"id":"msg_01half'
            rel = f"{project['folder']}/{sid}.jsonl"
            self.add_file(rel, sid, lines, tail)
            self.sessions.append((project, sid, lines, provider, old))
            if self.aside_rate > 0 and self.chance(self.aside_rate):
                self.aside(project, sid, lines, provider, old)
            total = self.size()
            # some sessions are resumed or forked later: their logs repeat earlier lines
            if self.chance(0.2) and total < target:
                total = self.resume(rng.choice(self.sessions))
        self.decoys(projects)

    def size(self):
        return self.total

    def resume(self, base):
        rng = self.rng
        project, base_sid, base_lines, provider, old = base
        sid = self.uid()
        mode = rng.choice(["full", "full", "partial", "prefix"])
        copied = []
        if mode == "full":
            copied = list(base_lines)
        elif mode == "partial":
            copied = [l for l in base_lines if rng.random() > 0.3]
        else:
            copied = base_lines[: rng.randrange(1, len(base_lines) + 1)]
        copied = [Line(l.text.replace(f'"sessionId":"{base_sid}"', f'"sessionId":"{sid}"'), l.touch, l.rec)
                  for l in copied]
        last = max((l.touch for l in copied if l.touch is not None), default=None)
        if last is None:
            return self.size()
        head = [Line(dumps({"type": "summary", "summary": self.words.sentence(1), "leafUuid": self.uid()}))]
        more, _ = self.session(project, sid, last + rng.randrange(60_000, 2 * DAY_MS), rng.randrange(50_000, 3_000_000),
                               provider, old)
        self.add_file(f"{project['folder']}/{sid}.jsonl", sid, head + copied + more)
        self.sessions.append((project, sid, copied + more, provider, old))
        return self.size()

    def decoys(self, projects):
        """Files the scan must not take, each with usage that would show."""
        self.decoy_files = []
        p = projects[0]["folder"]
        t = self.end_ms - 5 * HOUR_MS
        for rel in (f"{p}/notes/log.jsonl", "stray.jsonl", f"{p}/{self.uid()}.JSONL", f"{p}/{self.uid()}.jsonl.bak",
                    f"{p}/{self.uid()}.json"):
            self.decoy_files.append((rel, self.decoy_lines(t)))
        self.link_target = self.decoy_lines(t)

    def decoy_lines(self, t):
        usage = {"input_tokens": 1_000_000, "output_tokens": 1_000_000, "cache_read_input_tokens": 0,
                 "cache_creation_input_tokens": 0}
        lines = []
        for _ in range(3):
            t += 1000
            lines.append(dumps({"type": "assistant", "timestamp": ts_text(t), "uuid": self.uid(),
                                "requestId": self.rid("req_011C"),
                                "message": {"id": self.rid("msg_01"), "model": "claude-decoy", "usage": usage,
                                            "content": [{"type": "text", "text": "decoy"}]}}))
        return "\n".join(lines) + "\n"

    def write(self):
        out = self.args.out
        projects_dir = os.path.join(out, ".claude", "projects")
        os.makedirs(projects_dir, exist_ok=True)
        written = 0
        for rel, (sid, lines, tail) in self.files.items():
            path = os.path.join(projects_dir, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            data = ("\n".join(l.text for l in lines) + "\n" + tail).encode("utf-8", "surrogatepass")
            data = fix_surrogates(data)
            with open(path, "wb") as f:
                f.write(data)
            written += len(data)
            last = max((l.touch for l in lines if l.touch is not None), default=self.end_ms)
            os.utime(path, (last / 1000, last / 1000))
        for rel, text in self.decoy_files:
            path = os.path.join(projects_dir, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        # links are neither followed nor taken
        elsewhere = os.path.join(out, "elsewhere", "proj")
        os.makedirs(elsewhere, exist_ok=True)
        target = os.path.join(elsewhere, self.uid() + ".jsonl")
        with open(target, "w", encoding="utf-8") as f:
            f.write(self.link_target)
        first = sorted(self.files)[0].split("/")[0]
        link = os.path.join(projects_dir, first, "linked-" + self.uid() + ".jsonl")
        if not os.path.lexists(link):
            os.symlink(target, link)
        dlink = os.path.join(projects_dir, "-home-dev-linked")
        if not os.path.lexists(dlink):
            os.symlink(elsewhere, dlink)
        return written

    def totals(self):
        # session start: its earliest user, assistant or system line
        started = {}
        best = {}  # (session, key) -> rec: the first line with the greatest total
        for rel, (sid, lines, tail) in self.files.items():
            for l in lines:
                if l.touch is not None:
                    if sid not in started or l.touch < started[sid][0]:
                        started[sid] = (l.touch, ts_text(l.touch))
                if l.rec is not None:
                    k = (sid, l.rec[0])
                    cur = best.get(k)
                    if cur is None or sum(l.rec[2:7]) > sum(cur[2:7]):
                        best[k] = l.rec
        owner = {}
        for (sid, key), rec in best.items():
            rank = (started[sid][1], sid)
            if key not in owner or rank < owner[key][0]:
                owner[key] = (rank, rec)
        hourly = {}
        names = ("requests", "input", "output", "cache_read", "cw5", "cw1h", "reasoning")
        grand = dict.fromkeys(names, 0)
        by_model = {}
        for _, rec in owner.values():
            h = hourly.setdefault(hour_text(rec[1]), dict.fromkeys(names, 0))
            m = by_model.setdefault(rec[7], dict.fromkeys(names, 0))
            vals = (1,) + tuple(rec[2:7]) + (0,)
            for n, v in zip(names, vals):
                h[n] += v
                m[n] += v
                grand[n] += v
        return {"sessions": len(started), "files": len(self.files), "records": len(owner),
                "totals": grand, "by_model": dict(sorted(by_model.items())),
                "usage_hourly": dict(sorted(hourly.items()))}


def replace_once(text, old, new):
    assert old in text, old
    return text.replace(old, new, 1)


def fix_surrogates(data):
    """Python wrote lone surrogates raw; JSON.stringify writes them as escapes."""
    return data.replace("\udfff".encode("utf-8", "surrogatepass"), b"\\udfff")


def check(db_path, totals_path):
    """Compares a collector database's Claude Code usage with the totals."""
    import sqlite3
    with open(totals_path, encoding="utf-8") as f:
        want = json.load(f)
    names = ("requests", "input", "output", "cache_read", "cw5", "cw1h", "reasoning")
    con = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True)
    got = {}
    for row in con.execute("SELECT hour, " + ", ".join(f"SUM({n})" for n in names) +
                           " FROM usage_hourly WHERE tool='claude_code' GROUP BY hour"):
        if any(row[1:]):
            got[row[0]] = dict(zip(names, row[1:]))
    sessions = con.execute("SELECT COUNT(*) FROM sessions WHERE tool='claude_code'").fetchone()[0]
    bad = 0
    for hour in sorted(set(got) | set(want["usage_hourly"])):
        g, w = got.get(hour), want["usage_hourly"].get(hour)
        if g != w:
            bad += 1
            if bad <= 10:
                print(f"{hour}: scan {g} expected {w}")
    if sessions != want["sessions"]:
        bad += 1
        print(f"sessions: scan {sessions} expected {want['sessions']}")
    grand = {n: sum(h[n] for h in got.values()) for n in names}
    print("scan totals:    ", grand)
    print("expected totals:", want["totals"])
    print("MATCH" if bad == 0 else f"MISMATCH ({bad})")
    return 0 if bad == 0 else 1


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--check":
        if len(sys.argv) != 4:
            sys.exit("usage: gen_claude_home.py --check COLLECTOR_SQLITE TOTALS_JSON")
        sys.exit(check(sys.argv[2], sys.argv[3]))
    ap = arguments(__doc__.split("\n\n")[0], "session logs", "claude_totals.json",
                   epilog="gen_claude_home.py --check COLLECTOR_SQLITE TOTALS_JSON compares a scan with the totals.")
    ap.add_argument("--thinking-rate", type=float, default=0.0, help="share of responses of thinking alone")
    ap.add_argument("--aside-rate", type=float, default=0.0,
                    help="share of sessions with a side-question agent that repeats some of their lines")
    run(Gen, ap.parse_args(), "claude_totals.json")


if __name__ == "__main__":
    main()
