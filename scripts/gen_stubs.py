#!/usr/bin/env python3
"""Writes the type stubs of kiv_runtime (kiv_runtime.pyi) from the module's entry tables.

Every row of the module's function table (kiv-ffi-python/src/module_functions.cpp) and of
KivRuntime's method table (runtime_methods.cpp) becomes one stub. Its parameters are its
body's parameter list (the lambda written in the row, or the shared body the row names, declared
in src/*.hpp), which is also where the module's text signatures come from, so names, order,
defaults and keyword-only markers match the module; the argument kinds give the types. The
return type follows from what the body returns:
a bridge's result type (kiv-ffi-common's headers), a daemon row's result conversion
(kiv-daemon-client's methods.hpp), None, or, for the few bodies that build their value
themselves, the table RETURNS below. A row whose body, argument kind or return cannot be
read stops the build with its name, so no entry goes without a stub.

  gen_stubs.py <source root> <output .pyi>
"""
from __future__ import annotations

import re
import sys
from pathlib import Path

# Bodies whose value is built in the body itself rather than returned from a bridge or a row:
# entry name -> Python type. Names a rule already covers must not be listed.
RETURNS = {
    "execute": "str",
    "permission_domains": "str",
    "ingest_skill": "int",
    "tokenize": "str",
    "prepare_speech_runtime": "str",
    "pull_model": "str",
    "list_voice_providers": "str",
    "run_workflow": "str",
    "workflow_chain": "str",
}

# Argument kinds (binding.hpp) -> (Python type, default shown when the kind has one).
KINDS = {
    "Text": ("str", None),
    "OptionalText": ("str | None", "None"),
    "Texts": ("Sequence[str]", None),
    "OptionalTexts": ("Sequence[str] | None", "None"),
    "U32": ("int", None),
    "U32s": ("Sequence[int]", None),
    "OptionalU32": ("int | None", "None"),
    "U64": ("int", None),
    "OptionalU64": ("int | None", "None"),
    "U64Or": ("int", "integer"),
    "F64": ("float", None),
    "OptionalF64": ("float | None", "None"),
    "Bool": ("bool", None),
    "BoolOr": ("bool", "bool"),
    "OptionalBool": ("bool | None", "None"),
    "Bytes": ("bytes", None),
    "Path": ("str", None),
    "OptionalPath": ("str | None", "None"),
    "Object": ("Any", None),
    "OptionalObject": ("Any | None", "None"),
}

# C++ value types of bridge results and daemon-row conversions -> Python type (as frame.hpp's
# Output converts them).
CPP_TYPES = {
    "std::string": "str",
    "std::optional<std::string>": "str | None",
    "bool": "bool",
    "std::uint32_t": "int",
    "std::uint64_t": "int",
    "std::int64_t": "int",
    "std::vector<std::string>": "list[str]",
    "void": "None",
}


class StubError(Exception):
    pass


def skip_literal(text: str, i: int) -> int:
    """The index just past the string or character literal that starts at `i`, else `i`."""
    c = text[i]
    if c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
        open_paren = text.index("(", i)
        delimiter = ")" + text[i + 2:open_paren] + '"'
        return text.index(delimiter, open_paren) + len(delimiter)
    if c in "\"'":
        j = i + 1
        while text[j] != c:
            j += 2 if text[j] == "\\" else 1
        return j + 1
    return i


def balanced(text: str, start: int, open_: str, close: str) -> int:
    """The index just past the bracket that closes the one at `start`."""
    depth = 0
    i = start
    while i < len(text):
        c = text[i]
        if c in "R\"'" and (c != "'" or not text[i - 1].isalnum()):
            j = skip_literal(text, i)
            if j != i:
                i = j
                continue
        if c == open_:
            depth += 1
        elif c == close:
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    raise StubError(f"unbalanced {open_}{close} at offset {start}")


