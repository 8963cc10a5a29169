"""The tree's own layout rules, read from the sources: what a library shows the rest of the tree."""

import os
import re
import unittest

ROOT = os.environ.get("TARNWICK_SOURCE_DIR") or os.path.normpath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def sources():
    for top in ("src", "tests", "bench", "fuzz"):
        for folder, _, files in os.walk(os.path.join(ROOT, top)):
            for name in files:
                if name.endswith((".h", ".cpp")):
                    path = os.path.join(folder, name)
                    with open(path, encoding="utf-8") as f:
                        yield os.path.relpath(path, ROOT), INCLUDE.findall(f.read())


class KernelFace(unittest.TestCase):
    PUBLIC = {"pow/kernel/kernel.h", "pow/kernel/check.h"}
    # Besides the kernel's own files, its tests and the benchmarks reach its pieces.
    INSIDE_ALLOWED = ("src/pow/kernel/", "tests/unit/pow/kernel/", "bench/")

    def test_the_rest_of_the_tree_includes_only_the_kernels_public_headers(self):
        wrong = [(path, inc) for path, incs in sources() for inc in incs
                 if inc.startswith("pow/kernel/") and inc not in self.PUBLIC
                 and not path.startswith(self.INSIDE_ALLOWED)]
        self.assertEqual(wrong, [])

    def test_the_public_headers_show_the_pieces_shape_only(self):
        # kernel.h and check.h reach into the inside for lanes/shape.h alone (no code: the
        # files built with an instruction set's flags include it too).
        allowed = self.PUBLIC | {"pow/kernel/lanes/shape.h"}
        wrong = [(path, inc) for path, incs in sources() for inc in incs
                 if path.startswith("src/") and path[len("src/"):] in self.PUBLIC
                 and inc.startswith("pow/kernel/") and inc not in allowed]
        self.assertEqual(wrong, [])
        # The pieces live in the kernel's inside folder.
        kernel = os.path.join(ROOT, "src", "pow", "kernel")
        loose = [n for n in os.listdir(kernel)
                 if n.startswith(("lanes", "seed_lanes")) and os.path.isfile(os.path.join(kernel, n))]
        self.assertEqual(loose, [])


if __name__ == "__main__":
    unittest.main()
