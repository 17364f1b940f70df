#!/usr/bin/env python3
"""Writes the Debian changelog of a package from CHANGELOG.md.

  debian_changelog.py CHANGELOG.md SOURCE "NAME <EMAIL>" OUTPUT

Each "## VERSION (YYYY-MM-DD)" heading of CHANGELOG.md becomes an entry of that version and day;
each "- " item (with its indented continuation lines) becomes a "  * " line, wrapped to 80
columns; `code` marks are dropped.
"""
import datetime
import re
import sys
import textwrap


def entries(text):
    found = []
    for line in text.splitlines():
        heading = re.match(r"^## (\S+) \((\d{4}-\d{2}-\d{2})\)\s*$", line)
        if heading:
            found.append((heading.group(1), heading.group(2), []))
        elif found and line.startswith("- "):
            found[-1][2].append(line[2:].strip())
        elif found and found[-1][2] and line.startswith("  ") and line.strip():
            found[-1][2][-1] += " " + line.strip()
    return found


def main(changelog, source, maintainer, output):
    with open(changelog, encoding="utf-8") as f:
        found = entries(f.read())
    if not found:
        raise SystemExit(f"{changelog}: no '## VERSION (YYYY-MM-DD)' heading")
    out = []
    for version, day, items in found:
        if not items:
            raise SystemExit(f"{changelog}: version {version} lists nothing")
        date = datetime.datetime.strptime(day, "%Y-%m-%d")
        out.append(f"{source} ({version}) stable; urgency=medium\n\n")
        for item in items:
            lines = textwrap.wrap(item.replace("`", ""), width=80, initial_indent="  * ",
                                  subsequent_indent="    ", break_on_hyphens=False)
            out.append("\n".join(lines) + "\n")
        out.append(f"\n -- {maintainer}  {date.strftime('%a, %d %b %Y')} 00:00:00 +0000\n\n")
    with open(output, "w", encoding="utf-8") as f:
        f.write("".join(out).rstrip("\n") + "\n")


if __name__ == "__main__":
    if len(sys.argv) != 5:
        raise SystemExit(__doc__)
    main(*sys.argv[1:])
