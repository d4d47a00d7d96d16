#!/usr/bin/env python3
"""Writes a fake home with Codex rollout logs, and the usage totals a scan of
that home must arrive at.

    gen_codex_home.py --out DIR [--size-mb N] [--seed S] [--now TIME] [--days D]
                      [--totals FILE] [--zstd-rate R] [--hostile-rate R] [--session-kb K]
                      [--count-first-rate R] [--thinking-rate R]

The home is DIR/.codex/sessions/YYYY/MM/DD/rollout-<time>-<id>.jsonl and
DIR/.codex/archived_sessions/rollout-<time>-<id>.jsonl, some of them
compressed with the `zstd` command (.jsonl.zst). Rollouts hold a session
header, turn contexts (model, tier, working directory), user and agent
messages, reasoning items (most of the bytes, with tool output), shell,
apply_patch and other tool calls with their outputs, pull-request commands
and token-count events, some of them repeated with the same totals; a
response's token count follows its items, or, in the --count-first-rate
share of the sessions (written as by Codex 0.63, forks as their parent),
comes before them; the --thinking-rate share of the responses is reasoning
alone; --session-kb caps each session's log. Some
sessions are forks that repeat their parent's first lines, some are spawned
sub-agents; some files are rejected (the first line is no session header),
some end in an unfinished line, and a few files and links the scan must not
take sit beside them.

The totals (default DIR/codex_totals.json) follow the rules the collector
applies: a token-count event with a last usage counts unless its total equals
the previous total; its ordinal numbers the session's usage records; it gives
a record only under a model other than "" and "<synthetic>"; cache read is the
cached input clamped to 0..input, input is the rest, reasoning is clamped to
0..output; a forked or spawned session does not count its first records as
long as their fingerprints equal its parent's, in order. Totals are per hour
("usage_hourly", summed over sessions, models, tiers and routes) and overall
("totals").

All times lie in the --days days before --now (default: today 00:00 UTC), so
the output is the same for the same seed and --now. File modification times
are set to the time of the file's last line. Python standard library only
(and the `zstd` command for the compressed files).
"""

import base64
import os
import random
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from corpus import arguments, dumps, hour_text, run, ts_text  # noqa: E402

HOUR_MS = 3_600_000
DAY_MS = 86_400_000
INT64_MIN = -(2 ** 63)
INT64_MAX = 2 ** 63 - 1
USAGE_KEYS = ("input_tokens", "cached_input_tokens", "output_tokens", "reasoning_output_tokens", "total_tokens")


class Line:
    """One line as written, and what the collector reads from it: `obj` is
    the decoded JSON object, or None when the line is unreadable; `ms` is the
    line's time (epoch ms) when its "timestamp" is readable."""

    __slots__ = ("text", "obj", "ms")

    def __init__(self, text, obj, ms):
        self.text = text
        self.obj = obj
        self.ms = ms


