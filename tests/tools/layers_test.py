#!/usr/bin/env python3
"""The report tools' package keeps its layers: a module imports only from
layers below its own (memorydll_tools/__init__.py names them), and each
module opens with a line on what it owns.

    layers_test.py [-v]
"""

import ast
import os
import unittest

PACKAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                       "memorydll_tools")
# Top to bottom; a module's layer is its first name below the package.
LAYERS = ("cli", "server", "page", "outputs", "model", "symbols", "formats", "constants")


def modules():
    for folder, _, files in os.walk(PACKAGE):
        for name in sorted(files):
            if name.endswith(".py"):
                path = os.path.join(folder, name)
                parts = os.path.relpath(path, PACKAGE)[:-3].split(os.sep)
                yield path, parts


def imported(path, parts):
    """The package's modules that path imports, as name lists."""
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), path)
    package = parts[:-1]
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom) and node.level:
            base = package[:len(package) - node.level + 1]
            target = base + (node.module.split(".") if node.module else [])
            yield target if node.module else target + [node.names[0].name]
        elif isinstance(node, ast.ImportFrom) and (node.module or "").startswith("memorydll_tools"):
            yield node.module.split(".")[1:]


class Layers(unittest.TestCase):
    def test_no_module_imports_a_layer_above_its_own(self):
        for path, parts in modules():
            if parts[-1] == "__init__" and len(parts) == 1:
                continue
            layer = LAYERS.index(parts[0])
            for target in imported(path, parts):
                with self.subTest(module=".".join(parts), imports=".".join(target)):
                    self.assertGreaterEqual(LAYERS.index(target[0]), layer)

    def test_each_module_says_what_it_owns(self):
        for path, parts in modules():
            with open(path, encoding="utf-8") as f:
                tree = ast.parse(f.read(), path)
            with self.subTest(module=".".join(parts)):
                self.assertTrue(ast.get_docstring(tree), "no opening line on what it owns")

    def test_every_layer_is_named(self):
        found = {parts[0] for _, parts in modules() if parts != ["__init__"]}
        self.assertEqual(found, set(LAYERS))
        with open(os.path.join(PACKAGE, "__init__.py"), encoding="utf-8") as f:
            overview = ast.get_docstring(ast.parse(f.read()))
        for layer in LAYERS:
            self.assertRegex(overview, r"\n\s*%s\s" % layer)


if __name__ == "__main__":
    unittest.main()
