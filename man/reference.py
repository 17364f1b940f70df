#!/usr/bin/env python3
"""The man pages are the one source of the programs' reference texts.

  reference.py readme README.md [--write]
      The README's reference tables are made from the man pages' sections. Each table sits
      between a line
          <!-- man/PAGE.scd SECTION: first column | second column [| labelled column ...] -->
      and a line <!-- end -->. Without --write, fails (exit 1) when a table differs from what
      its page makes, and shows the difference; with --write, rewrites the tables.

  reference.py options PAGE.scd [--emulator EMULATOR] -- PROGRAM
      The options and subcommands a page lists are those the program's --help lists (for a
      program with subcommands, also each subcommand's --help, and its subcommands'). Fails
      (exit 1) on any difference.

A page's entries are scdoc term lines followed by tab-indented paragraphs; a paragraph that
begins with a column's label and a colon ("Read by: ...") fills that column of the table.
"""
import difflib
import re
import subprocess
import sys
from pathlib import Path

OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][\w-]*)")
ENTRY_SECTIONS = ("OPTIONS", "FAULTS", "SUBCOMMANDS")


def read_sections(path):
    """Section name -> list of (term, [paragraph, ...]); text outside entries is left out."""
    sections = {}
    entries = None
    term = None
    paragraph = []
    for line in Path(path).read_text(encoding="utf-8").splitlines():
        if line.startswith("# "):
            entries = sections.setdefault(line[2:].strip(), [])
            term = None
            continue
        if entries is None:
            continue
        if line.startswith("\t") and term is not None:
            paragraph.append(line.strip())
        elif not line.strip():
            if term is not None and paragraph:
                term[1].append(" ".join(paragraph))
                paragraph = []
        else:
            if term is not None and paragraph:
                term[1].append(" ".join(paragraph))
            paragraph = []
            term = (line.strip(), []) if not line.startswith("```") else None
            if term is not None:
                entries.append(term)
    if term is not None and paragraph:
        term[1].append(" ".join(paragraph))
    # Lines of running text between entries read as terms without paragraphs: not entries.
    return {name: [e for e in found if e[1]] for name, found in sections.items()}


def plain(text):
    """scdoc markup taken off: bold, underline and the escapes."""
    text = re.sub(r"(?<![\w\\])\*(.+?)\*(?!\w)", r"\1", text)
    text = re.sub(r"(?<![\w\\])_(.+?)_(?!\w)", r"\1", text)
    return text.replace("\\_", "_").replace("\\*", "*")


def markdown(text):
    """Bold (literal text: options, values, paths) becomes code; underlined placeholders stay
    plain words; pipes are escaped for the table."""
    text = re.sub(r"(?<![\w\\])\*(.+?)\*(?!\w)", lambda m: "`" + plain(m.group(1)) + "`", text)
    text = re.sub(r"(?<![\w\\`])_(.+?)_(?![\w`])", r"\1", text)
    text = text.replace("\\_", "_").replace("\\*", "*")
    return text.replace("|", "\\|")


def markdown_term(term):
    """'*-c*, *--config* _CONFIG_' -> '`-c`, `--config CONFIG`'."""
    return ", ".join("`" + plain(part).strip() + "`" for part in term.split(", "))


def table(page, section, columns):
    entries = read_sections(page).get(section)
    if not entries:
        raise SystemExit(f"{page}: no entries in section {section}")
    labels = [c.lower() for c in columns[2:]]
    rows = ["| " + " | ".join(columns) + " |", "|" + "---|" * len(columns)]
    for term, paragraphs in entries:
        main, labelled = [], {label: "" for label in labels}
        for p in paragraphs:
            label, _, rest = p.partition(":")
            if label.lower() in labelled and rest:
                labelled[label.lower()] = markdown(rest.strip())
            else:
                main.append(markdown(p))
        cells = [markdown_term(term), " ".join(main)] + [labelled[label] for label in labels]
        rows.append("| " + " | ".join(cells) + " |")
    return rows