class Words:
    """Deterministic filler text: code, shell output, prose, opaque blobs."""

    def __init__(self, rng):
        self.rng = rng
        idents = ["user", "session", "token", "count", "value", "result", "items", "config", "path", "buffer",
                  "offset", "request", "response", "handler", "cache", "index", "key", "state", "reader", "writer",
                  "parse", "line", "record", "model", "hour", "total", "ordinal", "rollout", "patch", "sink"]
        code = []
        for _ in range(3000):
            a, b, c = rng.choice(idents), rng.choice(idents), rng.choice(idents)
            ind = " " * rng.choice([0, 4, 4, 8, 8, 12])
            code.append(rng.choice([
                f"{ind}let {a}_{b} = {c}.get(\"{a}\").unwrap_or_default();",
                f"{ind}if {a}.{b}.is_empty() {{ return Err(\"{c} missing\".into()); }}",
                f"{ind}for {a} in {b}_{c}.iter() {{",
                f"{ind}}}",
                f"{ind}fn {a}_{b}(&self, {c}: usize) -> Option<String> {{",
                f"{ind}self.{a}.insert({b}.clone(), {c});",
                f"{ind}// {a} {b}: keep the {c} sorted",
                f"{ind}const {a.upper()}_{b.upper()}: i64 = {rng.randrange(1, 100000)};",
                f"{ind}{a} += {b}.len() as i64; // {c}",
            ]))
        self.code = code
        words = ["the", "a", "file", "test", "fails", "because", "we", "read", "write", "cache", "order", "value",
                 "when", "session", "usage", "model", "should", "never", "returns", "error", "with", "é", "naïve",
                 "über", "café", "→", "✓", "line", "hour", "count", "parser", "please", "fix", "add", "check"]
        self.words = words
        self.blob = base64.b64encode(rng.randbytes(1 << 20)).decode("ascii")

    def block(self, n_lines):
        i = self.rng.randrange(len(self.code) - n_lines) if n_lines < len(self.code) else 0
        return "\n".join(self.code[i:i + n_lines])

    def sentence(self, k=1):
        out = []
        for _ in range(k):
            n = self.rng.randrange(4, 18)
            out.append(" ".join(self.rng.choice(self.words) for _ in range(n)).capitalize() + ".")
        return " ".join(out)

    def opaque(self, n):
        i = self.rng.randrange(len(self.blob) - n)
        return "gAAAAA" + self.blob[i:i + n]

    def shell_output(self, n_lines):
        rng = self.rng
        pick = rng.randrange(4)
        if pick == 0:
            return "\n".join(f"src/{rng.choice(['a', 'b', 'core', 'util'])}/{rng.randrange(999)}.rs" for _ in range(n_lines))
        if pick == 1:
            return "\n".join(f"test {rng.choice(self.words)}_{i} ... {'ok' if rng.random() < 0.95 else 'FAILED'}"
                             for i in range(n_lines))
        if pick == 2:
            return "\n".join(f"{i + 1}\t{l}" for i, l in enumerate(self.block(n_lines).split("\n")))
        return self.block(n_lines) + '\nwarning: unused variable: `x` --> "quoted" \\ back\\slash\t tab'


# ---------------------------------------------------------------------------
# The collector's rules, applied to what a file's lines decode to.


def int64(v):
    return type(v) is int and INT64_MIN <= v <= INT64_MAX


def token_usage(v):
    if isinstance(v, dict):
        out = [0] * 5
        for i, k in enumerate(USAGE_KEYS):
            if k in v:
                if not int64(v[k]):
                    return None
                out[i] = v[k]
        return tuple(out)
    if isinstance(v, list):
        if len(v) > 5 or not all(int64(x) for x in v):
            return None
        return tuple(v) + (0,) * (5 - len(v))
    return None


def tier_of(text):
    t = text.lower()
    if t in ("", "auto", "default", "standard"):
        return "standard"
    return t if t in ("fast", "batch", "priority") else "unknown"


def route_of(provider):
    if not isinstance(provider, str):
        return "unknown"
    if provider == "openai":
        return "openai"
    return "azure" if "azure" in provider.lower() else "other"


def parent_of(payload):
    for v in (payload.get("forked_from_id"), payload.get("parent_thread_id")):
        if isinstance(v, str) and v:
            return v
    src = payload.get("source")
    sub = src.get("subagent") if isinstance(src, dict) else None
    spawn = sub.get("thread_spawn") if isinstance(sub, dict) else None
    v = spawn.get("parent_thread_id") if isinstance(spawn, dict) else None
    return v if isinstance(v, str) and v else None