def split_top(text: str) -> list[str]:
    """Splits at the commas outside <>, (), {} and string literals."""
    parts, depth, cur, in_string, i = [], 0, [], False, 0
    while i < len(text):
        c = text[i]
        if in_string:
            cur.append(c)
            if c == "\\":
                cur.append(text[i + 1])
                i += 1
            elif c == '"':
                in_string = False
        elif c == '"':
            in_string = True
            cur.append(c)
        elif c in "<({":
            depth += 1
            cur.append(c)
        elif c in ">)}":
            depth -= 1
            cur.append(c)
        elif c == "," and depth == 0:
            parts.append("".join(cur).strip())
            cur = []
        else:
            cur.append(c)
        i += 1
    tail = "".join(cur).strip()
    if tail:
        parts.append(tail)
    return parts


def strip_comments(text: str) -> str:
    """The text without // and /* */ comments (literals kept whole)."""
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if text.startswith("//", i):
            i = text.find("\n", i)
            if i < 0:
                break
            continue
        if text.startswith("/*", i):
            i = text.index("*/", i) + 2
            continue
        if c in "R\"'" and (c != "'" or not text[i - 1].isalnum()):
            j = skip_literal(text, i)
            if j != i:
                out.append(text[i:j])
                i = j
                continue
        out.append(c)
        i += 1
    return "".join(out)


class Lambda:
    """A body written in its row: its parameter list and its block."""

    def __init__(self, params: str, block: str):
        self.params = params
        self.block = block


class Sources:
    def __init__(self, root: Path):
        self.ffi = root / "components/kiv-ffi-python/src"
        headers = sorted(self.ffi.glob("*.hpp"))
        bodies = sorted(self.ffi.glob("*.cpp"))
        self.declarations: dict[str, str] = {}  # body name -> parameter list text
        for path in headers + bodies:
            text = strip_comments(path.read_text())
            for m in re.finditer(r"^(?:inline )?Output (\w+)\(", text, re.M):
                end = balanced(text, m.end() - 1, "(", ")")
                self.declarations.setdefault(m.group(1), text[m.end():end - 1])
        self.definitions: dict[str, str] = {}  # body name -> its block
        for path in bodies + headers:
            text = strip_comments(path.read_text())
            for m in re.finditer(r"^Output (\w+)\(", text, re.M):
                end = balanced(text, m.end() - 1, "(", ")")
                rest = text[end:].lstrip()
                if not rest.startswith("{"):
                    continue
                block_start = text.index("{", end)
                self.definitions[m.group(1)] = text[block_start:balanced(text, block_start, "{", "}")]
        # Helpers of the bodies that return a plain C++ value: name -> its type.
        self.helpers: dict[str, str] = {}
        for path in headers + bodies:
            text = strip_comments(path.read_text())
            for m in re.finditer(r"^(?:static |inline )?(std::string|bool|std::u?int64_t|std::vector<std::string>) (\w+)\(",
                                 text, re.M):
                self.helpers.setdefault(m.group(2), m.group(1))
        self.rows: dict[str, str] = {}  # daemon row -> its result conversion
        methods = strip_comments((root / "components/kiv-daemon-client/include/kiv/daemon_client/methods.hpp").read_text())
        for m in re.finditer(r"\b(Proxy|PassThroughProxy)<", methods):
            end = balanced(methods, m.end() - 1, "<", ">")
            name = re.match(r"\s*(\w+)\{\}", methods[end:])
            if not name:
                continue
            if m.group(1) == "PassThroughProxy":  # Proxy<Method, PassThrough, Passed>
                self.rows[name.group(1)] = "Passed"
                continue
            args = split_top(methods[m.end():end - 1])
            self.rows[name.group(1)] = re.match(r"\w+", args[-1]).group(0)
        # Each result conversion names its C++ value type (`using Value = T;`).
        proxy = strip_comments((root / "components/kiv-daemon-client/include/kiv/daemon_client/proxy.hpp").read_text())
        self.conversions = {m.group(1): " ".join(m.group(2).split())
                            for m in re.finditer(r"struct (\w+) \{\s*using Value = ([^;]+);", proxy)}
        self.bridges: dict[str, str] = {}  # bridge function -> its result type
        for path in sorted((root / "components/kiv-ffi-common/include/kiv/ffi_common").glob("*.hpp")):
            text = strip_comments(path.read_text())
            for m in re.finditer(r"^((?:BridgeResult|Result<[^;{(]*?>|std::string|bool)) +(\w+)\(", text, re.M):
                self.bridges[m.group(2)] = m.group(1)
        # Helpers of the bodies that stand between a body and its bridge (a bridge run without the
        # interpreter lock, say) answer what the bridge answers.
        for path in sorted((root / "components/kiv-ffi-python/src").glob("*.cpp")):
            text = strip_comments(path.read_text())
            for m in re.finditer(r"^(?:ffi_common::)?(BridgeResult) +(\w+)\(", text, re.M):
                self.bridges.setdefault(m.group(2), m.group(1))

    def table(self, file: str) -> list[tuple[str, "str | Lambda"]]:
        """(entry name, body) of each row of a table, in order: the expression of the shared body
        a row names (`entry<&body>("name", doc)`), or the lambda written in the row
        (`entry("name", doc, [](params) -> Output {...})`)."""
        text = strip_comments((self.ffi / file).read_text())
        rows: list[tuple[str, str | Lambda]] = []
        row_end = 0
        for m in re.finditer(r"\bentry(<&|\()", text):
            if m.start() < row_end:
                continue  # inside the body of the row before
            if m.group(1) == "<&":
                end = balanced(text, m.start() + len("entry"), "<", ">")
                body = text[m.end():end - 1].removeprefix("body::")
                name = re.match(r'\s*\(\s*"(\w+)"', text[end:])
                if not name:
                    raise StubError(f"{file}: a row of body {body} has no name")
                rows.append((name.group(1), body))
                continue
            end = row_end = balanced(text, m.end() - 1, "(", ")")
            name = re.match(r'\s*"(\w+)"\s*,', text[m.end():end])
            if not name:
                raise StubError(f"{file}: a row at offset {m.start()} has no name")
            # The docstring: string literals up to the comma before the body.
            i = m.end() + name.end()
            while True:
                while text[i].isspace():
                    i += 1
                j = skip_literal(text, i)
                if j == i:
                    break
                i = j
            lam = re.compile(r",\s*\[\]\s*\(").match(text, i)
            if not lam:
                raise StubError(f"{name.group(1)}: its row has no body written as `[](...) -> Output {{...}}`")
            close = balanced(text, lam.end() - 1, "(", ")")
            block = re.compile(r"\s*->\s*Output\s*\{").match(text, close)
            if not block:
                raise StubError(f"{name.group(1)}: its body does not declare `-> Output`")
            start = block.end() - 1
            rows.append((name.group(1), Lambda(text[lam.end():close - 1], text[start:balanced(text, start, "{", "}")])))
        if not rows:
            raise StubError(f"{file}: no entry rows found")
        return rows


