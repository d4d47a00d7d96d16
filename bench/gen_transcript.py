#!/usr/bin/env python3
"""gen_transcript.py TURNS OUT.json [--seed N]

Writes a `session_detail` answer ({session, turns, truncated}) of a long
generated Claude Code session for the transcript benchmarks: rounds of a
prompt, a formatted reply and tool calls with long results (some with ANSI
colour sequences, as test runners print them), about 7.8 KB a turn on
average, so 1,117 turns come to about 8.7 MB. The same arguments give the
same file.
"""
import json
import random
import sys

WORDS = ("the upload client retries each batch with a backoff capped at thirty seconds "
         "while the store keeps every pending row exactly once and the reader follows "
         "new lines of the log as they arrive from the assistant").split()


def sentence(rand, n):
    return " ".join(rand.choice(WORDS) for _ in range(n)).capitalize() + "."


def reply(rand):
    parts = ["## Plan", "", sentence(rand, 24), ""]
    parts += [f"{i}. {sentence(rand, 10)} `send_batch`" for i in range(1, 4)]
    parts += ["", "- " + sentence(rand, 12), "- **" + sentence(rand, 6) + "**", "", "```cpp"]
    parts += [f"for (int attempt = 0; attempt < {rand.randint(2, 9)}; ++attempt) {{ send(batch); }}" for _ in range(6)]
    parts += ["```", "", " ".join(sentence(rand, 18) for _ in range(rand.randint(3, 8)))]
    return "\n".join(parts)


def tool_output(rand):
    lines = []
    for i in range(rand.randint(90, 520)):
        text = sentence(rand, rand.randint(4, 14))
        if rand.random() < 0.15:
            text = f"\x1b[32m[ OK ]\x1b[0m test_{i} {text}"
        elif rand.random() < 0.05:
            text = f"\x1b[1;31m[FAIL]\x1b[0m test_{i} {text}"
        lines.append(f"{i + 1:5}  {text}")
    return "\n".join(lines)


def main():
    args = sys.argv[1:]
    seed = 7
    if "--seed" in args:
        at = args.index("--seed")
        seed = int(args[at + 1])
        del args[at:at + 2]
    if len(args) != 2:
        sys.exit(__doc__)
    count, out = int(args[0]), args[1]
    rand = random.Random(seed)
    started = 1_765_000_000_000
    at = started
    turns = []
    cost = 0.0
    tokens = 0

    def push(kind, text, **extra):
        nonlocal at, cost, tokens
        at += rand.randint(2000, 90000)
        turn = {"at": at, "kind": kind, "text": text, "model": None, "tool_name": None,
                "tokens": None, "cost_usd": None}
        if kind in ("assistant", "tool_call"):
            t = {"input": rand.randint(100, 20000), "output": rand.randint(50, 3000),
                 "cache_read": rand.randint(0, 200000), "cache_write": rand.randint(0, 8000)}
            turn.update(model="claude-sonnet-4-5", tokens=t,
                        cost_usd=(t["input"] * 3 + t["output"] * 15 + t["cache_read"] * 0.3 + t["cache_write"] * 3.75) / 1e6)
            cost += turn["cost_usd"]
            tokens += sum(t.values())
        turn.update(extra)
        turns.append(turn)

    while len(turns) < count:
        push("user", sentence(rand, rand.randint(10, 50)) + "\nThe log is in build/test.log.")
        push("assistant", reply(rand))
        for _ in range(rand.randint(1, 4)):
            name = rand.choice(["Bash", "Read", "Grep", "Edit"])
            push("tool_call", f"ctest --preset release -R {rand.choice(WORDS)}_test\n{sentence(rand, 8)}", tool_name=name)
            push("tool_result", tool_output(rand), tool_name=name)
        if rand.random() < 0.05:
            push("system", "Conversation compacted")
    turns = turns[:count]
    session = {"id": "bench-long", "tool": "claude_code", "title": f"A long session of {count} turns",
               "project": "ambrel", "model": "claude-sonnet-4-5", "started": started, "ended": at,
               "requests": sum(1 for t in turns if t["kind"] == "assistant"), "tokens": tokens,
               "cost_usd": round(cost, 6), "git_branch": "main", "subagents": []}
    with open(out, "w", encoding="utf-8") as f:
        json.dump({"session": session, "turns": turns, "truncated": False}, f)


if __name__ == "__main__":
    main()
