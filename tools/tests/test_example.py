"""The bundled example part: its generator, the mesh it makes, and the README's first command on it."""

import collections
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

from meshfiles import angle_deg, angle_weighted_normals, creased_corner_normals, cross, read_obj, sub, unit

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
EXAMPLE = os.path.join(ROOT, "examples", "bracket.obj")
GENERATOR = os.path.join(ROOT, "examples", "make_bracket.py")
TOOL = os.environ.get("MODELOPT", "modelopt")

FLAT = ("plate_bottom", "plate_top", "boss_top", "plate_end", "wall_top", "wall_outer", "wall_inner",
        "end_x0", "end_x50")
CURVED = ("boss_fillet", "boss_side", "boss_hole", "wall_hole", "wall_fillet")


def load_example():
    """Points, triangles (indices from 0) and the group of each triangle, in file order."""
    points, faces, groups = [], [], []
    group = None
    with open(EXAMPLE) as f:
        for line in f:
            parts = line.split()
            if not parts:
                continue
            if parts[0] == "v":
                points.append(tuple(map(float, parts[1:4])))
            elif parts[0] == "g":
                group = parts[1]
            elif parts[0] == "f":
                faces.append(tuple(int(c) - 1 for c in parts[1:]))
                groups.append(group)
    return points, faces, groups


def key(p):
    # points are written as 32-bit floats; distinct points lie far more than 1e-3 mm apart
    return tuple(round(c, 3) + 0.0 for c in p)


def triangle_key(corners):
    """A triangle's corner positions from its smallest, keeping the turn."""
    k = min(range(3), key=lambda i: corners[i])
    return corners[k:] + corners[:k], k


def area_weighted(points, faces):
    sums = [[0.0, 0.0, 0.0] for _ in points]
    for f in faces:
        n = cross(sub(points[f[1]], points[f[0]]), sub(points[f[2]], points[f[0]]))
        for i in f:
            for d in range(3):
                sums[i][d] += n[d]
    return [unit(s) for s in sums]


class ExampleTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="modelopt-example-")
        self.addCleanup(shutil.rmtree, self.dir)

    def test_generator_makes_the_shipped_files(self):
        for name in ("bracket.obj", "bracket.stl"):
            made = os.path.join(self.dir, name)
            subprocess.run([sys.executable, GENERATOR, made], check=True, capture_output=True)
            with open(made, "rb") as a, open(os.path.join(ROOT, "examples", name), "rb") as b:
                self.assertEqual(a.read(), b.read(), "examples/%s is not what make_bracket.py writes" % name)

    def test_stl_is_the_part_turned_z_up(self):
        # the same triangles, (x, y, z) = (x, -z, y) of the OBJ's, every facet normal zero
        points, faces, _ = load_example()
        with open(os.path.join(ROOT, "examples", "bracket.stl"), "rb") as f:
            data = f.read()
        count = struct.unpack("<I", data[80:84])[0]
        self.assertEqual(count, len(faces))
        self.assertEqual(len(data), 84 + 50 * count)
        for k, face in enumerate(faces):
            values = struct.unpack("<12f", data[84 + 50 * k:84 + 50 * k + 48])
            self.assertEqual(values[:3], (0.0, 0.0, 0.0))
            for c, i in enumerate(face):
                x, y, z = points[i]
                expected = struct.unpack("<3f", struct.pack("<3f", x, -z, y))
                self.assertEqual(values[3 + 3 * c:6 + 3 * c], expected, "triangle %d" % k)

    def test_each_face_has_its_own_points(self):
        points, faces, groups = load_example()
        self.assertEqual(sorted(set(groups)), sorted(FLAT + CURVED))
        group_of = {}
        for f, g in zip(faces, groups):
            for i in f:
                self.assertEqual(group_of.setdefault(i, g), g, "point %d is used by two faces" % i)
        self.assertEqual(set(group_of), set(range(len(points))))
        # inside a face every position is written once, so its triangles share their points
        positions = collections.defaultdict(set)
        for i, p in enumerate(points):
            self.assertNotIn(p, positions[group_of[i]], "%s repeats %r" % (group_of[i], p))
            positions[group_of[i]].add(p)
        # on an edge between faces a position is repeated once per face: here the plate's top,
        # its end and the end of the L meet at a corner
        self.assertEqual(sorted(g for g, ps in positions.items() if (0.0, 8.0, 80.0) in ps),
                         ["end_x0", "plate_end", "plate_top"])

        # y up: the plate at the bottom, the wall at the back, its inner face towards +z
        lo = [min(p[d] for p in points) for d in range(3)]
        hi = [max(p[d] for p in points) for d in range(3)]
        self.assertEqual((lo, hi), ([0.0, 0.0, 0.0], [50.0, 60.0, 80.0]))
        for name, normal in (("plate_bottom", (0, -1, 0)), ("plate_top", (0, 1, 0)), ("wall_inner", (0, 0, 1)),
                             ("wall_outer", (0, 0, -1)), ("end_x50", (1, 0, 0))):
            for f, g in zip(faces, groups):
                if g == name:
                    n = cross(sub(points[f[1]], points[f[0]]), sub(points[f[2]], points[f[0]]))
                    self.assertLess(angle_deg(n, normal), 1e-6, name)

    def test_part_is_closed_once_points_are_merged(self):
        points, faces, _ = load_example()
        self.assertTrue(2000 <= len(faces) <= 5000, len(faces))
        merged = {}
        for p in points:
            merged.setdefault(p, len(merged))
        faces = [tuple(merged[points[i]] for i in f) for f in faces]
        points = list(merged)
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
        # the README's first command, run from the root, writes out/bracket.obj and out/bracket.png:
        # --out-dir makes out/
        out = os.path.join(self.dir, "out", "bracket.obj")
        png = os.path.join(self.dir, "out", "bracket.png")
        result = subprocess.run([TOOL, EXAMPLE, "--out-dir", os.path.dirname(out), "--preview", png],
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        points, faces, groups = load_example()
        # one mesh per face, none of the repeated points joined
        self.assertIn("%d meshes, %d points read, %d written, %d triangles, 0 skipped as degenerate, 0 vertices without a "
                      "normal" % (len(set(groups)), len(points), len(points), len(faces)), result.stderr)
        with open(png, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

        # the default weighting, by each triangle's angle at the corner, over the whole part: the
        # groups are smoothed together across the edges between them unless the edge is hard
        weighted = creased_corner_normals(points, faces)
        # each group on its own (no point is shared), by area and by angle
        area = area_weighted(points, faces)
        alone = angle_weighted_normals(points, faces)
        expected = {}
        for f, g, want in zip(faces, groups, weighted):
            corners, k = triangle_key(tuple(key(points[i]) for i in f))
            f, want = f[k:] + f[:k], want[k:] + want[:k]
            self.assertNotIn(corners, expected)
            # by area where the point's fan stays within its group (a hard edge or none beside it)
            area_want = [area[i] if angle_deg(alone[i], w) < 1e-9 else None for i, w in zip(f, want)]
            expected[corners] = (g, want, area_want)
        v, vn, written = read_obj(out)
        self.assertEqual(len(written), len(faces))
        worst = 0.0
        worst_area = collections.defaultdict(float)
        normals_at = collections.defaultdict(list)
        for corners in written:
            self.assertEqual(len(corners), 3)
            positions, k = triangle_key(tuple(key(v[c[0]]) for c in corners))
            normals = [vn[c[1]] for c in corners[k:] + corners[:k]]
            g, want, area_want = expected.pop(positions)
            for p, n, d, a in zip(positions, normals, want, area_want):
                worst = max(worst, angle_deg(n, d))
                if a is not None:
                    worst_area[g] = max(worst_area[g], angle_deg(n, a))
                normals_at[p].append((g, n))
        self.assertEqual(expected, {})
        self.assertLess(worst, 0.01)  # float positions
        # Along a tangent edge (a fillet into the plate) the two faces' points take one normal: no
        # seam between the groups; the corner of three flat faces keeps each face's own normal.
        seams = 0
        for p, found in normals_at.items():
            by_group = collections.defaultdict(set)
            for g, n in found:
                by_group[g].add(tuple(round(c, 5) + 0.0 for c in n))
            for flat, fillet in (("plate_top", "wall_fillet"), ("plate_top", "boss_fillet")):
                if flat in by_group and fillet in by_group:
                    self.assertEqual(by_group[flat], by_group[fillet], p)
                    self.assertEqual(len(by_group[flat]), 1, p)
                    seams += 1
        self.assertGreater(seams, 100)
        # A point inside a flat face meets no other face, so any weighting gives the plane's normal.
        # Inside a cylindrical strip a point meets two triangles of one row of facets and one of the
        # next: by area its normal tilts by a sixth of the angle between the rows.
        for g in FLAT:
            self.assertLess(worst_area[g], 0.01, g)
        for g, step in (("boss_side", 360.0 / 128), ("boss_hole", 360.0 / 128), ("wall_hole", 360.0 / 128),
                        ("wall_fillet", 90.0 / 8)):
            self.assertAlmostEqual(worst_area[g], step / 6, delta=0.02, msg=g)
        # the corner of three flat faces keeps each face's own normal: no edge is rounded
        self.assertEqual(sorted({tuple(round(c, 6) + 0.0 for c in n) for _, n in normals_at[(0.0, 8.0, 80.0)]}),
                         [(-1.0, 0.0, 0.0), (0.0, 0.0, 1.0), (0.0, 1.0, 0.0)])


if __name__ == "__main__":
    unittest.main()