MARKER = re.compile(r"^<!-- (man/\S+\.scd) ([A-Z ]+): (.+) -->$")


def readme(path, write):
    root = Path(path).resolve().parent
    lines = Path(path).read_text(encoding="utf-8").splitlines()
    out = []
    i = 0
    while i < len(lines):
        out.append(lines[i])
        match = MARKER.match(lines[i])
        i += 1
        if not match:
            continue
        end = i
        while end < len(lines) and lines[end] != "<!-- end -->":
            end += 1
        if end == len(lines):
            raise SystemExit(f"{path}: {match.group(0)} has no <!-- end -->")
        columns = [c.strip() for c in match.group(3).split("|")]
        out += table(root / match.group(1), match.group(2).strip(), columns)
        i = end
    if out == lines:
        return 0
    if write:
        Path(path).write_text("\n".join(out) + "\n", encoding="utf-8")
        return 0
    sys.stdout.writelines(difflib.unified_diff(
        [l + "\n" for l in lines], [l + "\n" for l in out], path, "made from the man pages"))
    print(f"{path}: the reference tables differ from the man pages; "
          f"run man/reference.py readme {path} --write", file=sys.stderr)
    return 1


def help_text(command):
    done = subprocess.run(command + ["--help"], capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        raise SystemExit(f"{' '.join(command)} --help: exit status {done.returncode}")
    return done.stdout


def listed(text):
    """Options and subcommands of a --help text: the heads of its indented entry lines."""
    options, names = set(), set()
    in_subcommands = False
    for line in text.splitlines():
        if not line.startswith(" "):
            in_subcommands = line.strip().lower().startswith("subcommands")
            continue
        head = re.split(r"\s{2,}", line.strip(), maxsplit=1)[0]
        if head.startswith("-"):
            options.update(OPTION.findall(head))
        elif in_subcommands and head:
            names.add(head.split()[0])
    return options, names


def options(page, emulator, program):
    sections = read_sections(page)
    page_options, page_subcommands = set(), set()
    for name in ENTRY_SECTIONS:
        for term, _ in sections.get(name, []):
            words = plain(term)
            page_options.update(OPTION.findall(words))
            if name == "SUBCOMMANDS":
                page_subcommands.add(words.split()[0])
    command = emulator + program
    help_options, help_subcommands = listed(help_text(command))
    # A subcommand's own subcommands (dustelctl schedule add) have options of their own too.
    nested = [[sub] for sub in sorted(help_subcommands)]
    while nested:
        words = nested.pop(0)
        sub_options, sub_subcommands = listed(help_text(command + words))
        help_options |= sub_options
        nested += [words + [sub] for sub in sorted(sub_subcommands)]
    failures = []
    for what, in_page, in_help in (("options", page_options, help_options),
                                   ("subcommands", page_subcommands, help_subcommands)):
        if in_page - in_help:
            failures.append(f"{what} in {page} but not in --help: {sorted(in_page - in_help)}")
        if in_help - in_page:
            failures.append(f"{what} in --help but not in {page}: {sorted(in_help - in_page)}")
    for failure in failures:
        print(failure, file=sys.stderr)
    if not failures:
        print(f"{page}: {len(page_options)} options and {len(page_subcommands)} subcommands, "
              f"as {Path(program[0]).name} --help lists them")
    return 1 if failures else 0


def main(argv):
    if len(argv) >= 2 and argv[0] == "readme":
        return readme(argv[1], "--write" in argv[2:])
    if len(argv) >= 3 and argv[0] == "options" and "--" in argv:
        split = argv.index("--")
        emulator = []
        rest = argv[2:split]
        if rest[:1] == ["--emulator"] and len(rest) >= 2:
            emulator = rest[1].split(";")
        return options(argv[1], [e for e in emulator if e], argv[split + 1:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
