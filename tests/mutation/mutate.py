#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Mutation testing of the device code (cli/, package/, version/).

Makes source mutants of the device code, builds each one incrementally and runs
the suites on it, in stages, until one kills it: the host suites without the
slow memcheck_* cases; then, for a mutant they all pass, the suites of the
AddressSanitizer build, since some faults (a buffer one byte short) are only
visible to the sanitizers; then the memcheck_* cases, for reads of
uninitialised memory. Prints every mutant that survives, with its file, line
and mutation. Mutants proven to change nothing observable are listed in
tests/mutation/equivalent.txt, each with its reason, and are counted as
equivalent instead of reported. See tests/mutation/README.md.

    tests/mutation/mutate.py --jobs 6        # every mutant, 6 workers (default 4)
    tests/mutation/mutate.py package/stream.cpp version/
    tests/mutation/mutate.py --list          # the mutants, without building
    tests/mutation/mutate.py --resume        # finish an interrupted run of the same tree

Exit status: 0 when every mutant is killed, does not compile, compiles to the
original code or is listed as equivalent; 1 when some survive; 2 on a usage or
setup error or an interruption.
"""

import argparse
import fcntl
import hashlib
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEVICE_DIRS = ("cli", "package", "version")
EQUIVALENTS = os.path.join(ROOT, "tests", "mutation", "equivalent.txt")
WORK = os.path.join(ROOT, "build", "mutation")
RESULTS = os.path.join(WORK, "results.jsonl")
MEMCHECK_TESTS = re.compile(r"^memcheck_")
# The stages a mutant goes through until one kills it: stage -> (preset, the
# memcheck_* cases rather than the others).
STAGES = {"host": ("host", False), "asan": ("asan", False), "memcheck": ("host", True)}

# ---------------------------------------------------------------------------
# Tokens.

PUNCTUATORS = sorted(
    """<<= >>= -> ++ -- << >> <= >= == != && || += -= *= /= %= &= |= ^= ::
    { } ( ) [ ] ; , . ? : < > + - * / % & | ^ ! ~ =""".split(),
    key=len,
    reverse=True,
)
TOKEN_RE = re.compile(
    r"""(?P<ws>\s+)
      | (?P<comment>//[^\n]*|/\*.*?\*/)
      | (?P<str>(?:u8|[uUL])?"(?:\\.|[^"\\\n])*")
      | (?P<chr>'(?:\\.|[^'\\\n])+')
      | (?P<num>(?:0[xX][0-9a-fA-F']+|[0-9][0-9']*)[uUlL]*)
      | (?P<id>[A-Za-z_][A-Za-z_0-9]*)
      | (?P<punct>"""
    + "|".join(re.escape(p) for p in PUNCTUATORS)
    + ")",
    re.VERBOSE | re.DOTALL,
)


@dataclass
class Token:
    kind: str  # num, id, punct, str, chr
    text: str
    start: int
    end: int
    line: int
    space_before: bool
    space_after: bool = False


def tokenize(src):
    """The tokens of `src`, without comments and preprocessor lines."""
    tokens = []
    pos = 0
    line = 1
    at_line_start = True
    spaced = True
    while pos < len(src):
        if at_line_start:
            m = re.match(r"[ \t]*#", src[pos:])
            if m:  # a preprocessor line, with its continuations
                while True:
                    nl = src.find("\n", pos)
                    if nl < 0:
                        pos = len(src)
                        break
                    continued = src[pos:nl].rstrip().endswith("\\")
                    pos = nl + 1
                    line += 1
                    if not continued:
                        break
                spaced = True
                continue
        m = TOKEN_RE.match(src, pos)
        if not m:
            raise ValueError(f"cannot read the source at line {line}: {src[pos:pos + 20]!r}")
        kind = m.lastgroup
        text = m.group()
        if kind in ("ws", "comment"):
            if tokens:
                tokens[-1].space_after = True
            spaced = True
            if kind == "ws" and "\n" in text:
                at_line_start = True
        else:
            tokens.append(Token(kind, text, m.start(), m.end(), line, spaced))
            spaced = False
            at_line_start = False
        line += text.count("\n")
        pos = m.end()
    return tokens


def matching(tokens, i):
    """Index of the bracket that closes tokens[i]."""
    pairs = {"(": ")", "[": "]", "{": "}"}
    open_, close = tokens[i].text, pairs[tokens[i].text]
    depth = 0
    for j in range(i, len(tokens)):
        if tokens[j].text == open_:
            depth += 1
        elif tokens[j].text == close:
            depth -= 1
            if depth == 0:
                return j
    raise ValueError(f"unbalanced {open_} at line {tokens[i].line}")


# ---------------------------------------------------------------------------
# Mutants.


@dataclass
class Mutant:
    file: str  # relative to ROOT
    line: int
    start: int  # byte range of the original replaced
    end: int
    replacement: str
    label: str  # what the mutation does, e.g. "< -> <="
    code: str = ""  # the source line, stripped (for the equivalents file)
    nth_line: int = 1  # which line of the file with this same code text
    key: str = ""
    source: str = field(default="", repr=False)

    def apply(self, src):
        return src[: self.start] + self.replacement + src[self.end :]


BINARY_SWAPS = {
    "<": ["<=", ">"],
    "<=": ["<", ">="],
    ">": [">=", "<"],
    ">=": [">", "<="],
    "==": ["!="],
    "!=": ["=="],
    "+": ["-"],
    "-": ["+"],
    "*": ["/"],
    "/": ["*"],
    "%": ["/"],
    "<<": [">>"],
    ">>": ["<<"],
    "&": ["|"],
    "|": ["&"],
    "^": ["&"],
    "&&": ["||"],
    "||": ["&&"],
    "+=": ["-="],
    "-=": ["+="],
    "*=": ["/="],
    "/=": ["*="],
    "%=": ["/="],
    "&=": ["|="],
    "|=": ["&="],
    "^=": ["&="],
    "<<=": [">>="],
    ">>=": ["<<="],
}
RESULT_GROUPS = [
    ["EXTRACT_OK", "EXTRACT_FAIL"],
    ["GATE_ACCEPT", "GATE_INVALID_STRING", "GATE_NOT_COMPATIBLE", "GATE_OTHER_FIRMWARE"],
]
CONTROL = {"if", "while", "for", "switch"}
DECL_START = {
    "const", "constexpr", "static", "auto", "unsigned", "signed", "int", "char", "bool",
    "long", "short", "using", "struct", "enum", "typedef", "volatile", "extern", "inline",
}  # fmt: skip
NOT_DECL = {"return", "break", "continue", "goto", "delete", "throw", "case", "default"}


def numeric_constants(sources):
    """Names of the integer constants the device code defines."""
    names = set()
    pattern = re.compile(
        r"\bconst(?:expr)?\s+(?:size_t|u?int(?:8|16|32|64|ptr)?_t|int|unsigned|Word)\s+"
        r"([A-Za-z_][A-Za-z_0-9]*)\s*="
    )
    for src in sources.values():
        names.update(pattern.findall(src))
    return names


def literal_variants(text):
    m = re.fullmatch(r"(0[xX][0-9a-fA-F']+|[0-9][0-9']*)([uUlL]*)", text)
    digits, suffix = m.group(1), m.group(2)
    value = int(digits.replace("'", ""), 0)
    out = []
    for v in (value + 1, value - 1):
        if v < 0:
            continue
        if digits[:2] in ("0x", "0X"):
            width = len(digits) - 2
            out.append(f"0x{v:0{width}X}{suffix}")
        else:
            out.append(f"{v}{suffix}")
    return out


def skipped_ranges(tokens):
    """Token index ranges never mutated: static_assert(...), template <...>,
    alignas(...), asm(...)."""
    ranges = []
    for i, t in enumerate(tokens):
        if t.text in ("static_assert", "alignas") and i + 1 < len(tokens):
            ranges.append((i, matching(tokens, i + 1)))
        elif t.text == "asm":
            j = i + 1
            while tokens[j].text != "(":
                j += 1
            ranges.append((j, matching(tokens, j)))
        elif t.text == "template" and tokens[i + 1].text == "<":
            depth = 0
            for j in range(i + 1, len(tokens)):
                depth += {"<": 1, ">": -1}.get(tokens[j].text, 0)
                if depth == 0:
                    ranges.append((i, j))
                    break
    return ranges


class Parser:
    """Finds the statements and conditions of function bodies."""

    def __init__(self, tokens):
        self.t = tokens
        self.statements = []  # (first, last, sole_body)
        self.conditions = []  # (open paren, close paren) of if/while/for conditions

    def run(self):
        i = 0
        while i < len(self.t):
            tok = self.t[i]
            if tok.text == "{":
                prev = self.t[i - 1].text if i > 0 else ""
                if prev in (")", "const", "override", "noexcept"):
                    i = self.block(i) + 1
                    continue
            i += 1

    def block(self, i):
        """Parses the block opening at i; returns the index of its '}'."""
        i += 1
        while self.t[i].text != "}":
            i = self.statement(i, sole=False) + 1
        return i

    def statement(self, i, sole):
        """Parses the statement starting at i; returns the index of its last token."""
        t = self.t
        text = t[i].text
        if text == "{":
            return self.block(i)
        if text in ("case", "default"):
            j = i
            while t[j].text != ":":
                j += 1
            return j
        if text in ("if", "while", "for", "switch"):
            end = self.compound(i)
            self.statements.append((i, end, sole))
            return end
        if text == "do":
            end = self.compound(i)
            self.statements.append((i, end, sole))
            return end
        return self.simple(i, sole)

    def compound(self, i):
        """Parses the if, loop or switch statement at i; returns its last token."""
        t = self.t
        text = t[i].text
        if text in ("if", "while", "for", "switch"):
            close = matching(t, i + 1)
            if text in ("if", "while"):
                self.conditions.append((i + 1, close))
            elif text == "for":
                semis = [k for k in range(i + 2, close) if t[k].text == ";"]
                if len(semis) == 2 and semis[1] > semis[0] + 1:
                    self.conditions.append((semis[0], semis[1]))
            end = self.statement(close + 1, sole=True)
            if text == "if" and end + 1 < len(t) and t[end + 1].text == "else":
                end = self.statement(end + 2, sole=True)
            return end
        if text == "do":
            end = self.statement(i + 1, sole=True)
            # while ( cond ) ;
            close = matching(t, end + 2)
            self.conditions.append((end + 2, close))
            return close + 1
        raise ValueError(f"not a compound statement at line {t[i].line}")

    def simple(self, i, sole):
        """An expression statement, declaration, return, break or continue: up
        to ';' outside brackets, walking into lambda bodies."""
        t = self.t
        j = i
        while t[j].text != ";":
            if t[j].text in ("(", "["):
                j = self.expression_bracket(j)
            elif t[j].text == "{":
                j = self.block(j) if t[j - 1].text == ")" else matching(t, j)
            j += 1
        if not self.is_declaration(i, j):
            self.statements.append((i, j, sole))
        return j

    def expression_bracket(self, i):
        """Skips the bracket opening at i, parsing lambda bodies inside."""
        close = matching(self.t, i)
        j = i + 1
        while j < close:
            if self.t[j].text == "{" and self.t[j - 1].text == ")":
                j = self.block(j)
            j += 1
        return close

    def is_declaration(self, i, end):
        t = self.t
        if t[i].text in NOT_DECL:
            return False
        if t[i].text in DECL_START:
            return True
        if t[i].kind != "id":
            return False
        j = i + 1
        while j + 1 < end and t[j].text == "::" and t[j + 1].kind == "id":
            j += 2
        if t[j].text == "<" and not t[j].space_before:
            depth = 0
            while j < end:
                depth += {"<": 1, ">": -1}.get(t[j].text, 0)
                j += 1
                if depth == 0:
                    break
        while j < end and t[j].text in ("*", "&"):
            j += 1
        return j < end and t[j].kind == "id"


def mutants_of(path, src, constants, pass_through):
    tokens = tokenize(src)
    skip = skipped_ranges(tokens)
    header = path.endswith(".h")
    lines = src.split("\n")

    def skipped(i):
        return any(a <= i <= b for a, b in skip)

    out = []

    def add(first, last, replacement, label, line=None):
        start, end = tokens[first].start, tokens[last].end
        out.append(Mutant(path, line or tokens[first].line, start, end, replacement, label))

    def binary(i):
        tok = tokens[i]
        return tok.space_before and tok.space_after

    for i, tok in enumerate(tokens):
        if skipped(i):
            continue
        prev = tokens[i - 1] if i > 0 else None
        nxt = tokens[i + 1] if i + 1 < len(tokens) else None
        if tok.kind == "punct":
            if tok.text in BINARY_SWAPS and binary(i) and not (prev and prev.text == "operator"):
                for other in BINARY_SWAPS[tok.text]:
                    add(i, i, other, f"{tok.text} -> {other}")
            elif tok.text in ("++", "--"):
                other = "--" if tok.text == "++" else "++"
                add(i, i, other, f"{tok.text} -> {other}")
            elif tok.text in ("!", "~") and not tok.space_after:
                add(i, i, "", f"{tok.text} removed")
        elif tok.kind == "num":
            for other in literal_variants(tok.text):
                add(i, i, other, f"{tok.text} -> {other}")
        elif tok.kind == "id":
            if tok.text in ("true", "false"):
                other = "false" if tok.text == "true" else "true"
                add(i, i, other, f"{tok.text} -> {other}")
            for group in RESULT_GROUPS if not header else []:
                if tok.text in group:
                    compared = (prev and prev.text in ("==", "!=")) or (
                        nxt and nxt.text in ("==", "!=")
                    )
                    in_case = prev and prev.text == "case"
                    if not compared and not in_case and not (nxt and nxt.text == "="):
                        for other in group:
                            if other != tok.text:
                                add(i, i, other, f"{tok.text} -> {other}")
            if not header and tok.text in constants and not (nxt and nxt.text in ("=", "(")):
                for sign in ("+", "-"):
                    add(i, i, f"({tok.text} {sign} 1)", f"{tok.text} -> {tok.text} {sign} 1")
            if tok.text == "sizeof":
                if nxt.text == "(":
                    last = matching(tokens, i + 1)
                else:
                    last = i + 1
                text = src[tok.start : tokens[last].end]
                for sign in ("+", "-"):
                    add(i, last, f"({text} {sign} 1)", f"{text} -> {text} {sign} 1")

    # Conditions, ternaries, statements.
    parser = Parser(tokens)
    parser.run()
    for open_, close in parser.conditions:
        if skipped(open_):
            continue
        # Between the parentheses of an if or while, or the semicolons of a
        # for (init; cond; step).
        inner = src[tokens[open_ + 1].start : tokens[close - 1].end]
        add(open_ + 1, close - 1, f"!({inner})", "condition negated")
    for i, tok in enumerate(tokens):
        if tok.text != "?" or not binary(i) or skipped(i):
            continue
        depth = 0
        j = i + 1
        nested = 0
        while True:
            text = tokens[j].text
            if text in ("(", "[", "{"):
                depth += 1
            elif text in (")", "]", "}"):
                depth -= 1
            elif depth == 0 and text == "?":
                nested += 1
            elif depth == 0 and text == ":":
                if nested == 0:
                    break
                nested -= 1
            j += 1
        colon = j
        k = colon + 1
        depth = 0
        while True:
            text = tokens[k].text
            if text in ("(", "[", "{"):
                depth += 1
            elif text in (")", "]", "}"):
                if depth == 0:
                    break
                depth -= 1
            elif depth == 0 and text in (";", ","):
                break
            k += 1
        a = src[tokens[i + 1].start : tokens[colon - 1].end]
        b = src[tokens[colon + 1].start : tokens[k - 1].end]
        add(i + 1, k - 1, f"{b} : {a}", "?: results swapped")
    for first, last, sole in parser.statements:
        if skipped(first):
            continue
        text = " ".join(src[tokens[first].start : tokens[last].end].split())
        if tokens[first].text in ("if", "while", "for", "switch", "do") and len(text) > 60:
            head = tokens[first].text
            if head != "do":
                close = matching(tokens, first + 1)
                head += " " + " ".join(src[tokens[first + 1].start : tokens[close].end].split())
            text = head + " ..."
        add(first, last, "{}" if sole else "", f"deleted `{text}`")

    # Calls that pass a result through (a last parameter of type
    # ExtractResult, as finish_output): the call dropped, the result kept.
    for i, tok in enumerate(tokens):
        if tok.text not in pass_through or skipped(i) or tokens[i + 1].text != "(":
            continue
        if i > 0 and tokens[i - 1].text in ("ExtractResult", "::") and header:
            continue
        close = matching(tokens, i + 1)
        depth = 0
        last_comma = None
        for k in range(i + 2, close):
            if tokens[k].text in ("(", "[", "{"):
                depth += 1
            elif tokens[k].text in (")", "]", "}"):
                depth -= 1
            elif depth == 0 and tokens[k].text == ",":
                last_comma = k
        if last_comma is None:
            continue
        if tokens[i - 1].text in ("ExtractResult", "*", "&"):  # a declaration or definition
            continue
        argument = src[tokens[last_comma + 1].start : tokens[close - 1].end]
        add(i, close, f"({argument})", f"{tok.text}(...) -> its result argument")

    # Keys: the code line, which such line of the file, the mutation and which
    # occurrence of the same mutation on that line.
    seen_lines = {}
    nth_of_line = {}
    for number, text in enumerate(lines, 1):
        code = text.split("//")[0].strip()
        seen_lines[code] = seen_lines.get(code, 0) + 1
        nth_of_line[number] = seen_lines[code]
    out.sort(key=lambda m: (m.start, m.end, m.replacement))
    counts = {}
    unique = []
    contents = set()
    for m in out:
        m.code = lines[m.line - 1].split("//")[0].strip()
        m.nth_line = nth_of_line[m.line]
        base = f"{m.file}: `{m.code}`"
        if m.nth_line > 1:
            base += f" (line {m.nth_line} of that text)"
        n = counts.get((base, m.label), 0) + 1
        counts[(base, m.label)] = n
        m.key = f"{base} {m.label}" + (f" @{n}" if n > 1 else "")
        m.source = m.apply(src)
        digest = hashlib.sha256(m.source.encode()).hexdigest()
        if digest in contents or m.source == src:
            continue
        contents.add(digest)
        unique.append(m)
    return unique


def where(m):
    """The mutant as printed: its key with the line number after the file."""
    return f"{m.file}:{m.line}: {m.key[len(m.file) + 2:]}"


def device_files():
    files = []
    for d in DEVICE_DIRS:
        for name in sorted(os.listdir(os.path.join(ROOT, d))):
            if name.endswith((".cpp", ".h")):
                files.append(f"{d}/{name}")
    return files


def generate(selected, tree=None):
    files = device_files()
    if tree is None:
        sources = {f: open(os.path.join(ROOT, f)).read() for f in files}
    else:
        sources = {f: tree[f][0].decode() for f in files}
    constants = numeric_constants(sources)
    pass_through = set()
    for f, src in sources.items():
        if f.endswith(".h"):
            pass_through.update(
                re.findall(r"\b([A-Za-z_]\w*)\([^()]*\bExtractResult\s+\w+\)\s*;", src)
            )
    mutants = []
    for f in files:
        if selected and not any(f == s or f.startswith(s.rstrip("/") + "/") for s in selected):
            continue
        mutants.extend(mutants_of(f, sources[f], constants, pass_through))
    return mutants


# ---------------------------------------------------------------------------
# The equivalents file: one mutant a line,
#   FILE: `CODE` MUTATION  # REASON
# as the survivors are printed; blank lines and lines starting with '#' are
# comments.


def read_equivalents():
    entries = {}
    if not os.path.exists(EQUIVALENTS):
        return entries
    with open(EQUIVALENTS) as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            key, sep, reason = line.partition("  # ")
            m = re.match(r"(\S+?)(?::\d+)?: (`.*)$", key.strip())
            if not sep or not reason.strip() or not m:
                raise SystemExit(f"{EQUIVALENTS}:{number}: not FILE: `CODE` MUTATION  # REASON")
            entries[f"{m.group(1)}: {m.group(2)}"] = reason.strip()
    return entries


# ---------------------------------------------------------------------------
# Workers.


def tree_files():
    """The files of the working tree that a build reads: tracked and untracked,
    without what .gitignore leaves out."""
    out = subprocess.run(
        ["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
        cwd=ROOT,
        check=True,
        capture_output=True,
    ).stdout
    paths = (p for p in out.decode().split("\0") if p)
    return sorted(p for p in paths if os.path.isfile(os.path.join(ROOT, p)))


def snapshot(paths):
    """The tree as the run sees it: path -> (bytes, mode), read once, so that
    edits made during a run reach none of its workers."""
    tree = {}
    for p in paths:
        full = os.path.join(ROOT, p)
        with open(full, "rb") as f:
            tree[p] = (f.read(), os.stat(full).st_mode & 0o777)
    return tree


def tree_fingerprint(tree):
    """A digest of what the builds and suites read: the tree without the
    documents and without this folder, whose equivalents file changes how a
    result is counted, not the result."""
    h = hashlib.sha256()
    for p in sorted(tree):
        if p.startswith("tests/mutation/") or p.endswith(".md"):
            continue
        h.update(p.encode() + b"\0" + hashlib.sha256(tree[p][0]).digest())
    return h.hexdigest()[:16]


def sync_copy(tree, dest):
    """Makes dest hold exactly the files of `tree`, writing only what differs,
    so that the worker's builds stay incremental."""
    for p, (data, mode) in tree.items():
        dst_path = os.path.join(dest, p)
        if os.path.exists(dst_path):
            with open(dst_path, "rb") as f:
                if f.read() == data:
                    continue
        os.makedirs(os.path.dirname(dst_path), exist_ok=True)
        with open(dst_path, "wb") as f:
            f.write(data)
        os.chmod(dst_path, mode)
    for dirpath, dirnames, filenames in os.walk(dest):
        rel = os.path.relpath(dirpath, dest)
        if rel == "build" or rel.startswith("build" + os.sep):
            dirnames[:] = []
            continue
        for name in filenames:
            p = os.path.normpath(os.path.join(rel, name))
            if p not in tree:
                os.unlink(os.path.join(dirpath, name))


class Infrastructure(Exception):
    pass


@dataclass
class Suite:
    name: str
    command: list
    env: dict
    cwd: str
    baseline: float = 0.0


def run_group(command, env=None, cwd=None, timeout=None, log=None):
    """Runs a command in its own process group; kills the whole group on a
    timeout. Returns (status or None on timeout, seconds)."""
    started = time.monotonic()
    with open(log or os.devnull, "wb") as out:
        proc = subprocess.Popen(
            command, cwd=cwd, env=env, stdout=out, stderr=subprocess.STDOUT, start_new_session=True
        )
        try:
            status = proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            status = None
        finally:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
    return status, time.monotonic() - started


class Worker:
    def __init__(self, index, build_jobs, stages, suite_filter):
        self.index = index
        self.stages = stages
        self.suite_filter = re.compile(suite_filter) if suite_filter else None
        self.dir = os.path.join(WORK, f"w{index}")
        self.build_jobs = build_jobs
        self.suites = {}  # stage -> [Suite]
        self.configured = set()
        self.dirty = None  # (relative path, original text) of the file mutated now
        self.log = os.path.join(self.dir, "last.log")
        self.original_objects = {}  # object file -> digest, of the unmutated host build

    def build_dir(self, preset):
        return os.path.join(self.dir, "build", preset)

    def ninja(self, preset):
        status, _ = run_group(
            ["ninja", "-C", self.build_dir(preset), f"-j{self.build_jobs}"], log=self.log
        )
        return status == 0

    def objects(self, preset):
        digests = {}
        for dirpath, _, filenames in os.walk(self.build_dir(preset)):
            for name in filenames:
                if name.endswith(".o"):
                    path = os.path.join(dirpath, name)
                    with open(path, "rb") as f:
                        digests[path] = hashlib.sha256(f.read()).digest()
        return digests

    def prepare(self, stage):
        preset, memcheck = STAGES[stage]
        if preset not in self.configured:
            if not os.path.exists(os.path.join(self.build_dir(preset), "build.ninja")):
                status, _ = run_group(["cmake", "--preset", preset], cwd=self.dir, log=self.log)
                if status != 0:
                    raise Infrastructure(f"worker {self.index}: cmake --preset {preset} failed")
            self.configured.add(preset)
        if not self.ninja(preset):
            raise Infrastructure(
                f"worker {self.index}: the unmutated {preset} build fails, see {self.log}"
            )
        if preset == "host":
            self.original_objects = self.objects("host")
        if stage not in self.suites:
            self.suites[stage] = self.load_suites(preset, memcheck)
            for suite in self.suites[stage]:
                status, seconds = run_group(
                    suite.command, env=suite.env, cwd=suite.cwd, log=self.log
                )
                if status != 0:
                    raise Infrastructure(
                        f"worker {self.index}: {suite.name} ({stage}) fails without a mutant "
                        f"(status {status}), see {self.log}"
                    )
                suite.baseline = seconds

    def load_suites(self, preset, memcheck):
        shown = subprocess.run(
            ["ctest", "--test-dir", self.build_dir(preset), "--show-only=json-v1"],
            check=True,
            capture_output=True,
        ).stdout
        suites = []
        for test in json.loads(shown)["tests"]:
            if bool(MEMCHECK_TESTS.search(test["name"])) != memcheck:
                continue
            if self.suite_filter and not self.suite_filter.search(test["name"]):
                continue
            env = dict(os.environ)
            cwd = self.build_dir(preset)
            for prop in test.get("properties", []):
                if prop["name"] == "ENVIRONMENT":
                    for assignment in prop["value"]:
                        name, _, value = assignment.partition("=")
                        env[name] = value
                elif prop["name"] == "WORKING_DIRECTORY":
                    cwd = prop["value"]
            suites.append(Suite(test["name"], test["command"], env, cwd))
        return suites

    def write(self, rel, text):
        with open(os.path.join(self.dir, rel), "w") as f:
            f.write(text)

    def restore(self):
        """Puts the mutated file back and rebuilds the host tree, so that its
        objects are the original ones again."""
        if self.dirty:
            self.write(*self.dirty)
            self.dirty = None
            if not self.ninja("host"):
                raise Infrastructure(f"worker {self.index}: the restored tree does not build")
            self.original_objects = self.objects("host")

    def try_mutant(self, m, original, order):
        """Returns a result dict for mutant m."""
        if self.dirty and self.dirty[0] != m.file:
            self.restore()
        self.dirty = (m.file, original)
        self.write(m.file, m.source)
        result = {"key": m.key}
        if not self.ninja("host"):
            result["status"] = "uncompiled"
            return result
        if self.objects("host") == self.original_objects:
            # Trivially equivalent: the compiler made the very same code.
            result["status"] = "same code"
            return result
        for stage in self.stages:
            preset = STAGES[stage][0]
            if stage not in self.suites:
                # The first mutant to get this far: the stage's build and
                # suites on the original tree first.
                self.restore()
                self.prepare(stage)
                self.dirty = (m.file, original)
                self.write(m.file, m.source)
            if not self.ninja(preset):
                result["status"] = "survived"
                result["note"] = f"the {preset} build does not compile it"
                return result
            for suite in order(m.file, self.suites[stage]):
                timeout = 10 * suite.baseline + 30
                status, seconds = run_group(
                    suite.command, env=suite.env, cwd=suite.cwd, timeout=timeout, log=self.log
                )
                if status == 77:
                    raise Infrastructure(f"{suite.name}: the device sandbox is unavailable")
                if status != 0:
                    result["status"] = "killed"
                    result["stage"] = stage
                    result["by"] = suite.name + (" (asan)" if stage == "asan" else "")
                    if status is None:
                        result["by"] += ", timed out"
                    result["first_failure"] = first_failure(self.log)
                    if stage != "host":
                        # Kept: what only a sanitizer or valgrind saw.
                        name = hashlib.sha256(m.key.encode()).hexdigest()[:16] + ".log"
                        kept = os.path.join(WORK, "logs", name)
                        os.makedirs(os.path.dirname(kept), exist_ok=True)
                        shutil.copyfile(self.log, kept)
                        result["log"] = os.path.relpath(kept, ROOT)
                    return result
        result["status"] = "survived"
        return result


def first_failure(log):
    try:
        with open(log, errors="replace") as f:
            for line in f:
                if line.startswith("[  FAILED  ]") or "ERROR: AddressSanitizer" in line or (
                    "runtime error:" in line or re.match(r"==\d+== \w", line)
                ):
                    return line.strip()[:160]
    except OSError:
        pass
    return ""


class Order:
    """Runs first the suites that killed most mutants of the same file, then
    the quickest."""

    def __init__(self):
        self.kills = {}
        self.lock = threading.Lock()

    def __call__(self, file, suites):
        with self.lock:
            kills = dict(self.kills.get(file, {}))
        return sorted(suites, key=lambda s: (-kills.get(s.name, 0), s.baseline))

    def record(self, file, suite):
        with self.lock:
            per_file = self.kills.setdefault(file, {})
            per_file[suite] = per_file.get(suite, 0) + 1


# ---------------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(
        description="Mutation testing of the device code.",
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("paths", nargs="*", help="device files or folders (default: all)")
    parser.add_argument("-j", "--jobs", type=int, default=4, help="parallel workers (default 4)")
    parser.add_argument("--list", action="store_true", help="print the mutants and exit")
    parser.add_argument(
        "--resume", action="store_true", help="keep the results of an earlier run on the same tree"
    )
    parser.add_argument(
        "--match", action="append", help="only mutants whose key holds this text (repeatable)"
    )
    parser.add_argument(
        "--suite",
        metavar="REGEX",
        help="only the CTest cases whose name matches (Suite.Case, or a script's test), "
        "e.g. to see what one suite kills",
    )
    parser.add_argument(
        "--no-memcheck",
        action="store_true",
        help="leave out the last stage (the memcheck_* cases for what survives the others)",
    )
    args = parser.parse_args()
    if args.jobs < 1:
        parser.error("--jobs must be at least 1")
    for p in args.paths:
        if not os.path.exists(os.path.join(ROOT, p)) or p.split("/")[0] not in DEVICE_DIRS:
            parser.error(f"not device code: {p}")

    # Reproducible objects (the ident line's date and time), so that a mutant
    # the compiler turns into the original code is seen as such.
    os.environ["SOURCE_DATE_EPOCH"] = "1700000000"
    tree = snapshot(tree_files())
    fingerprint = tree_fingerprint(tree)
    mutants = generate(args.paths, tree)
    if args.match:
        mutants = [m for m in mutants if any(text in m.key for text in args.match)]
    equivalents = read_equivalents()
    if args.list:
        for m in mutants:
            mark = "  (equivalent)" if m.key in equivalents else ""
            print(f"{where(m)}{mark}")
        print(f"{len(mutants)} mutants", file=sys.stderr)
        return 0
    if not args.paths and not args.match:
        all_keys = {m.key for m in mutants}
        for key in equivalents:
            if key not in all_keys:
                print(f"warning: {EQUIVALENTS}: no such mutant any more: {key}", file=sys.stderr)

    os.makedirs(WORK, exist_ok=True)
    # One run at a time: the workers' copies are shared between runs.
    run_lock = open(os.path.join(WORK, "lock"), "w")
    try:
        fcntl.flock(run_lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        raise Infrastructure(f"another run holds {WORK}/lock")
    stages = ["host", "asan"] if args.no_memcheck else ["host", "asan", "memcheck"]
    # Results are reused only for the same tree and the same stages.
    fingerprint += "-" + "+".join(stages) + (f"-{args.suite}" if args.suite else "")
    done = {}
    if args.resume and os.path.exists(RESULTS):
        with open(RESULTS) as f:
            for line in f:
                r = json.loads(line)
                if r.get("tree") == fingerprint:
                    done[r["key"]] = r  # the latest result of a mutant counts
    originals = {f: tree[f][0].decode() for f in {m.file for m in mutants}}
    todo = [m for m in mutants if m.key not in done]
    print(
        f"{len(mutants)} mutants of {len({m.file for m in mutants})} files, {len(todo)} to run "
        f"with {args.jobs} workers (tree {fingerprint})",
        flush=True,
    )

    # Sorted by file, so that each worker rebuilds little between mutants.
    work = queue.Queue()
    for m in todo:
        work.put(m)
    results = dict(done)
    lock = threading.Lock()
    order = Order()
    for r in done.values():
        if r["status"] == "killed":
            order.record(r["file"], r["by"].split(" ")[0].rstrip(","))
    errors = []
    started = time.monotonic()
    out_file = open(RESULTS, "a")

    def run_worker(index):
        worker = Worker(index, 1, stages, args.suite)
        try:
            os.makedirs(worker.dir, exist_ok=True)
            sync_copy(tree, worker.dir)
            worker.prepare("host")
            while not errors:
                try:
                    m = work.get_nowait()
                except queue.Empty:
                    break
                t0 = time.monotonic()
                r = worker.try_mutant(m, originals[m.file], order)
                seconds = round(time.monotonic() - t0, 1)
                r.update(file=m.file, line=m.line, tree=fingerprint, seconds=seconds)
                if r["status"] == "killed":
                    order.record(m.file, r["by"].split(" ")[0].rstrip(","))
                with lock:
                    results[m.key] = r
                    out_file.write(json.dumps(r) + "\n")
                    out_file.flush()
                    status = r["status"]
                    if status == "survived":
                        status = "equivalent" if m.key in equivalents else "SURVIVED"
                    by = f" by {r['by']}" if "by" in r else ""
                    print(
                        f"[{len(results):4}/{len(mutants)}] {status:10} {m.file}:{m.line}: "
                        f"{m.label}{by}",
                        flush=True,
                    )
            worker.restore()
        except Infrastructure as e:
            errors.append(str(e))
        except Exception as e:  # a bug here must not pass for a result
            errors.append(f"worker {index}: {e!r}")
            raise

    # Ctrl-C, or a TERM, lets every worker finish its mutant and put its
    # file back; the results so far stay for --resume.
    def interrupt(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGINT, interrupt)
    signal.signal(signal.SIGTERM, interrupt)
    threads = [threading.Thread(target=run_worker, args=(i,)) for i in range(args.jobs)]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    except KeyboardInterrupt:
        errors.append("interrupted")
        print("interrupted: waiting for the workers' current mutants", file=sys.stderr)
        # Caught and dropped rather than ignored: an ignored signal would be
        # inherited by the suites still to run, and a suite that signals its
        # own children would then fail without a mutant.
        signal.signal(signal.SIGINT, lambda signum, frame: None)
        signal.signal(signal.SIGTERM, lambda signum, frame: None)
        for t in threads:
            t.join()
    out_file.close()
    if errors:
        for e in errors:
            print(f"mutate.py: {e}", file=sys.stderr)
        print(
            f"{len(results)} of {len(mutants)} mutants done; finish with: "
            f"tests/mutation/mutate.py --resume --jobs {args.jobs}"
            + (" --no-memcheck" if args.no_memcheck else "")
            + "".join(f" --match '{text}'" for text in args.match or [])
            + (f" --suite '{args.suite}'" if args.suite else "")
            + "".join(f" {p}" for p in args.paths),
            file=sys.stderr,
        )
        return 2

    survivors = []
    counts = {
        "uncompiled": 0, "same code": 0, "killed": 0, "asan": 0, "memcheck": 0, "equivalent": 0,
        "survived": 0,
    }  # fmt: skip
    killed_equivalents = []
    for m in mutants:
        r = results[m.key]
        if r["status"] in ("uncompiled", "same code"):
            counts[r["status"]] += 1
            if m.key in equivalents:
                print(f"warning: listed as equivalent, but {r['status']}: {where(m)}",
                      file=sys.stderr)
        elif r["status"] == "killed":
            counts["killed"] += 1
            if r.get("stage", "host") != "host":
                counts[r["stage"]] += 1
            if m.key in equivalents:
                killed_equivalents.append((m, r))
        elif m.key in equivalents:
            counts["equivalent"] += 1
        else:
            counts["survived"] += 1
            survivors.append((m, r))
    for m, r in killed_equivalents:
        print(f"warning: listed as equivalent but killed by {r['by']}: {where(m)}", file=sys.stderr)
    minutes = (time.monotonic() - started) / 60
    compiled = len(mutants) - counts["uncompiled"]
    print(
        f"\n{len(mutants)} generated, {compiled} compiled ({counts['same code']} of them to the "
        f"same object code as the original), {counts['killed']} killed ({counts['asan']} by the "
        f"asan suites only, {counts['memcheck']} by memcheck only), {counts['equivalent']} "
        f"equivalent, {counts['survived']} "
        f"survived ({minutes:.1f} min)"
    )
    for m, r in survivors:
        note = f" ({r['note']})" if "note" in r else ""
        print(f"SURVIVOR {where(m)}{note}")
    return 1 if survivors else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Infrastructure as e:
        print(f"mutate.py: {e}", file=sys.stderr)
        sys.exit(2)
