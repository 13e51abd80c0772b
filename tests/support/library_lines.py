"""The library's console lines, read from sockets/lines.h, so that the scripts compare against the
lines the library defines rather than copies of them.

    import library_lines
    library_lines.text("waitingForConnection")  # b"\\n  -- server waiting for connection"
"""

import ast
import os
import re

_HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sockets", "lines.h")
_LINE = re.compile(r'inline constexpr Line (\w+)\{((?:\s*"(?:[^"\\]|\\.)*")+)\s*,', re.S)
_LITERAL = re.compile(r'"(?:[^"\\]|\\.)*"')


def _read():
    with open(_HEADER, encoding="utf-8") as header:
        source = header.read()
    found = {}
    for match in _LINE.finditer(source):
        # The header's literals use only the escapes that Python's own literals share.
        parts = (ast.literal_eval(literal) for literal in _LITERAL.findall(match.group(2)))
        found[match.group(1)] = "".join(parts).encode()
    if not found:
        raise RuntimeError("no lines found in " + _HEADER)
    return found


_LINES = _read()


def text(name):
    """The line's text (for a line with details, what comes before the first), as bytes; a name
    the header does not define raises KeyError."""
    return _LINES[name]