def parameters(src: Sources, entry: str, body: str | Lambda) -> tuple[bool, list[str]]:
    """Whether the body is a method, and its parameters as stub text."""
    if isinstance(body, Lambda):
        declared = body.params
    else:
        base = body.split("<", 1)[0]
        if base not in src.declarations:
            raise StubError(f"{entry}: no declaration of body {base} in kiv-ffi-python/src")
        declared = src.declarations[base]
    params = split_top(" ".join(declared.split()))
    method = False
    out: list[str] = []
    star = False
    for i, p in enumerate(params):
        keyword_only = False
        if p.startswith("KeywordOnly<"):
            keyword_only = True
            p = p[len("KeywordOnly<"):]
        m = re.match(r'(\w+)(?:<\s*"(\w+)"\s*(?:,\s*([^>]+?))?\s*>)?', p)
        if not m:
            raise StubError(f"{entry}: cannot read parameter {p!r}")
        kind, name, extra = m.group(1), m.group(2), m.group(3)
        if kind == "Self":
            if i != 0:
                raise StubError(f"{entry}: Self is not the first parameter")
            method = True
            out.append("self")
            continue
        if kind not in KINDS or name is None:
            raise StubError(f"{entry}: unknown argument kind {kind!r} in {p!r} (add it to KINDS in scripts/gen_stubs.py)")
        py_type, default = KINDS[kind]
        if default == "integer":
            default = str(int(extra.rstrip("uUlL")))
        elif default == "bool":
            default = {"true": "True", "false": "False"}[extra.strip()]
        if keyword_only and not star:
            out.append("*")
            star = True
        out.append(f"{name}: {py_type}" + (f" = {default}" if default else ""))
    return method, out


