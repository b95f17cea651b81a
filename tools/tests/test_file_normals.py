"""A file's own normals end to end: plausible ones kept, the others computed and the reason said;
soups keep their sharp edges with and without --weld and come out one point per position and
normal; the weld keeps texture coordinates apart."""

import json
import math
import os
import shutil
import subprocess
import tempfile
import unittest

from meshfiles import angle_deg, cylinder, face_normal, read_mesh, unit, write_obj, write_ply, write_stl, write_stl_ascii

TOOL = os.environ.get("MODELOPT", "modelopt")
TIMEOUT = 120
SEGMENTS = 24


def capped_cylinder():
    """A cylinder around z as a CAD exporter writes it: its side with points shared and exact
    (radial) normals, each cap a fan with points of its own and the cap's normal. Returns points,
    normals and faces."""
    points, faces = cylinder(SEGMENTS, rows=1, caps=False)
    normals = [unit((p[0], p[1], 0.0)) for p in points]
    for z, up in ((0.0, -1.0), (2.0, 1.0)):
        centre = len(points)
        points.append((0.0, 0.0, z))
        ring = []
        for k in range(SEGMENTS):
            a = 2.0 * math.pi * k / SEGMENTS
            ring.append(len(points) + 1)
            points.append((math.cos(a), math.sin(a), z))
        normals += [(0.0, 0.0, up)] * (SEGMENTS + 1)
        for k in range(SEGMENTS):
            a, b = centre + 1 + k, centre + 1 + (k + 1) % SEGMENTS
            faces.append((centre, a, b) if up > 0 else (centre, b, a))
    return points, normals, faces


def faceted(points, faces):
    """Every triangle with points of its own, each with the triangle's normal."""
    out_points, out_normals, out_faces = [], [], []
    for face in faces:
        tri = [points[i] for i in face]
        out_faces.append(tuple(range(len(out_points), len(out_points) + 3)))
        out_points += tri
        out_normals += [face_normal(*tri)] * 3
    return out_points, out_normals, out_faces


def box():
    """A box of 2 x 1 x 1 as 12 triangles, counter-clockwise from outside."""
    points = [(x, y, z) for z in (0.0, 1.0) for y in (0.0, 1.0) for x in (0.0, 2.0)]
    faces = [(0, 2, 3), (0, 3, 1), (4, 5, 7), (4, 7, 6), (0, 1, 5), (0, 5, 4), (2, 6, 7), (2, 7, 3),
             (0, 4, 6), (0, 6, 2), (1, 3, 7), (1, 7, 5)]
    return points, faces


def closed_cylinder():
    points, faces = cylinder(SEGMENTS, rows=1, caps=True)
    return points, faces


class ToolCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="modelopt-normals-")
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def run_json(self, *args):
        result = subprocess.run([TOOL] + [str(a) for a in args] + ["--json"], cwd=self.dir, capture_output=True,
                                text=True, timeout=TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout.splitlines()[0]), result.stderr


class KeptNormalsTest(ToolCase):
    def test_plausible_normals_are_kept_and_the_others_computed(self):
        points, normals, faces = capped_cylinder()
        flat_points, flat_normals, flat_faces = faceted(points, faces)
        zero = list(normals)
        zero[3] = (0.0, 0.0, 0.0)
        cases = [
            # name, points, normals, faces, options, what the mesh's normals are reported as
            ("exact", points, normals, faces, [], "kept"),
            ("exact, three times too long", points, [tuple(3 * c for c in n) for n in normals], faces, [], "kept"),
            ("exact, recomputed", points, normals, faces, ["--normals", "compute"], "--normals compute"),
            ("none", points, None, faces, [], "missing"),
            ("one zero", points, zero, faces, [], "zero"),
            ("faceted", flat_points, flat_normals, flat_faces, [], "flat"),
            ("turned inwards", points, [tuple(-c for c in n) for n in normals], faces, [], "inverted"),
        ]
        for name, pts, ns, fs, options, found in cases:
            with self.subTest(name):
                write_obj(self.path("in.obj"), pts, fs, ns)
                report, err = self.run_json("in.obj", "-o", "out.ply", *options)
                self.assertEqual(report["meshes"][0]["normals"], found)
                kept = found == "kept"
                self.assertEqual(report["meshes_normals_kept"], 1 if kept else 0)
                self.assertEqual(report["meshes_normals_computed"], {} if kept else {found: 1})
                self.assertIn("normals: 1 kept, 0 computed" if kept else "normals: 0 kept, 1 computed (1 %s)" % found,
                              err)
                out = read_mesh(self.path("out.ply"))
                if kept:
                    # the file's own, made unit: no change beyond the rounding to 32 bits
                    self.assertEqual(len(out.points), len(pts))
                    for got, given in zip(out.faces, fs):
                        for i, j in zip(got, given):
                            n = out.normals[i]
                            self.assertAlmostEqual(math.sqrt(sum(c * c for c in n)), 1.0, places=6)
                            self.assertLess(angle_deg(n, ns[j]), 1e-4, "at %r" % (pts[j],))
                else:
                    # computed: the side smooth and radial, the caps flat, whatever the file said
                    for f in out.faces:
                        for i in f:
                            p, n = out.points[i], out.normals[i]
                            if abs(n[2]) > 0.5:
                                self.assertLess(angle_deg(n, (0.0, 0.0, 1.0 if p[2] > 1 else -1.0)), 1e-3)
                            else:
                                self.assertLess(angle_deg(n, (p[0], p[1], 0.0)), 1e-3)