def file_records(lines):
    """The usage records one rollout gives: (session, parent, records), where
    a record is (ordinal, fp, ms, model, tier, route, input, output,
    cache_read, reasoning); none for a rejected file."""
    session = None
    parent = None
    model = tier = route = ""
    last_total = None
    ordinal = 0
    recs = []
    for line in lines:
        o = line.obj
        if not isinstance(o, dict):
            continue
        typ = o.get("type")
        typ = typ if isinstance(typ, str) else ""
        payload = o.get("payload")
        payload = payload if isinstance(payload, dict) else {}
        if session is None:
            sid = payload.get("id")
            if typ != "session_meta" or not isinstance(sid, str) or not sid:
                return None
            session = sid
            route = route_of(payload.get("model_provider"))
            tier = "standard"
            parent = parent_of(payload)
            continue
        if line.ms is None:
            continue
        inner = payload.get("type")
        if typ == "turn_context":
            if isinstance(payload.get("model"), str):
                model = payload["model"]
            if isinstance(payload.get("service_tier"), str):
                tier = tier_of(payload["service_tier"])
        elif typ == "event_msg" and inner == "thread_settings_applied":
            ts = payload.get("thread_settings")
            if isinstance(ts, dict) and isinstance(ts.get("service_tier"), str):
                tier = tier_of(ts["service_tier"])
        elif typ == "event_msg" and inner == "token_count":
            info = payload.get("info")
            info = info if isinstance(info, dict) else {}
            last = token_usage(info.get("last_token_usage")) if "last_token_usage" in info else None
            if last is None:
                continue
            total = token_usage(info.get("total_token_usage")) if "total_token_usage" in info else None
            if total is not None:
                if last_total == total:
                    continue
                last_total = total
            ordinal += 1
            if model in ("", "<synthetic>"):
                continue
            i, c, out, r, _ = last
            cr = min(max(c, 0), max(i, 0))
            fp = f"{i}:{cr}:{out}:{r}"
            recs.append((ordinal, fp, line.ms, model, tier_of(tier),
                         route if route in ("openai", "azure", "other") else "unknown",
                         max(i, 0) - cr, max(out, 0), cr, min(max(r, 0), max(out, 0))))
    if session is None:
        return None
    return session, parent, recs


# ---------------------------------------------------------------------------