def union(types: set[str]) -> str:
    parts: list[str] = []
    for t in sorted(types, key=lambda t: (t == "None", t)):
        for piece in t.split(" | "):
            if piece not in parts:
                parts.append(piece)
    if "None" in parts:
        parts.remove("None")
        parts.append("None")
    return " | ".join(parts)


def row_type(src: Sources, entry: str, row: str) -> str:
    if row not in src.rows:
        raise StubError(f"{entry}: no daemon row {row} in kiv-daemon-client's methods.hpp")
    conversion = src.rows[row]
    value = src.conversions.get(conversion)
    if value not in CPP_TYPES:
        raise StubError(f"{entry}: result conversion {conversion} has a value type ({value}) with no Python type "
                        "(add it to CPP_TYPES in scripts/gen_stubs.py)")
    return CPP_TYPES[value]


LAMBDA = re.compile(r"\[[^\]]*\]\s*(?:\([^)]*\))?\s*(?:mutable\s*)?(?:->\s*[\w:<>]+\s*)?\{")


def without_lambdas(block: str) -> str:
    """The block with the bodies of the lambdas in it left out (their returns are theirs)."""
    out, i = [], 0
    for m in LAMBDA.finditer(block):
        if m.start() < i:
            continue
        out.append(block[i:m.end() - 1])
        i = balanced(block, m.end() - 1, "{", "}")
    out.append(block[i:])
    return "".join(out)


def returns_of(block: str) -> list[str]:
    """The returned expressions on one line each, with no space after an opening bracket."""
    return [re.sub(r"([(\[{]) ", r"\1", " ".join(e.split())) for e in re.findall(r"\breturn\b\s*([^;]*);", block)]


def expression_type(src: Sources, entry: str, expr: str, seen: frozenset[str]) -> str:
    """The Python type of a returned expression, "?" when it cannot be told."""
    if expr in ("None{}", "None()"):
        return "None"
    if m := re.match(r"unwrap\((?:ffi_common::)?(\w+)\(", expr):
        result = src.bridges.get(m.group(1), m.group(1))
        value = "std::string" if result == "BridgeResult" else result
        if value.startswith("Result<"):
            value = value[len("Result<"):-1]
        if value not in CPP_TYPES:
            raise StubError(f"{entry}: the result type of bridge {m.group(1)} ({result}) has no Python type "
                            "(add it to CPP_TYPES in scripts/gen_stubs.py)")
        return CPP_TYPES[value]
    if expr.startswith("run_on_calling_thread("):
        # calling_thread_run.hpp: the run's bridge result, unwrapped into its text.
        return "str"
    if m := re.match(r"daemon::(?:run|call_row)<proxy::(\w+)>", expr):
        return row_type(src, entry, m.group(1))
    if expr.startswith("daemon::or_else("):
        # or_else(lambda, fallback): what the lambda returns, or the fallback.
        args = split_top(expr[len("daemon::or_else("):expr.rindex(")")])
        lam = LAMBDA.match(args[0]) if args else None
        if not lam or len(args) != 2:
            return "?"
        types = {expression_type(src, entry, e, seen) for e in returns_of(args[0][lam.end():])}
        types.add(expression_type(src, entry, args[1], seen))
        return "?" if "?" in types else union(types)
    if (m := re.match(r"ffi_common::(\w+)\(", expr)) and src.bridges.get(m.group(1)) in CPP_TYPES:
        return CPP_TYPES[src.bridges[m.group(1)]]
    if expr.startswith(("daemon::call_json(", "std::string(", "kiv::json::to_string(", "json::to_string(", '"')):
        return "str"
    if re.match(r"std::vector<std::string>[{(]", expr):
        return "list[str]"
    if re.match(r"std::u?int(32|64)_t[{(]", expr):
        return "int"
    if m := re.match(r"(\w+)\(", expr):
        helper = m.group(1)
        if helper in src.helpers:
            return CPP_TYPES[src.helpers[helper]]
        if helper in src.definitions and helper not in seen:
            return body_type(src, entry, helper, seen | {helper})
    return "?"