class SoupTest(ToolCase):
    """Soups as Blender writes them (binary STL, facet normals in 32 bits) and their text and OBJ
    forms: sharp edges stay with and without --weld, and one point per position and normal is
    written, as from the same shape indexed."""

    def write_forms(self, name, points, faces):
        soup = [tuple(points[i] for i in face) for face in faces]
        write_stl(self.path(name + ".stl"), soup)
        write_stl_ascii(self.path(name + "-ascii.stl"), soup)
        fp, fn, ff = faceted(points, faces)
        write_obj(self.path(name + "-faceted.obj"), fp, ff, fn)
        write_ply(self.path(name + ".ply"), points, faces)
        return [name + ".stl", name + "-ascii.stl", name + "-faceted.obj"]

    def check_sharp(self, mesh, shape):
        for f in mesh.faces:
            facet = face_normal(*(mesh.points[i] for i in f))
            for i in f:
                p, n = mesh.points[i], mesh.normals[i]
                if shape == "box" or abs(facet[2]) > 0.5:  # a box side or a cylinder cap: flat
                    self.assertLess(angle_deg(n, facet), 1e-3, "corner %r of %r" % (p, facet))
                else:  # the cylinder's side: smooth, exactly radial
                    self.assertLess(angle_deg(n, (p[0], p[1], 0.0)), 1e-3, "corner %r" % (p,))

    def test_soups_keep_their_sharp_edges_and_come_out_compact(self):
        for shape, (points, faces), written in (("box", box(), 24), ("cylinder", closed_cylinder(), 4 * SEGMENTS + 2)):
            sources = self.write_forms(shape, points, faces)
            indexed, _ = self.run_json(shape + ".ply", "-o", "indexed.ply")
            self.assertEqual(indexed["points_written"], written)
            for source in sources:
                for options in ([], ["--weld", "0"], ["--weld", "1e-5"]):
                    with self.subTest(source=source, options=options):
                        report, _ = self.run_json(source, "-o", "out.ply", *options)
                        self.assertEqual(report["meshes"][0]["normals"], "flat")
                        self.assertEqual(report["crease_source"], "angle")
                        self.assertEqual(report["points_written"], written)
                        mesh = read_mesh(self.path("out.ply"))
                        self.assertEqual(len(mesh.points), written)
                        self.assertEqual(len(mesh.faces), len(faces))
                        self.check_sharp(mesh, shape)


class WeldSeamTest(ToolCase):
    def test_the_weld_keeps_texture_coordinates_apart(self):
        # a strip of four quads bent round y whose middle column is given twice, with the same
        # normal and two texture coordinates (a seam), the second copy off by 1e-6 in x
        points, uvs, normals, faces = [], [], [], []
        left, right = [], []  # per column, by row: the points of the quad before it and after it
        for c in range(5):
            a = math.radians(20 * c)
            lcol, rcol = [], []
            for r in range(2):
                for u, dx, sides in (((c / 4, 0.0, (lcol, rcol)),) if c != 2 else
                                     ((0.5, 0.0, (lcol,)), (-0.5, 1e-6, (rcol,)))):
                    for side in sides:
                        side.append(len(points))
                    points.append((3 * math.sin(a) + dx, float(r), 3 * math.cos(a)))
                    uvs.append((u, float(r)))
                    normals.append((math.sin(a), 0.0, math.cos(a)))
            left.append(lcol)
            right.append(rcol)
        for c in range(4):
            a, b, d, e = right[c][0], right[c][1], left[c + 1][0], left[c + 1][1]
            faces += [(a, d, e), (a, e, b)]
        with open(self.path("seam.obj"), "w") as f:
            for p in points:
                f.write("v %r %r %r\n" % p)
            for t in uvs:
                f.write("vt %r %r\n" % t)
            for n in normals:
                f.write("vn %r %r %r\n" % n)
            for face in faces:
                f.write("f " + " ".join("%d/%d/%d" % (i + 1, i + 1, i + 1) for i in face) + "\n")
        for options in (["--weld", "1e-3"], ["--weld", "1e-3", "--normals", "compute"]):
            with self.subTest(options=options):
                report, _ = self.run_json("seam.obj", "-o", "out.obj", *options)
                self.assertEqual(report["points_kept_apart"], 2)
                self.assertEqual(report["points_welded"], 0)
                self.assertEqual(report["points_written"], len(points))
                with open(self.path("out.obj")) as f:
                    written_uvs = sorted(tuple(round(float(x), 5) for x in line.split()[1:3])
                                         for line in f if line.startswith("vt "))
                self.assertEqual(written_uvs, sorted(tuple(round(x, 5) for x in t) for t in uvs))
                # the seam's two copies now share one position, and smoothing sees one vertex there
                mesh = read_mesh(self.path("out.obj"))
                at_seam = [k for k, p in enumerate(mesh.points) if abs(p[2] - 3 * math.cos(math.radians(40))) < 1e-5
                           and abs(p[0] - 3 * math.sin(math.radians(40))) < 1e-5]
                self.assertEqual(len(at_seam), 4)
                self.assertEqual(len({mesh.points[k] for k in at_seam}), 2)
                self.assertEqual(len({tuple(round(c, 6) for c in mesh.normals[k]) for k in at_seam}), 1)


if __name__ == "__main__":
    unittest.main()