class Gen:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.words = Words(self.rng)
        self.end_ms = args.now_ms - 60_000
        self.begin_ms = args.now_ms - args.days * DAY_MS
        self.files = {}  # relative path under .codex -> (lines, tail, compress)
        self.total = 0
        self.sessions = []  # (sid, lines) of finished sessions, for forks and sub-agents
        self.call_n = 0
        self.hostile = args.hostile_rate
        # bytes of one session at most (--session-kb): many small sessions
        self.session_cap = args.session_kb * 1024 if args.session_kb else 40 * 1024 * 1024
        self.count_first = {}  # session id -> whether its token counts come before their items
        self.count_first_rate = args.count_first_rate
        self.thinking_rate = args.thinking_rate

    def chance(self, p):
        return self.rng.random() < p

    def uid(self):
        r = self.rng.getrandbits(128)
        h = "%032x" % r
        return f"{h[:8]}-{h[8:12]}-7{h[13:16]}-{h[16:20]}-{h[20:]}"

    def call_id(self):
        self.call_n += 1
        return "call_" + "%024x" % self.rng.getrandbits(96)

    # one session's lines -------------------------------------------------

    def session(self, sid, start, budget, meta_extra=None, head=None, model=None, max_turns=None, count_first=None):
        """Lines of one session from `start`; `head` are lines copied from a
        parent after the header; `count_first`: each token count before the
        items it counts, as Codex 0.63 wrote them (default: at random).
        Gives (lines, end ms)."""
        rng = self.rng
        budget = min(budget, self.session_cap)
        if count_first is None:
            count_first = self.count_first_rate > 0 and self.chance(self.count_first_rate)
        self.count_first[sid] = count_first
        lines = []
        t = start

        size = 0

        def emit(typ, payload, dt=0):
            nonlocal t, size
            t = min(t + dt, self.end_ms)
            obj = {"timestamp": ts_text(t), "type": typ, "payload": payload}
            line = self.damage(Line(dumps(obj), obj, t), typ, payload, lines)
            lines.append(line)
            size += len(line.text) + 1

        cwd = rng.choice(["/home/dev/code/ambrel", "/home/dev/code/billing-api", "/home/dev/code/web",
                          "/home/dev/work/infra", "/srv/repo/ml-pipeline"])
        provider = rng.choices(["openai", "azure", "Azure-East", "ollama", None], weights=[84, 4, 1, 5, 6])[0]
        originator = rng.choices(["codex_cli_rs", "codex_vscode", "codex_exec", "Codex Desktop", "codex_sdk_ts"],
                                 weights=[60, 22, 8, 6, 4])[0]
        meta = {"id": sid, "timestamp": ts_text(t), "cwd": cwd, "originator": originator,
                "cli_version": "0.63.0" if count_first else rng.choice(["0.39.0", "0.42.0", "0.46.0", "0.50.1"]),
                "instructions": None,
                "source": rng.choice(["cli", "vscode", "exec"])}
        if provider is not None:
            meta["model_provider"] = provider
        if self.chance(0.85):
            meta["git"] = {"commit_hash": "%040x" % rng.getrandbits(160),
                           "branch": rng.choice(["main", "dev", "feature/usage", "fix/parser"]),
                           "repository_url": "git@github.com:acme/" + cwd.rsplit("/", 1)[1] + ".git"}
        if meta_extra:
            meta.update(meta_extra)
        emit("session_meta", meta)
        if head:
            lines.extend(head)
            size += sum(len(l.text) + 1 for l in head)
            t = max(t, max((l.ms for l in head if l.ms is not None), default=t))
        emit("response_item", {"type": "message", "role": "user", "content": [
            {"type": "input_text", "text": f"<environment_context>\n  <cwd>{cwd}</cwd>\n  <approval_policy>on-request"
                                           "</approval_policy>\n  <sandbox_mode>workspace-write</sandbox_mode>\n"
                                           "</environment_context>"}]}, 5)
        if self.chance(0.3):  # rate limits before any usage
            emit("event_msg", {"type": "token_count", "info": None, "rate_limits": self.rate_limits()}, 40)
        if self.chance(0.03):  # usage before the first turn context: numbered, not priced
            u = {k: rng.randrange(100, 2000) for k in USAGE_KEYS}
            emit("event_msg", {"type": "token_count", "info": {"last_token_usage": u}}, 10)
        model = model or rng.choices(["gpt-5-codex", "gpt-5", "gpt-5.1-codex-max", "o4-mini", "gpt-4.1"],
                                     weights=[50, 25, 10, 10, 5])[0]
        tier = rng.choices([None, "priority", "flex", "Fast", "default"], weights=[85, 5, 4, 3, 3])[0]
        total = [0, 0, 0, 0, 0]
        ctx = rng.randrange(4000, 12000)
        turns = 0
        while size < budget and t < self.end_ms - 120_000 and (max_turns is None or turns < max_turns):
            turns += 1
            t_gap = rng.choice([rng.randrange(5_000, 120_000), rng.randrange(60_000, 1_800_000),
                                rng.randrange(1_800_000, 4 * HOUR_MS)])
            if self.chance(0.1):
                model = rng.choice(["gpt-5-codex", "gpt-5", "o4-mini"])
            turn_model = "<synthetic>" if self.chance(0.01) else model
            tc = {"cwd": cwd, "approval_policy": "on-request",
                  "sandbox_policy": {"mode": "workspace-write", "network_access": False}, "model": turn_model,
                  "effort": rng.choice(["low", "medium", "high"]), "summary": "auto"}
            if tier is not None:
                tc["service_tier"] = tier
            emit("turn_context", tc, t_gap)
            prompt = self.words.sentence(rng.randrange(1, 6))
            emit("response_item", {"type": "message", "role": "user",
                                   "content": [{"type": "input_text", "text": prompt}]}, 1)
            emit("event_msg", {"type": "user_message", "message": prompt, "kind": "plain", "images": []}, 0)
            if self.chance(0.02):
                emit("event_msg", {"type": "thread_settings_applied",
                                   "thread_settings": {"service_tier": rng.choice(["priority", "auto", "batch"])}}, 0)
            steps = rng.choice([0, 1, 2, 3, 4, 6, 8, 12, 20])
            for step in range(steps + 1):
                final = step == steps
                # a response of reasoning alone: no message, no call
                thinking_only = not final and self.thinking_rate > 0 and self.chance(self.thinking_rate)
                items = []

                def put(item):
                    # the items of a response: written at once, or after its count
                    if count_first:
                        items.append(item)
                    else:
                        emit(*item)
                summary = self.words.sentence(rng.randrange(1, 3))
                put(("response_item", {"type": "reasoning",
                                                "summary": [{"type": "summary_text", "text": summary}],
                                                "content": None,
                                                "encrypted_content": self.words.opaque(rng.randrange(800, 9000))},
                              rng.randrange(1500, 40_000)))
                put(("event_msg", {"type": "agent_reasoning", "text": summary}, 0))
                out_size = 0
                out_line = None
                if final:
                    text = self.words.sentence(rng.randrange(1, 12))
                    put(("response_item", {"type": "message", "role": "assistant",
                                                    "content": [{"type": "output_text", "text": text}]}, 200))
                    put(("event_msg", {"type": "agent_message", "message": text}, 0))
                elif not thinking_only:
                    call_line, out_line, out_size = self.tool_call(cwd)
                    put(("response_item", call_line, 300))
                # the usage of this request
                new = rng.randrange(200, 4000)
                inp = ctx + new
                cached = max(0, ctx - rng.choice([0, 0, 0, 256, 1024])) if step or self.chance(0.7) else 0
                out = rng.randrange(20, 2500)
                reasoning = int(out * rng.random() * 0.8)
                last = [inp, cached, out, reasoning, inp + out]
                total = [a + b for a, b in zip(total, last)]
                info = {"total_token_usage": dict(zip(USAGE_KEYS, total)),
                        "last_token_usage": dict(zip(USAGE_KEYS, last)), "model_context_window": 272000}
                tok = {"type": "token_count", "info": info, "rate_limits": self.rate_limits()}
                emit("event_msg", tok, 50)
                if self.chance(0.06):  # the same totals again: not a new request
                    emit("event_msg", tok, rng.randrange(0, 3000))
                if count_first:
                    for item in items:
                        emit(*item)
                ctx = inp + out + out_size // 4
                if ctx > 250_000:  # compaction
                    ctx = rng.randrange(8000, 30000)
                    emit("compacted", {"message": self.words.sentence(3)}, 1000)
                if out_line is not None:
                    emit("response_item", out_line, rng.randrange(100, 90_000))
        return lines, t

    def rate_limits(self):
        rng = self.rng
        return {"primary": {"used_percent": round(rng.random() * 100, 1), "window_minutes": 300,
                            "resets_in_seconds": rng.randrange(18000)},
                "secondary": {"used_percent": round(rng.random() * 100, 1), "window_minutes": 10080,
                              "resets_in_seconds": rng.randrange(604800)}}

    def tool_call(self, cwd):
        """A tool call's payload and its output's payload, and the output size."""
        rng = self.rng
        cid = self.call_id()
        pick = rng.choices(["shell", "patch", "patch_shell", "local", "plan", "mcp_pr", "gh_pr"],
                           weights=[58, 20, 4, 3, 10, 1, 2])[0]
        if pick in ("shell", "gh_pr", "patch_shell"):
            if pick == "gh_pr":
                script = rng.choice(["gh pr create --fill", "gh pr create --title 'Fix usage' --body ''",
                                     "git push -u origin HEAD && gh pr create --fill"])
            elif pick == "patch_shell":
                script = "apply_patch <<'EOF'\n" + self.patch() + "\nEOF"
            else:
                script = rng.choice(["ls -la", "rg -n \"fn parse\" src", "cargo test -q", "git status --short",
                                     "sed -n '1,200p' src/lib.rs", "npm test", "cat Cargo.toml", "git diff"])
            args = {"command": ["bash", "-lc", script], "workdir": cwd}
            if self.chance(0.3):
                args["timeout_ms"] = 120000
            call = {"type": "function_call", "name": "shell", "arguments": dumps(args), "call_id": cid}
            code = 0 if self.chance(0.9) else 1
            if pick == "gh_pr":
                n = rng.randrange(1, 5000)
                text = f"Creating pull request for feature/usage into main in acme/app\n\nhttps://github.com/acme/app/pull/{n}\n"
            else:
                text = self.words.shell_output(rng.choice([1, 3, 10, 40, 200]))
            output = dumps({"output": text, "metadata": {"exit_code": code, "duration_seconds": round(rng.random() * 9, 1)}})
            return call, {"type": "function_call_output", "call_id": cid, "output": output}, len(text)
        if pick == "patch":
            call = {"type": "custom_tool_call", "status": "completed", "call_id": cid, "name": "apply_patch",
                    "input": self.patch()}
            text = "Success. Updated the following files:\nM src/lib.rs\n"
            output = dumps({"output": text, "metadata": {"exit_code": 0, "duration_seconds": 0.0}})
            return call, {"type": "custom_tool_call_output", "call_id": cid, "output": output}, len(text)
        if pick == "local":
            call = {"type": "local_shell_call", "call_id": cid, "status": "completed",
                    "action": {"type": "exec", "command": ["bash", "-lc", "pwd"], "working_directory": cwd}}
            return call, {"type": "function_call_output", "call_id": cid, "output": cwd + "\n"}, len(cwd)
        if pick == "plan":
            args = {"plan": [{"step": self.words.sentence(), "status": rng.choice(["pending", "completed"])}
                             for _ in range(rng.randrange(1, 5))]}
            call = {"type": "function_call", "name": "update_plan", "arguments": dumps(args), "call_id": cid}
            return call, {"type": "function_call_output", "call_id": cid, "output": "Plan updated"}, 12
        n = rng.randrange(1, 5000)
        call = {"type": "function_call", "name": "github__create_pull_request",
                "arguments": dumps({"owner": "acme", "repo": "app", "title": "Usage fix", "head": "dev"}),
                "call_id": cid}
        out = {"content": [{"type": "text", "text": f"Created https://github.com/acme/app/pull/{n}"}],
               "success": True}
        return call, {"type": "function_call_output", "call_id": cid, "output": out}, 60

    def patch(self):
        rng = self.rng
        parts = ["*** Begin Patch"]
        for _ in range(rng.randrange(1, 3)):
            name = f"src/{rng.choice(['lib', 'parse', 'usage', 'store'])}.rs"
            if self.chance(0.3):
                parts.append(f"*** Add File: {name}")
                parts += ["+" + l for l in self.words.block(rng.randrange(3, 40)).split("\n")]
            else:
                parts.append(f"*** Update File: {name}")
                parts.append("@@ fn " + rng.choice(["main", "parse", "scan"]) + "()")
                for l in self.words.block(rng.randrange(2, 20)).split("\n"):
                    parts.append(rng.choice([" ", "-", "+", "+"]) + l)
                parts.append("+++i;")
        parts.append("*** End Patch")
        return "\n".join(parts)

    # damage ----------------------------------------------------------------

    def damage(self, line, typ, payload, lines):
        """Rarely damages a line the way real or hostile logs do; gives the
        line with what the collector still reads from it."""
        if typ == "session_meta" or not self.chance(self.hostile):
            return line
        rng = self.rng
        obj = line.obj
        text = line.text
        pick = rng.randrange(8)
        if pick == 0:  # cut short by a crash; the next line follows
            return Line(text[: len(text) // 2], None, None)
        if pick == 1:  # "type" twice: the last one wins
            return Line('{"type":7,' + text[1:], obj, line.ms)
        if pick == 2:  # a huge number under a key nobody reads
            return Line(text[:-1] + ',"seq":123456789012345678901234567890}', obj, line.ms)
        if pick == 3:  # no time: the line changes nothing
            o = dict(obj)
            o["timestamp"] = None
            return Line(dumps(o), o, None)
        if pick == 4:  # garbage and an empty line before this one
            lines.append(Line("\x00not json {", None, None))
            lines.append(Line("", None, None))
            return line
        if typ == "event_msg" and payload.get("type") == "token_count" and isinstance(payload.get("info"), dict):
            info = dict(payload["info"])
            if "last_token_usage" not in info:
                return line
            last = dict(info["last_token_usage"])
            if pick == 5:  # a fraction: the usage is absent
                last["output_tokens"] = 1.5
            elif pick == 6:  # negative input: counts as 0
                last["input_tokens"] = -last["input_tokens"]
            else:  # more cached than input: clamped
                last["cached_input_tokens"] = last["input_tokens"] + 7
            info["last_token_usage"] = last
            o = dict(obj)
            o["payload"] = dict(payload)
            o["payload"]["info"] = info
            return Line(dumps(o), o, line.ms)
        return line

    # the home ------------------------------------------------------------

    def add_file(self, rel, lines, tail="", compress=False):
        self.files[rel] = (lines, tail, compress)
        self.total += sum(len(l.text.encode("utf-8")) + 1 for l in lines) + len(tail)

    def rel_for(self, sid, start, archived):
        name = "rollout-" + time.strftime("%Y-%m-%dT%H-%M-%S", time.gmtime(start // 1000)) + "-" + sid + ".jsonl"
        if archived:
            return "archived_sessions/" + name
        return "sessions/" + time.strftime("%Y/%m/%d", time.gmtime(start // 1000)) + "/" + name

    def place(self, sid, start, lines):
        rng = self.rng
        archived = self.chance(0.15)
        compress = self.chance(self.args.zstd_rate)
        tail = ""
        if not compress and self.chance(0.04):  # still being written
            tail = '{"timestamp":"' + ts_text(self.end_ms) + '","type":"event_msg","payload":{"type":"token_count","info":{"last_tok'
        self.add_file(self.rel_for(sid, start, archived), lines, tail, compress)
        if self.chance(0.01):  # an identical copy left behind elsewhere counts once
            self.add_file(self.rel_for(sid, start, not archived), lines, "", not compress)
        self.sessions.append((sid, lines))
        if len(self.sessions) > 64:
            self.sessions.pop(rng.randrange(len(self.sessions)))

    def run(self):
        rng = self.rng
        target = int(self.args.size_mb * 1024 * 1024)
        while self.total < target:
            sid = self.uid()
            start = rng.randrange(self.begin_ms, self.end_ms - HOUR_MS)
            budget = int(min(target - self.total, rng.paretovariate(1.2) * 120_000, 40 * 1024 * 1024)) + 2000
            kind = rng.random()
            if kind < 0.1 and self.sessions:  # a fork repeats its parent's first lines
                psid, plines = rng.choice(self.sessions)
                body = [l for l in plines[1:] if l.obj is None or l.obj.get("type") != "session_meta"]
                head = body[: rng.randrange(1, len(body) + 1)] if body else []
                last = max((l.ms for l in head if l.ms is not None), default=start)
                start = min(last + rng.randrange(60_000, DAY_MS), self.end_ms - HOUR_MS)
                lines, _ = self.session(sid, start, budget, {"forked_from_id": psid}, head=head,
                                        count_first=self.count_first.get(psid))
            elif kind < 0.16 and self.sessions:  # a spawned sub-agent
                psid, plines = rng.choice(self.sessions)
                pstart = next((l.ms for l in plines if l.ms is not None), start)
                start = min(pstart + rng.randrange(1000, HOUR_MS), self.end_ms - HOUR_MS)
                src = {"subagent": {"thread_spawn": {"parent_thread_id": psid, "depth": 1}}}
                lines, _ = self.session(sid, start, min(budget, 400_000), {"source": src}, max_turns=2)
            elif kind < 0.18:  # rejected: the first readable line is no session header
                lines, _ = self.session(sid, start, min(budget, 200_000))
                if self.chance(0.5):
                    lines[0] = Line(dumps({"id": sid, "timestamp": ts_text(start), "instructions": None}),
                                    {"id": sid, "timestamp": ts_text(start), "instructions": None}, None)
                else:
                    lines = lines[1:]
            else:
                lines, _ = self.session(sid, start, budget)
            self.place(sid, start, lines)
        self.decoys()

    def decoys(self):
        """Files the scan must not take, each with usage that would show."""
        t = self.end_ms - 5 * HOUR_MS
        sid = self.uid()
        lines = [dumps({"timestamp": ts_text(t), "type": "session_meta", "payload": {"id": sid}}),
                 dumps({"timestamp": ts_text(t), "type": "turn_context", "payload": {"model": "gpt-decoy"}})]
        for k in range(3):
            u = {"input_tokens": 1_000_000, "cached_input_tokens": 0, "output_tokens": 1_000_000,
                 "reasoning_output_tokens": 0, "total_tokens": 2_000_000 * (k + 1)}
            lines.append(dumps({"timestamp": ts_text(t + k), "type": "event_msg",
                                "payload": {"type": "token_count", "info": {"last_token_usage": u}}}))
        self.decoy_text = "\n".join(lines) + "\n"
        day = time.strftime("%Y/%m/%d", time.gmtime(t // 1000))
        self.decoy_files = [f"sessions/{day}/notes.jsonl", f"sessions/{day}/rollout-{sid}.json",
                            f"sessions/{day}/rollout-{sid}.jsonl.bak", f"sessions/{day}/Rollout-{sid}.jsonl",
                            "history.jsonl", f"log/rollout-{sid}.jsonl"]

    def write(self):
        base = os.path.join(self.args.out, ".codex")
        os.makedirs(os.path.join(base, "sessions"), exist_ok=True)
        os.makedirs(os.path.join(base, "archived_sessions"), exist_ok=True)
        written = 0
        to_compress = []
        times = {}
        for rel, (lines, tail, compress) in self.files.items():
            path = os.path.join(base, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            data = ("\n".join(l.text for l in lines) + "\n" + tail).encode("utf-8")
            with open(path, "wb") as f:
                f.write(data)
            written += len(data)
            last = max((l.ms for l in lines if l.ms is not None), default=self.end_ms)
            if compress:
                to_compress.append(path)
                path += ".zst"
            times[path] = last
        if to_compress:
            if not shutil.which("zstd"):
                sys.exit("the zstd command is needed for the compressed rollouts")
            for i in range(0, len(to_compress), 200):
                subprocess.run(["zstd", "-q", "-f", "--rm", "-3"] + to_compress[i:i + 200], check=True)
        for path, last in times.items():
            os.utime(path, (last / 1000, last / 1000))
        for rel in self.decoy_files:
            path = os.path.join(base, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(self.decoy_text)
        # links are neither followed nor taken
        elsewhere = os.path.join(self.args.out, "elsewhere", "codex")
        os.makedirs(elsewhere, exist_ok=True)
        sid = self.uid()
        target = os.path.join(elsewhere, f"rollout-2025-01-01T00-00-00-{sid}.jsonl")
        with open(target, "w", encoding="utf-8") as f:
            f.write(self.decoy_text.replace(self.decoy_text.split('"id":"')[1].split('"')[0], sid))
        link = os.path.join(base, "sessions", "rollout-linked-" + sid + ".jsonl")
        if not os.path.lexists(link):
            os.symlink(target, link)
        dlink = os.path.join(base, "sessions", "linked-dir")
        if not os.path.lexists(dlink):
            os.symlink(elsewhere, dlink)
        return written

    def totals(self):
        sessions = {}  # session id -> (parent, records); identical copies give the same entry
        files = rejected = 0
        for rel, (lines, tail, compress) in self.files.items():
            files += 1
            got = file_records(lines)
            if got is None:
                rejected += 1
                continue
            sid, parent, recs = got
            sessions[sid] = (parent, recs)
        # forks and sub-agents skip the records that repeat their parent's, in order
        skip = {}
        for sid, (parent, recs) in sessions.items():
            if parent is None:
                continue
            mine = sorted((r[0], r[1]) for r in recs)
            theirs = sorted((r[0], r[1]) for r in sessions.get(parent, (None, []))[1])
            n = 0
            while n < min(len(mine), len(theirs)) and mine[n][1] == theirs[n][1]:
                n += 1
            skip[sid] = mine[n - 1][0] if n else 0
        names = ("requests", "input", "output", "cache_read", "cw5", "cw1h", "reasoning")
        grand = dict.fromkeys(names, 0)
        hourly = {}
        records = skipped = 0
        for sid, (parent, recs) in sessions.items():
            for ordinal, fp, ms, model, tier, route, i, o, cr, r in recs:
                if ordinal <= skip.get(sid, 0):
                    skipped += 1
                    continue
                records += 1
                h = hourly.setdefault(hour_text(ms), dict.fromkeys(names, 0))
                for n, v in zip(names, (1, i, o, cr, 0, 0, r)):
                    h[n] += v
                    grand[n] += v
        return {"sessions": len(sessions), "files": files, "rejected_files": rejected, "records": records,
                "skipped": skipped, "totals": grand, "usage_hourly": dict(sorted(hourly.items()))}


def main():
    ap = arguments(__doc__.split("\n\n")[0], "rollouts (uncompressed)", "codex_totals.json")
    ap.add_argument("--zstd-rate", type=float, default=0.15, help="share of rollouts compressed with zstd")
    ap.add_argument("--count-first-rate", type=float, default=0.0,
                    help="share of sessions whose token counts come before their items (as Codex 0.63 wrote them)")
    ap.add_argument("--thinking-rate", type=float, default=0.0, help="share of responses of reasoning alone")
    run(Gen, ap.parse_args(), "codex_totals.json")


if __name__ == "__main__":
    main()
