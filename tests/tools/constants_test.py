#!/usr/bin/env python3
"""The report tools' copy of what the library writes (memorydll_tools/
constants.py) against the C++ sources that write it: a change on either side
alone fails here.

    constants_test.py [-v]
"""

import os
import re
import sys
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools"))
from memorydll_tools import constants  # noqa: E402


def source(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        return f.read()


def c_string(literals):
    """The text of adjacent C string literals ("a" "b"), escapes decoded."""
    text = "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', literals))
    return re.sub(r"\\(.)", lambda m: {"t": "\t", "n": "\n", "\\": "\\", '"': '"'}[m.group(1)], text)


def found(pattern, path):
    m = re.search(pattern, source(path), re.S)
    if m is None:
        raise AssertionError("%s no longer has %r: where does it write this now?" % (path, pattern))
    return m.group(1)


class SharedConstants(unittest.TestCase):
    def test_report_head(self):
        head = c_string(found(r'std::fputs\(("# Leak report format[^"]*"), file\)',
                              "src/diag/alloc_site_table.cpp"))
        self.assertEqual(head, constants.REPORT_HEAD + "\n")

    def test_timeline_header(self):
        header = c_string(found(r"kTimelineHeader\[\]\s*=\s*((?:\"(?:[^\"\\]|\\.)*\"\s*)+);",
                                "src/diag/tracking/timeline.h"))
        self.assertEqual(header, constants.TIMELINE_HEADER + "\n")

    def test_blocks_head(self):
        text = c_string(found(r'std::fprintf\(file, ("# MemoryDll blocks[^"]*")',
                              "src/diag/tracking/blocks_file.cpp"))
        self.assertEqual(text.split("\n")[0], constants.BLOCKS_HEAD)

    def test_end_mark(self):
        timeline = c_string(found(r"kTimelineEnd\[\]\s*=\s*(\"(?:[^\"\\]|\\.)*\");",
                                  "src/diag/tracking/timeline.h"))
        blocks = c_string(found(r'std::fputs\(("# end[^"]*"), file\)',
                                "src/diag/tracking/blocks_file.cpp"))
        categories = c_string(found(r'out\.text\(("# end[^"]*")\)',
                                    "src/diag/tracking/categories.cpp"))
        for text in (timeline, blocks, categories):
            self.assertEqual(text, constants.END_MARK + "\n")
        from memorydll_tools.formats import lines
        self.assertIs(lines.END_MARK, constants.END_MARK)

    def test_categories_head(self):
        text = c_string(found(r'out\.text\(("# MemoryDll categories[^"]*")\)',
                              "src/diag/tracking/categories.cpp"))
        self.assertEqual(text.split("\n")[0], constants.CATEGORIES_HEAD)

    def test_snapshot_head(self):
        text = c_string(found(r'std::fprintf\(file,\s*("%%%% memorydll snapshot[^"]*")',
                              "src/diag/tracking/snapshots.cpp"))
        # A printf format: %% is one %.
        self.assertEqual(text.split("\n")[0].replace("%%", "%"), constants.SNAPSHOT_HEAD)

    def test_pool_classes(self):
        table = found(r"sizeClassTable\[\]\s*=\s*\{([^}]*)\}", "src/alloc/chunk_pools.h")
        sizes = [int(t) for t in re.findall(r"-?[0-9]+", table)]
        self.assertEqual(sizes[-1], -1, "the table ends with -1")
        self.assertEqual(tuple(sizes[:-1]), constants.POOL_CLASSES)
        self.assertEqual(int(found(r"kClassCapacity\s*=\s*([0-9]+)", "src/alloc/chunk_pools.h")),
                         len(constants.POOL_CLASSES))

    def test_large_block_bound(self):
        bound = found(r"histogramBucketCount\s*=\s*([0-9]+)", "src/stats/histogram.h")
        self.assertEqual(int(bound), constants.LARGE_BLOCK)


if __name__ == "__main__":
    unittest.main()
