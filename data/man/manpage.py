#!/usr/bin/env python3
"""Fills a roff page template and writes it gzip-compressed, reproducibly.

The markers @SYNOPSIS@, @DESCRIPTION@, @OPTIONS@ and @EXAMPLES@ (each alone on a line) are
replaced with text built from the --help output of --program, so the page follows the program's
help; @VERSION@ and @DATE@ come from the arguments and from the newest entry of the changelog.
"""
import argparse
import email.utils
import gzip
import re
import subprocess
import sys

# Options a help text lists without a description of their own.
WELL_KNOWN = {
    "--help": "print the usage and a summary of the options, then exit",
    "--version": "print the program's name and version, then exit",
}

OPTION = re.compile(r"(?<![\w\\-])(--?[A-Za-z0-9][\w-]*|--|-)(?![\w])")
OPTION_LINE = re.compile(r"^( {1,8})(-\S.*?)(?: {2,}(\S.*))?$")


def escape(text):
    """Makes plain text safe for roff; option names get real minus signs."""
    text = text.replace("\\", "\\e")
    return OPTION.sub(lambda m: m.group(1).replace("-", "\\-"), text)


def line_start(text):
    return "\\&" + text if text[:1] in (".", "'") else text


TOKEN = re.compile(OPTION.pattern + r"|\b([A-Z][A-Z0-9_]+(?:\.\.\.)?)")


def form(text):
    """Options in bold and metavariables in italics, as a synopsis shows them."""

    def mark(m):
        if m.group(1):
            return "\\fB" + m.group(1).replace("-", "\\-") + "\\fR"
        return "\\fI" + m.group(2) + "\\fR"

    return TOKEN.sub(mark, text.replace("\\", "\\e"))


def paragraphs(lines):
    out, current = [], []
    for line in lines:
        if line.strip():
            current.append(line.strip())
        elif current:
            out.append(" ".join(current))
            current = []
    if current:
        out.append(" ".join(current))
    return out


def parse_help(text, program):
    lines = text.splitlines()
    usage, i = [], 0
    while i < len(lines) and not lines[i].strip():
        i += 1
    if i == len(lines) or not lines[i].lower().startswith("usage:"):
        sys.exit(f"manpage.py: the help of {program} does not start with a usage line")
    first = lines[i][len("usage:"):].strip()
    usage.append(first)
    i += 1
    while i < len(lines) and lines[i].strip():
        stripped = lines[i].strip()
        if stripped.startswith(program + " ") or stripped == program:
            usage.append(stripped)
        else:
            usage[-1] += " " + stripped
        i += 1

    intro, options, outro = [], [], []
    in_block = False
    for line in lines[i:]:
        m = OPTION_LINE.match(line)
        if m:
            options.append([m.group(2).strip(), m.group(3) or ""])
            in_block = True
        elif not line.strip():
            in_block = False
            (outro if options else intro).append(line)
        elif in_block and line.startswith(" "):
            options[-1][1] = (options[-1][1] + " " + line.strip()).strip()
        else:
            (outro if options else intro).append(line)
    if not options:
        sys.exit(f"manpage.py: no options found in the help of {program}")
    return usage, paragraphs(intro), options, paragraphs(outro)


EXAMPLES = "Examples:"


def split_examples(text):
    """The help without its closing examples, and the examples: each a line that says what it
    does, then the command lines under it, indented by four blanks."""
    lines = text.splitlines()
    if EXAMPLES not in lines:
        return text, []
    at = lines.index(EXAMPLES)
    examples = []
    for line in lines[at + 1:]:
        if not line.strip():
            continue
        if line.startswith("    "):
            if not examples:
                sys.exit("manpage.py: an example command without a line that says what it does")
            examples[-1][1].append(line[4:])
        else:
            examples.append([line.strip(), []])
    if any(not commands for _, commands in examples):
        sys.exit("manpage.py: an example without a command")
    return "\n".join(lines[:at]) + "\n", examples


def command(text):
    """A command line as roff shows it in an example: real minus signs, typewriter quotes."""
    return text.replace("\\", "\\e").replace("-", "\\-").replace("'", "\\(aq")


def examples_section(examples):
    out = []
    for n, (text, commands) in enumerate(examples):
        if n:
            out.append(".PP")
        out += [line_start(escape(text)), ".PP", ".RS", ".EX"]
        out += [command(c) for c in commands]
        out += [".EE", ".RE"]
    return out


def synopsis(usage, program):
    out = []
    for n, text in enumerate(usage):
        if n:
            out.append(".br")
        rest = text[len(program):].strip() if text.startswith(program) else text
        out.append(".B " + program.replace("-", "\\-"))
        if rest:
            out.append(line_start(form(rest)))
    return out


def description(intro, outro):
    out = []
    for n, para in enumerate(intro + outro):
        if n:
            out.append(".PP")
        out.append(line_start(escape(para)))
    return out


def options_section(options):
    out = []
    for forms, text in options:
        if not text:
            names = re.findall(r"--?[\w-]+", forms)
            known = [WELL_KNOWN[n] for n in names if n in WELL_KNOWN]
            if len(known) != len(names):
                sys.exit(f"manpage.py: option {forms} has no description")
            text = "; ".join(f"{n}: {k}" for n, k in zip(names, known)) if len(names) > 1 \
                else known[0]
        out += [".TP", line_start(form(forms)), line_start(escape(text))]
    return out


def changelog_date(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith(" -- "):
                stamp = line.split(">", 1)[1].strip()
                return email.utils.parsedate_to_datetime(stamp).strftime("%Y-%m-%d")
    sys.exit(f"manpage.py: no dated entry in {path}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--template", required=True)
    ap.add_argument("--output", required=True)
    ap.add_argument("--version", required=True)
    ap.add_argument("--changelog", required=True)
    ap.add_argument("--program", help="the program whose --help fills the markers")
    ap.add_argument("--name", help="the program's name as its help spells it")
    args = ap.parse_args()

    sections = {}
    if args.program:
        help_text = subprocess.run([args.program, "--help"], check=True, capture_output=True,
                                   text=True).stdout
        help_text, examples = split_examples(help_text)
        usage, intro, options, outro = parse_help(help_text, args.name)
        sections = {
            "@SYNOPSIS@": synopsis(usage, args.name),
            "@DESCRIPTION@": description(intro, outro),
            "@OPTIONS@": options_section(options),
            "@EXAMPLES@": examples_section(examples),
        }

    with open(args.template, encoding="utf-8") as f:
        template = f.read()
    out = []
    for line in template.splitlines():
        if line.strip() in sections:
            out += sections[line.strip()]
        elif line.strip().startswith("@") and line.strip().endswith("@") and \
                line.strip() not in ("@VERSION@", "@DATE@"):
            sys.exit(f"manpage.py: {args.template}: nothing fills {line.strip()}")
        else:
            out.append(line.replace("@VERSION@", args.version)
                       .replace("@DATE@", changelog_date(args.changelog)))
    page = ("\n".join(out) + "\n").encode("utf-8")
    # No name and no time stamp in the gzip header, so two builds give the same bytes.
    with open(args.output, "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", fileobj=raw, compresslevel=9, mtime=0) as z:
            z.write(page)


if __name__ == "__main__":
    main()
