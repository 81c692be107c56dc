"""Reading a program's --help into the parts of its manual page.
Usage: python3 manpage_parse_test.py DIRECTORY_OF_manpage.py
"""
import sys
import unittest

sys.path.insert(0, sys.argv.pop(1))
import manpage  # noqa: E402

HELP = """usage: tool [-c|--code-page TEXT] [--files-from FILE|-]
            [--folder DIR] [--] [PATH...]
       tool --help | --version

Converts files.
Second line of the same paragraph.

  -c, --code-page TEXT   code page number (default 949;
                         0 = the locale's character set)
  -0, --null             with --files-from, paths end with NUL
      --folder DIR       convert a folder

      --list             grouped after a blank line
      --help, --version

Each file is logged.
"""


class ParseHelpTest(unittest.TestCase):
    def test_parts(self):
        usage, intro, options, outro = manpage.parse_help(HELP, "tool")
        self.assertEqual(usage, [
            "tool [-c|--code-page TEXT] [--files-from FILE|-] [--folder DIR] [--] [PATH...]",
            "tool --help | --version"])
        self.assertEqual(intro, ["Converts files. Second line of the same paragraph."])
        self.assertEqual(options, [
            ["-c, --code-page TEXT",
             "code page number (default 949; 0 = the locale's character set)"],
            ["-0, --null", "with --files-from, paths end with NUL"],
            ["--folder DIR", "convert a folder"],
            ["--list", "grouped after a blank line"],
            ["--help, --version", ""]])
        self.assertEqual(outro, ["Each file is logged."])

    def test_roff(self):
        usage, _, options, _ = manpage.parse_help(HELP, "tool")
        cases = [
            (manpage.synopsis(usage, "tool")[1],
             r"[\fB\-c\fR|\fB\-\-code\-page\fR \fITEXT\fR] [\fB\-\-files\-from\fR \fIFILE\fR|"
             r"\fB\-\fR] [\fB\-\-folder\fR \fIDIR\fR] [\fB\-\-\fR] [\fIPATH...\fR]"),
            (manpage.options_section(options)[1], r"\fB\-c\fR, \fB\-\-code\-page\fR \fITEXT\fR"),
            (manpage.options_section(options)[5], r"with \-\-files\-from, paths end with NUL"),
            (manpage.escape("byte-order mark, PATH-NAME, '-' and a\\b"),
             r"byte-order mark, PATH-NAME, '\-' and a\eb"),
            (manpage.line_start(".Unicode is appended"), r"\&.Unicode is appended"),
        ]
        for got, want in cases:
            with self.subTest(want=want):
                self.assertEqual(got, want)

    def test_well_known_options_get_a_description(self):
        _, _, options, _ = manpage.parse_help(HELP, "tool")
        last = manpage.options_section(options)[-1]
        self.assertIn(r"\-\-help: print the usage", last)
        self.assertIn(r"\-\-version: print the program's name and version", last)

    def test_faults(self):
        cases = [
            ("no usage line", "Converts files.\n\n  -x   an option\n"),
            ("no options", "usage: tool PATH\n\nConverts files.\n"),
        ]
        for name, text in cases:
            with self.subTest(name), self.assertRaises(SystemExit):
                manpage.parse_help(text, "tool")
        _, _, options, _ = manpage.parse_help("usage: tool\n\n  --quiet\n", "tool")
        with self.assertRaises(SystemExit):
            manpage.options_section(options)


    def test_examples(self):
        text = HELP + "\nExamples:\n  Convert a file:\n    tool -c 949 'a b.pas'\n" \
            "  Convert two:\n    tool a \\\n      b\n"
        rest, examples = manpage.split_examples(text)
        self.assertEqual(rest, HELP + "\n")
        self.assertEqual(examples, [["Convert a file:", ["tool -c 949 'a b.pas'"]],
                                    ["Convert two:", ["tool a \\", "  b"]]])
        self.assertEqual(manpage.examples_section(examples), [
            "Convert a file:", ".PP", ".RS", ".EX", r"tool \-c 949 \(aqa b.pas\(aq", ".EE", ".RE",
            ".PP", "Convert two:", ".PP", ".RS", ".EX", r"tool a \e", "  b", ".EE", ".RE"])
        self.assertEqual(manpage.split_examples(HELP), (HELP, []))
        for text in ("Examples:\n    tool a\n", "Examples:\n  Convert a file:\n"):
            with self.subTest(text), self.assertRaises(SystemExit):
                manpage.split_examples(HELP + text)


if __name__ == "__main__":
    unittest.main()