def body_type(src: Sources, entry: str, body: str, seen: frozenset[str]) -> str:
    if body not in src.definitions:
        raise StubError(f"{entry}: no definition of body {body} in kiv-ffi-python/src")
    return block_type(src, entry, body, src.definitions[body], seen)


def block_type(src: Sources, entry: str, body: str, raw: str, seen: frozenset[str]) -> str:
    block = without_lambdas(raw)
    statements = returns_of(block)
    if not statements and re.search(r"\bthrow\b", block):
        return "NoReturn"  # refuses always
    types: set[str] = set()
    # or_else's lambda is its own; read the calls whole from the body as written.
    for m in re.finditer(r"\breturn\s+daemon::or_else\(", raw):
        end = balanced(raw, m.end() - 1, "(", ")")
        statements.append(" ".join(raw[m.end() - len("daemon::or_else("):end].split()))
    for expr in statements:
        if expr.startswith("daemon::or_else(") and "{" not in expr:
            continue  # the same call with its lambda left out
        t = expression_type(src, entry, expr, seen)
        if t == "?":
            raise StubError(f"{entry}: cannot tell the type of `return {expr[:70]}` "
                            "(add the entry to RETURNS in scripts/gen_stubs.py)")
        types.add(t)
    if not types:
        raise StubError(f"{entry}: body {body} returns nothing readable (add it to RETURNS in scripts/gen_stubs.py)")
    return union(types)


def return_type(src: Sources, entry: str, body: str | Lambda) -> str:
    if isinstance(body, Lambda):
        if entry in RETURNS:
            return RETURNS[entry]
        return block_type(src, entry, entry, body.block, frozenset())
    template = re.match(r"(\w+)<proxy::(\w+)>$", body)
    if template:
        return row_type(src, entry, template.group(2))
    if entry in RETURNS:
        return RETURNS[entry]
    return body_type(src, entry, body, frozenset({body}))


def signature_line(name: str, params: list[str], returns: str, indent: str = "") -> str:
    return f"{indent}def {name}({', '.join(params)}) -> {returns}: ..."


def generate(root: Path) -> str:
    src = Sources(root)
    lines = [
        "# Type stubs of kiv_runtime, generated from its entry tables by scripts/gen_stubs.py.",
        "# Texts passed in and returned are JSON unless a name says otherwise; the records they",
        "# hold are described with each entry (its docstring) and in the guide.",
        "from collections.abc import Sequence",
        "from typing import Any, NoReturn, final",
        "",
    ]
    functions = src.table("module_functions.cpp")
    methods = src.table("runtime_methods.cpp")
    names = ["KivRuntime"] + [n for n, _ in functions]
    lines.append("__all__ = [")
    lines += [f'    "{n}",' for n in names]
    lines += ["]", ""]
    unused = set(RETURNS)
    lines += ["@final", "class KivRuntime:"]
    for name, body in methods:
        method, params = parameters(src, name, body)
        if not method:
            raise StubError(f"KivRuntime.{name}: its body takes no Self")
        unused.discard(name)
        lines.append(signature_line(name, params, return_type(src, name, body), "    "))
    lines.append("")
    for name, body in functions:
        method, params = parameters(src, name, body)
        if method:
            raise StubError(f"{name}: a module function whose body takes Self")
        unused.discard(name)
        lines.append(signature_line(name, params, return_type(src, name, body)))
    if unused:
        raise StubError(f"RETURNS names entries that no table has: {', '.join(sorted(unused))}")
    return "\n".join(lines) + "\n"


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    root, out = Path(sys.argv[1]), Path(sys.argv[2])
    try:
        text = generate(root)
    except StubError as e:
        print(f"gen_stubs: {e}", file=sys.stderr)
        return 1
    out.parent.mkdir(parents=True, exist_ok=True)
    tmp = out.with_name(out.name + ".tmp")
    tmp.write_text(text)
    tmp.replace(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
