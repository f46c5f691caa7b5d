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
# block and the link in a code span are no headings or links. Its reference
# lists exactly what the tree has: the setting, the option and the cache
# variable, the preset, the two exports, the report tool's options, its
# routes and the keys its JSON has, and the script's variable.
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
    "docs/reference.md": """\
        # Reference

        ## Environment settings

        | Variable | Read |
        |---|---|
        | `MEMORYDLL_LOG=FILE` | at load |

        ## CMake options and cache variables

        | Variable | Default |
        |---|---|
        | `MEMORYDLL_FAST` | `OFF` |
        | `MEMORYDLL_NAME` | `x` |

        ## Presets

        | Preset | Build |
        |---|---|
        | `quick` | release |

        ## Tools

        ### `memorydll-report`

        | Option | What |
        |---|---|
        | `--timeline FRAMES` | the timeline |
        | `--json FILE`, `--base OLD` | the summary, against a base |
        | `--base-timeline OLD` | the base's timeline |
        | `--bind ADDR` | where to listen |

        ### `tools/run.sh`

        | Option | What |
        |---|---|
        | `MEMORYDLL_SECONDS` | how long |

        ## Exports

        | Export | Answer |
        |---|---|
        | `zm_malloc(unsigned size, int)` | a block |
        | `zm_free(void*)` | nothing |

        ## Live server routes

        | Route | Answer |
        |---|---|
        | `/` | the page |
        | `/run/N.json` | run N |

        ## JSON summary keys

        | Key | Value |
        |---|---|
        | `report` | its path |
        | `base` | the base's path |
        | `sites` | the sites |
        | `sites[].stack` | a site's frames |
        """,
    "include/memory/MemoryDll.h": """\
        #define MEMORYDLL_API
        namespace vesk::orl::memory {
        MEMORYDLL_API void* zm_malloc(unsigned int size, int unused);
        MEMORYDLL_API void zm_free(void* block);
        }
        """,
    "CMakePresets.json": """\
        {"version": 6, "configurePresets": [
          {"name": "base", "hidden": true},
          {"name": "quick", "inherits": "base"}
        ]}
        """,
    "tools/memorydll_tools/__init__.py": "",
    "tools/memorydll_tools/constants.py": """\
        PROGRAM = "memorydll-report"
        """,
    "tools/memorydll_tools/cli.py": """\
        import argparse
        from .constants import PROGRAM

        def serve_parser():
            parser = argparse.ArgumentParser(prog=PROGRAM)
            parser.add_argument("--bind")
            return parser
        """,
    "tools/memorydll-report": """\
        #!/usr/bin/env python3
        # The server's options are memorydll_tools' (cli.py).
        import argparse
        import json
        import re

        ROUTES = (("page", re.compile(r"^/$")),
                  ("run", re.compile(r"^/run/([0-9]+)\\.json$")))


        def main():
            parser = argparse.ArgumentParser()
            parser.add_argument("report")
            parser.add_argument("--timeline")
            parser.add_argument("--json")
            parser.add_argument("--base")
            parser.add_argument("--base-timeline")
            args = parser.parse_args()
            out = {"report": args.report, "sites": [{"stack": []}]}
            if args.base:
                out["base"] = args.base
            print(json.dumps(out))


        main()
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

    def assert_each_planted(self, cases):
        """For each (file, what is replaced, by what, the problem reported),
        the fixture with that one fault planted, in a fresh copy, fails with
        exactly one problem, the expected one, at its file and line."""
        for rel, old, new, expected in cases:
            with self.subTest(expected):
                shutil.rmtree(self.root)
                write_tree(self.root, FIXTURE)
                self.change(rel, old, new)
                rc, out = run_checker(self.root)
                self.assertEqual(rc, 1, out)
                self.assertIn(expected, out)
                self.assertEqual(len(out.strip().splitlines()), 1, out)

    def test_each_planted_fault_is_reported_alone_at_its_line(self):
        self.assert_each_planted([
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
            ("README.md", "`MEMORYDLL_SECONDS` is", "`MEMORYDLL_MINUTES` is",
             "README.md:8: MEMORYDLL_MINUTES is documented but nothing in the "
             "tree reads it"),
        ])

    def test_reference_out_of_step(self):
        """Each kind of name the tree has and the reference lacks, or the
        reference lists and the tree lacks, is one problem that names it and
        where it comes from."""
        ref = "docs/reference.md"
        tool = "tools/memorydll-report"
        missing = "is missing from the table under"
        cases = [
            # A setting src/ reads, documented elsewhere but not in the reference.
            (ref, "| `MEMORYDLL_LOG=FILE` | at load |\n", "",
             f"setting MEMORYDLL_LOG (src/read.cpp:3) {missing} '## Environment settings'"),
            # A CMake option.
            (ref, "| `MEMORYDLL_FAST` | `OFF` |\n", "",
             f"CMake variable MEMORYDLL_FAST (CMakeLists.txt:1) {missing} '## CMake options"),
            # A configure preset.
            ("CMakePresets.json", '"inherits": "base"}',
             '"inherits": "base"},\n  {"name": "slow"}',
             f"preset slow (CMakePresets.json:4) {missing} '## Presets'"),
            # An option of a tool.
            (tool, '    parser.add_argument("--json")\n',
             '    parser.add_argument("--json")\n    parser.add_argument("--depth")\n',
             "option --depth of memorydll-report (tools/memorydll-report:16) is missing from "
             "its table under '### `memorydll-report`'"),
            # An option of the same program whose parser lives in a package.
            ("tools/memorydll_tools/cli.py", '    return parser',
             '    parser.add_argument("--port")\n    return parser',
             "option --port of memorydll-report (tools/memorydll_tools/cli.py:7) is missing from "
             "its table under '### `memorydll-report`'"),
            # A variable a script reads.
            ("tools/run.sh", 'sleep "', 'nice "${NICENESS:-0}"\nsleep "',
             "variable NICENESS of run.sh (tools/run.sh:2) is missing from its table under "
             "'### `run.sh`'"),
            # An export of the public header.
            ("include/memory/MemoryDll.h", "}\n",
             "MEMORYDLL_API int getSizeOfAllocation(void* block);\n}\n",
             f"export getSizeOfAllocation (include/memory/MemoryDll.h:5) {missing} '## Exports'"),
            # A route of the live server.
            (tool, '.json$")))',
             '.json$")),\n          ("all", re.compile(r"^/all\\.json$")))',
             f"route /all.json (tools/memorydll-report:9) {missing} '## Live server routes'"),
            # A key the JSON summary has, at the top and inside the sites.
            (tool, '"sites": [{"stack": []}]', '"sites": [{"stack": []}], "live_bytes": 0',
             f"JSON key live_bytes (tools/memorydll-report) {missing} '## JSON summary keys'"),
            (tool, '[{"stack": []}]', '[{"stack": [], "temporary": 0}]',
             f"JSON key sites[].temporary (tools/memorydll-report) {missing}"),
            # The other way round: listed, but the tree has none.
            (ref, "| `zm_free(void*)` | nothing |\n",
             "| `zm_free(void*)` | nothing |\n| `zm_realloc(void*, unsigned)` | a block |\n",
             f"{ref}:45: export zm_realloc is listed but the tree has none"),
            (ref, "| `--base-timeline OLD` | the base's timeline |\n",
             "| `--base-timeline OLD` | the base's timeline |\n| `--frames A-B` | a span |\n",
             f"{ref}:31: option --frames is listed for memorydll-report, which has no such "
             "option"),
            (ref, "| `sites[].stack` | a site's frames |\n",
             "| `sites[].stack` | a site's frames |\n| `sites[].peak_bytes` | its peak |\n",
             f"{ref}:61: JSON key sites[].peak_bytes is listed but the tree has none"),
        ]
        self.assert_each_planted(cases)

    def test_real_tree_passes(self):
        rc, out = run_checker(ROOT)
        self.assertEqual(rc, 0, out)


if __name__ == "__main__":
    unittest.main()
