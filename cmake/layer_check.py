#!/usr/bin/env python3
"""Compiles one object of a layer, then checks what the compiler included.

    layer_check.py --layer NAME --root SRC [--allow DIR]... [--refuse DIR]...
                   -- COMPILER-COMMAND...

The compiler launcher of every layer's objects (cmake/layers.cmake). It runs
the compile command; when that succeeds, it reads the dependency file that
the command wrote (its -MF argument: every file the preprocessor opened,
whatever the spelling of the include that opened it) and refuses:

- a file under SRC whose folder (relative to SRC) is not among the --allow
  folders (a folder allows itself, not its subfolders);
- a file under one of the --refuse folders (the GLib, GTK and other desktop
  headers that a layer may not use).

On a refusal it names each forbidden header with the chain of includes that
reached it (read from the preprocessor's -H), removes the object and its
dependency file and exits 1, so the build that made the include fails.
"""

import os
import sys


def parse_arguments(argv):
    if "--" not in argv:
        sys.exit("layer_check.py: no compile command after --")
    split = argv.index("--")
    options, command = argv[:split], argv[split + 1 :]
    layer, root, allowed, refused = None, None, [], []
    i = 0
    while i < len(options):
        name = options[i]
        if i + 1 >= len(options):
            sys.exit(f"layer_check.py: {name} wants a value")
        value = options[i + 1]
        if name == "--layer":
            layer = value
        elif name == "--root":
            root = os.path.normpath(value)
        elif name == "--allow":
            allowed.append(value.strip("/"))
        elif name == "--refuse":
            refused.append(os.path.normpath(value))
        else:
            sys.exit(f"layer_check.py: unknown option {name}")
        i += 2
    if not layer or not root or not command:
        sys.exit("layer_check.py: --layer, --root and a compile command are required")
    return layer, root, allowed, refused, command


def option_value(command, flag):
    """The value of the last `flag VALUE` or `flagVALUE` in the command."""
    found = None
    for i, arg in enumerate(command):
        if arg == flag and i + 1 < len(command):
            found = command[i + 1]
        elif arg.startswith(flag) and len(arg) > len(flag):
            found = arg[len(flag) :]
    return found


def read_dependencies(path):
    """The prerequisites of the Make rule that the compiler wrote."""
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        text = f.read()
    text = text.replace("\\\r\n", " ").replace("\\\n", " ")
    # Words split at blanks that no backslash escapes; the target ends with
    # the first word that ends in ":".
    if "\\" in text:
        import re

        words = [w.replace("\\ ", " ").replace("\\#", "#") for w in re.split(r"(?<!\\)\s+", text) if w]
    else:
        words = text.split()
    for i, word in enumerate(words):
        if word.endswith(":"):
            return words[i + 1 :]
    return words


def inside(path, folder):
    return path == folder or path.startswith(folder + os.sep)


class Rules:
    def __init__(self, layer, root, allowed, refused):
        self.layer, self.root, self.allowed, self.refused = layer, root, allowed, refused
        self.verdicts = {}

    def judge(self, path):
        """Why `path` may not be included here, or None (by its folder)."""
        folder = os.path.dirname(os.path.abspath(path))
        if folder not in self.verdicts:
            self.verdicts[folder] = self.judge_folder(folder)
        return self.verdicts[folder]

    def judge_folder(self, here):
        for refused in self.refused:
            if inside(here, refused):
                return f"a desktop header (under {refused}), which {self.layer} may not use"
        if inside(here, self.root):
            folder = os.path.relpath(here, self.root)
            if folder not in self.allowed:
                allowed = ", ".join(self.allowed)
                return f"a header of {folder}, which {self.layer} may not use (allowed: {allowed})"
        return None


def include_chains(command, forbidden, rules):
    """For each forbidden header, the chain of files that included it, read
    from the preprocessor's -H; only the first forbidden file of a chain."""
    preprocess = []
    skip = False
    for arg in command:
        if skip:
            skip = False
            continue
        if arg in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if arg in ("-c", "-MD", "-MMD") or arg.startswith(("-MF", "-MT", "-MQ")):
            continue
        preprocess.append(arg)
    preprocess += ["-E", "-H", "-o", os.devnull]
    import subprocess

    run = subprocess.run(preprocess, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, errors="replace")
    source = option_value(command, "-c")
    stack = [os.path.abspath(source)] if source else []
    chains = []
    for line in run.stderr.splitlines():
        dots = len(line) - len(line.lstrip("."))
        if dots == 0 or line[dots : dots + 1] != " ":
            continue
        path = os.path.abspath(line[dots + 1 :])
        del stack[dots:]
        if path in forbidden and not any(rules.judge(p) for p in stack):
            shown = [p for p in stack if inside(p, rules.root)] or stack[-1:]
            chains.append(shown + [path])
        stack.append(path)
    return chains


def shown_path(path, root):
    parent = os.path.dirname(root)
    return os.path.relpath(path, parent) if inside(path, parent) else path


def main(argv):
    layer, root, allowed, refused, command = parse_arguments(argv)
    # os.spawnvp rather than subprocess: Python starts faster without it.
    status = os.spawnvp(os.P_WAIT, command[0], command)
    if status != 0:
        return status if status > 0 else 128 - status
    depfile = option_value(command, "-MF")
    if depfile is None:
        print(f"layer_check.py: the compile command of {layer} writes no dependency file (-MF)", file=sys.stderr)
        return 1
    rules = Rules(layer, root, allowed, refused)
    found = {}
    for path in read_dependencies(depfile):
        why = rules.judge(path)
        if why:
            found[os.path.abspath(path)] = why
    if not found:
        return 0
    chains = include_chains(command, found, rules) or [[path] for path in found]
    lines = []
    for chain in chains:
        head = " -> ".join(shown_path(p, root) for p in chain[:-1])
        header = chain[-1]
        where = f"{head}: includes " if head else "includes "
        lines.append(f"{where}{shown_path(header, root)}, {found[header]}")
    source = option_value(command, "-c") or "?"
    print(f"The layer {layer} includes against the layer order (compiling {shown_path(os.path.normpath(source), root)}):",
          file=sys.stderr)
    for line in lines:
        print(f"  {line}", file=sys.stderr)
    for output in (option_value(command, "-o"), depfile):
        if output and os.path.exists(output):
            os.remove(output)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
