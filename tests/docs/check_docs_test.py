#!/usr/bin/env python3
"""Tests of tools/check-docs: a small tree that passes, each fault planted in
a copy of it, and the real tree.

    python3 tests/docs/check_docs_test.py [-v]
"""

import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir))
TOOL = os.path.join(ROOT, "tools", "check-docs")

# A tree the checker accepts: links to a file, a folder, a heading of another
# page (with punctuation, code and a repeated title) and of its own page;
# paths in backticks; a setting src/ reads, an option, a cache variable and a
# variable a script reads, each documented. The headings inside the fenced
# block and the link in a code span are no headings or links.
FIXTURE = {
    "README.md": """\
        # Fixture

        See [the manual](docs/manual.md), [its rules](docs/manual.md#the-hosts-rules--limits),
        [the second one](docs/manual.md#notes-1), [above](#fixture), [tools](tools/)
        and ![a picture](docs/shot.png).
        `src/read.cpp` reads `MEMORYDLL_LOG`; `bash tools/run.sh --fast` runs it.
        Build with `-DMEMORYDLL_FAST=ON` or set `MEMORYDLL_NAME` (cache);
        `MEMORYDLL_SECONDS` is the script's. Code, not a link: `[x](missing.md)`.
        """,
    "docs/manual.md": """\
        # Manual

        ## The host's rules & `limits`

        ## Notes

        ## Notes

        ```text
        # Not a heading
        [not a link](nowhere.md) `src/nothing.cpp`
        ```

        Back to [the front](../README.md#fixture); `src/*.cpp` and `src/read.cpp:3`.
        """,
    "docs/shot.png": "",
    "src/read.cpp": """\
        #include <cstdlib>
        // The log's path.
        const char* logPath() { return std::getenv("MEMORYDLL_LOG"); }
        """,
    "CMakeLists.txt": """\
        option(MEMORYDLL_FAST "Fast" OFF)
        set(MEMORYDLL_NAME "x" CACHE STRING "A name")
        """,
    "tools/run.sh": """\
        #!/bin/sh
        sleep "${MEMORYDLL_SECONDS:-1}"
        """,
}


def write_tree(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(textwrap.dedent(text))


def run_checker(root):
    proc = subprocess.run([sys.executable, TOOL, "--root", root], capture_output=True,
                          text=True)
    return proc.returncode, proc.stdout


class CheckDocs(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="check-docs-")
        write_tree(self.root, FIXTURE)

    def tearDown(self):
        shutil.rmtree(self.root)

    def change(self, rel, old, new):
        path = os.path.join(self.root, rel)
        with open(path) as f:
            text = f.read()
        self.assertIn(old, text, f"fixture changed: {old!r} not in {rel}")
        with open(path, "w") as f:
            f.write(text.replace(old, new, 1))

    def test_fixture_passes(self):
        rc, out = run_checker(self.root)
        self.assertEqual(rc, 0, out)

    def test_each_planted_fault_is_reported_alone_at_its_line(self):
        """The fixture with one fault planted, each in a fresh copy, fails with
        exactly one problem, the expected one, at its file and line."""
        # (file, what is replaced, by what, the problem reported)
        cases = [
            ("README.md", "(docs/manual.md)", "(docs/manul.md)",
             "README.md:3: broken link: docs/manul.md"),
            ("README.md", "#notes-1)", "#notes-2)",
             "README.md:4: broken anchor: docs/manual.md#notes-2"),
            ("README.md", "(#fixture)", "(#manual)", "README.md:4: broken anchor: #manual"),
            ("docs/manual.md", "#fixture)", "#front)",
             "docs/manual.md:14: broken anchor: ../README.md#front"),
            ("README.md", "`src/read.cpp`", "`src/gone.cpp`",
             "README.md:6: no such file: `src/gone.cpp`"),
            ("README.md", "tools/run.sh --fast", "tools/go.sh --fast",
             "README.md:6: no such file: `tools/go.sh`"),
            ("docs/manual.md", "`src/*.cpp`", "`src/*.h`",
             "docs/manual.md:14: no file matches `src/*.h`"),
            ("src/read.cpp", "}\n",
             '}\nbool traced() { return std::getenv("MEMORYDLL_TRACE") != nullptr; }\n',
             "src/read.cpp:4: setting MEMORYDLL_TRACE is read here but documented nowhere"),
            # The tracking build's settings unit reads through parsers of its own.
            ("src/read.cpp", "}\n", '}\nauto frames() { return countSetting("MEMORYDLL_FRAMES", 1); }\n',
             "src/read.cpp:4: setting MEMORYDLL_FRAMES is read here but documented nowhere"),
            ("src/read.cpp", "}\n", '}\nauto frames() { return choiceSetting("MEMORYDLL_FRAMES", 1); }\n',
             "src/read.cpp:4: setting MEMORYDLL_FRAMES is read here but documented nowhere"),
            ("src/read.cpp", "}\n", '}\nauto frames() { return pathSetting("MEMORYDLL_FRAMES", 1); }\n',
             "src/read.cpp:4: setting MEMORYDLL_FRAMES is read here but documented nowhere"),
            ("src/read.cpp", "}\n", '}\nauto frames() { return environmentNamed("MEMORYDLL_FRAMES", 1); }\n',
             "src/read.cpp:4: setting MEMORYDLL_FRAMES is read here but documented nowhere"),
            ("CMakeLists.txt", "OFF)\n", 'OFF)\noption(MEMORYDLL_QUICK "Quick" ON)\n',
             "CMakeLists.txt:2: CMake option MEMORYDLL_QUICK is read here"),
            ("tools/run.sh", "MEMORYDLL_SECONDS", "SECONDS",
             "README.md:8: MEMORYDLL_SECONDS is documented but nothing in the "
             "tree reads it"),
        ]
        for rel, old, new, expected in cases:
            with self.subTest(expected):
                shutil.rmtree(self.root)
                write_tree(self.root, FIXTURE)
                self.change(rel, old, new)
                rc, out = run_checker(self.root)
                self.assertEqual(rc, 1, out)
                self.assertIn(expected, out)
                self.assertEqual(len(out.strip().splitlines()), 1, out)

    def test_real_tree_passes(self):
        rc, out = run_checker(ROOT)
        self.assertEqual(rc, 0, out)


if __name__ == "__main__":
    unittest.main()
