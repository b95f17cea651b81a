"""The counts modelopt reports: triangles skipped as degenerate and vertices left without a normal, per
mesh, in the file's totals and in the summary line, as the smoothing pass found them (after the weld)."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

from meshfiles import write_ply

TOOL = os.environ.get("MODELOPT", "modelopt")

GOOD = [(0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (0.0, 1.0, 0.0)]

# name, points after GOOD, faces after (0, 1, 2), options, (skipped, without a normal)
CASES = [
    ("clean", [], [], [], (0, 0)),
    # on one line, apart from the good triangle: its three vertices keep no normal
    ("collinear", [(2.0, 0.0, 0.0), (3.0, 0.0, 0.0), (4.0, 0.0, 0.0)], [(3, 4, 5)], [], (1, 3)),
    # a corner named twice, on vertices the good triangle gives their normals
    ("repeated corner", [], [(0, 1, 1)], [], (1, 0)),
    # thin but whole without the weld ...
    ("thin", [(5.0, 5.0, 5.0), (5.0005, 5.0, 5.0), (5.0, 6.0, 5.0)], [(3, 4, 5)], [], (0, 0)),
    # ... and degenerate once the weld has joined two of its corners: the counts are those of the pass
    # on the welded batch, whose two remaining points keep no normal
    ("welded into a line", [(5.0, 5.0, 5.0), (5.0005, 5.0, 5.0), (5.0, 6.0, 5.0)], [(3, 4, 5)],
     ["--weld", "0.001"], (1, 2)),
]


class CountsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="modelopt-counts-")
        self.addCleanup(shutil.rmtree, self.dir)

    def run_tool(self, *args):
        result = subprocess.run([TOOL] + list(args), cwd=self.dir, capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(len(lines), 1, result.stdout)
        return json.loads(lines[0]), result.stderr

    def test_counts_follow_the_smoothing_pass(self):
        for name, points, faces, options, (skipped, without) in CASES:
            with self.subTest(name):
                path = os.path.join(self.dir, "in.ply")
                write_ply(path, GOOD + points, [(0, 1, 2)] + faces)
                report, err = self.run_tool("in.ply", "-o", "out.ply", "--json", *options)
                self.assertEqual(len(report["meshes"]), 1)
                mesh = report["meshes"][0]
                self.assertEqual((mesh["skipped_triangles"], mesh["vertices_without_normal"]), (skipped, without))
                self.assertEqual((report["skipped_triangles"], report["vertices_without_normal"]), (skipped, without))
                self.assertIn("%d skipped as degenerate, %d vertices without a normal" % (skipped, without), err)

    def test_totals_add_up_the_meshes(self):
        # two objects, each with the good triangle and a collinear one of its own
        line = [(2.0, 0.0, 0.0), (3.0, 0.0, 0.0), (4.0, 0.0, 0.0)]
        with open(os.path.join(self.dir, "two.obj"), "w") as f:
            for k in range(2):
                f.write("o part%d\n" % k)
                for p in GOOD + line:
                    f.write("v %r %r %r\n" % (p[0], p[1], p[2] + 10.0 * k))
                base = 6 * k + 1
                f.write("f %d %d %d\nf %d %d %d\n" % (base, base + 1, base + 2, base + 3, base + 4, base + 5))
        report, err = self.run_tool("two.obj", "-o", "out.obj", "--json")
        self.assertEqual([(m["skipped_triangles"], m["vertices_without_normal"]) for m in report["meshes"]],
                         [(1, 3), (1, 3)])
        self.assertEqual((report["points"], report["triangles"]), (12, 4))
        self.assertEqual((report["skipped_triangles"], report["vertices_without_normal"]), (2, 6))
        self.assertIn("2 meshes, 12 points read, 12 written, 4 triangles, 2 skipped as degenerate, 6 vertices without a normal", err)


if __name__ == "__main__":
    unittest.main()
