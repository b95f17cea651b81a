"""The bundled example part: its generator, the mesh it makes, and the README's first command on it."""

import collections
import math
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from meshfiles import angle_deg, cross, distinct_normals, read_mesh, read_obj, sub

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
EXAMPLE = os.path.join(ROOT, "examples", "bracket.obj")
GENERATOR = os.path.join(ROOT, "examples", "make_bracket.py")
TOOL = os.environ.get("MODELOPT", "modelopt")


def load_example():
    v, _, faces = read_obj(EXAMPLE)
    return v, [tuple(c[0] for c in f) for f in faces]


class ExampleTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="modelopt-example-")
        self.addCleanup(shutil.rmtree, self.dir)

    def test_generator_makes_the_shipped_file(self):
        made = os.path.join(self.dir, "bracket.obj")
        subprocess.run([sys.executable, GENERATOR, made], check=True, capture_output=True)
        with open(made, "rb") as a, open(EXAMPLE, "rb") as b:
            self.assertEqual(a.read(), b.read(), "examples/bracket.obj is not what make_bracket.py writes")

    def test_part_is_closed_and_outward(self):
        points, faces = load_example()
        self.assertTrue(2000 <= len(faces) <= 5000, len(faces))
        directed = collections.Counter()
        for f in faces:
            self.assertEqual(len(f), 3)
            for a, b in ((f[0], f[1]), (f[1], f[2]), (f[2], f[0])):
                directed[(a, b)] += 1
        # every edge twice, once each way: closed, no T-junctions, consistently turned
        bad = [e for e, n in directed.items() if n != 1 or directed.get((e[1], e[0])) != 1]
        self.assertEqual(bad, [])
        self.assertEqual({i for f in faces for i in f}, set(range(len(points))))
        # two through-holes: genus 2, so V - E + F = -2
        self.assertEqual(len(points) - len(directed) // 2 + len(faces), -2)
        volume = sum(sum(points[f[0]][k] * cross(points[f[1]], points[f[2]])[k] for k in range(3)) for f in faces) / 6
        # plate, wall, both fillets and the boss, less the two holes (mm^3); the facets cut off little
        self.assertAlmostEqual(volume, 55142.4, delta=0.005 * 55142.4)
        for f in faces:
            n = cross(sub(points[f[1]], points[f[0]]), sub(points[f[2]], points[f[0]]))
            self.assertGreater(math.sqrt(sum(c * c for c in n)), 1e-3, "degenerate triangle %r" % (f,))

    def test_readme_command(self):
        # the README's first command, run from the root, writes out/bracket.obj: out/ is made
        out = os.path.join(self.dir, "out", "bracket.obj")
        result = subprocess.run([TOOL, EXAMPLE, "-o", out], capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("0 skipped as degenerate, 0 vertices without a normal", result.stderr)
        points, faces = load_example()
        # points are written as 32-bit floats; they lie far more than 1e-3 mm apart
        def key(p):
            return tuple(round(c, 3) + 0.0 for c in p)

        expected = {key(p): n for p, n in zip(points, distinct_normals(points, faces))}
        self.assertEqual(len(expected), len(points))
        mesh = read_mesh(out)
        self.assertEqual(len(mesh.points), len(points))
        self.assertEqual(len(mesh.faces), len(faces))
        worst = max(angle_deg(n, expected[key(p)]) for p, n in zip(mesh.points, mesh.normals))
        self.assertLess(worst, 0.01)  # float positions; distinct facets here are 2.8 degrees apart or more
        # a corner of three flat faces gets their exact bisector, however unevenly each face is cut
        corner = mesh.points.index((80.0, 0.0, 8.0))
        for a in mesh.normals[corner]:
            self.assertAlmostEqual(abs(a), 1.0 / math.sqrt(3.0), delta=1e-6)


if __name__ == "__main__":
    unittest.main()
