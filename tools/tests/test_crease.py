"""modelopt's creases end to end: sharp edges kept by default on files without normals, the file's
own hard edges kept and its UV seams smoothed over, --crease DEG and --crease off, and what the
summary and the JSON say."""

import json
import math
import os
import shutil
import subprocess
import tempfile
import unittest

from meshfiles import angle_deg, cube_soup, cylinder, face_normal, read_mesh, read_obj, read_obj_corners, unit, write_obj, write_stl

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
TOOL = os.environ.get("MODELOPT", "modelopt")
TIMEOUT = 120


def strip(columns, seam=None, hard=None, degrees=90.0, radius=4.0, rows=2):
    """A strip bent around y over `degrees` in `columns` facets, with its analytic smooth normals and
    a texture coordinate per point. Column `seam` is given twice, with the same normal and different
    u (a texture seam); column `hard` twice with the normals of the facets either side (an edge the
    author made hard). Returns points, normals, uvs and triangles, outward facing."""
    points, normals, uvs, faces = [], [], [], []
    left, right = [], []

    def add(p, n, uv):
        points.append(p)
        normals.append(n)
        uvs.append(uv)
        return len(points) - 1

    step = math.radians(degrees) / columns
    for c in range(columns + 1):
        a = c * step
        lcol, rcol = [], []
        for r in range(rows + 1):
            p = (radius * math.cos(a), float(r), radius * math.sin(a))
            uv = (c / columns, r / rows)
            if c == hard:
                lcol.append(add(p, (math.cos(a - step / 2), 0.0, math.sin(a - step / 2)), uv))
                rcol.append(add(p, (math.cos(a + step / 2), 0.0, math.sin(a + step / 2)), uv))
            else:
                i = add(p, (math.cos(a), 0.0, math.sin(a)), uv)
                lcol.append(i)
                rcol.append(add(p, normals[i], (uv[0] - 1.0, uv[1])) if c == seam else i)
        left.append(lcol)
        right.append(rcol)
    for c in range(columns):
        for r in range(rows):
            a, b, d, e = right[c][r], right[c][r + 1], left[c + 1][r], left[c + 1][r + 1]
            faces += [(a, b, e), (a, e, d)]
    return points, normals, uvs, faces


def write_obj_uv(path, points, normals, uvs, faces):
    with open(path, "w") as f:
        for p in points:
            f.write("v %r %r %r\n" % tuple(p))
        for t in uvs:
            f.write("vt %r %r\n" % tuple(t))
        for n in normals:
            f.write("vn %r %r %r\n" % tuple(n))
        for face in faces:
            f.write("f " + " ".join("%d/%d/%d" % (i + 1, i + 1, i + 1) for i in face) + "\n")


def read_obj_uv(path):
    """Per corner, in triangle order: (position, normal, uv) of an OBJ file with v/vt/vn corners."""
    v, vt, vn, faces = read_obj_corners(path)
    return [(v[i], vn[n], vt[t] if t is not None else None) for face in faces for i, t, n in face]


def key(p):
    return tuple(round(c, 4) + 0.0 for c in p)


class CreaseTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="modelopt-crease-")
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def run_tool(self, *args):
        result = subprocess.run([TOOL] + [str(a) for a in args], cwd=self.dir, capture_output=True, text=True,
                                timeout=TIMEOUT)
        return result.returncode, result.stdout, result.stderr

    def run_json(self, *args):
        rc, out, err = self.run_tool(*(list(args) + ["--json"]))
        self.assertEqual(rc, 0, err)
        return json.loads(out.splitlines()[0]), err

    def corner_normals(self, mesh):
        """(position key, face index, normal) of every corner."""
        return [(key(mesh.points[i]), f, mesh.normals[i]) for f, face in enumerate(mesh.faces) for i in face]

    # --- files without normals ---

    def test_cube_stl_keeps_its_edges_sharp_by_default(self):
        soup = cube_soup()
        write_stl(self.path("cube.stl"), soup)
        report, err = self.run_json("cube.stl", "-o", "out.ply")
        self.assertEqual(report["crease_source"], "angle")
        self.assertEqual(report["crease_angle"], 40)
        self.assertIn("hard edges: angle 40\N{DEGREE SIGN}", err)
        mesh = read_mesh(self.path("out.ply"))
        self.assertEqual(len(mesh.faces), 12)
        for face in mesh.faces:
            facet = face_normal(*(mesh.points[i] for i in face))
            for i in face:
                self.assertLess(angle_deg(mesh.normals[i], facet), 1e-4, "corner %r" % (mesh.points[i],))

    def test_the_crease_angle_decides_which_edges_stay(self):
        # a closed cylinder of 24 facets around (15 degrees apart) with fan caps (90 degrees off)
        points, faces = cylinder(24, rows=1, caps=True)
        soup = [tuple(points[i] for i in face) for face in faces]
        write_stl(self.path("cyl.stl"), soup)
        cases = [
            # (options, side smooth, rims sharp)
            ([], True, True),
            (["--crease", "10"], False, True),
            (["--crease", "100"], True, False),
            (["--crease", "off", "--weld", "0"], True, False),
        ]
        for options, side_smooth, rims_sharp in cases:
            with self.subTest(options=options):
                self.run_json("cyl.stl", "-o", "out.ply", "--angle", "0", *options)
                mesh = read_mesh(self.path("out.ply"))
                for f, face in enumerate(mesh.faces):
                    facet = face_normal(*(mesh.points[i] for i in face))
                    cap = abs(facet[2]) > 0.99
                    for i in face:
                        n, p = mesh.normals[i], mesh.points[i]
                        on_rim = abs(math.hypot(p[0], p[1]) - 1.0) < 1e-6
                        if cap and on_rim:
                            self.assertEqual(angle_deg(n, facet) < 1e-3, rims_sharp, "cap corner %r" % (p,))
                        elif not cap and not rims_sharp:
                            continue
                        elif not cap:
                            radial = unit((p[0], p[1], 0.0))
                            self.assertEqual(angle_deg(n, radial) < 1e-3, side_smooth, "side corner %r" % (p,))

    def test_bracket_stl_shades_like_the_bracket_obj(self):
        # the same part as an STL soup (z up, zero facet normals) and as CAD faces in OBJ groups:
        # every corner within 4 degrees, the difference only along tangent seams
        for name in ("bracket.obj", "bracket.stl"):
            shutil.copy(os.path.join(ROOT, "examples", name), self.path(name))
        self.run_json("bracket.obj", "-o", "from-obj.obj")
        report, _ = self.run_json("bracket.stl", "-o", "from-stl.obj")
        self.assertGreater(report["points_split"], 0)
        obj = read_mesh(self.path("from-obj.obj"))
        stl = read_mesh(self.path("from-stl.obj"))
        self.assertEqual(len(obj.faces), len(stl.faces))
        worst = 0.0
        for fo, fs in zip(obj.faces, stl.faces):
            for a, b in zip(fo, fs):
                po, ps = obj.points[a], stl.points[b]
                # the STL is the OBJ turned z up: (x, y, z) = (x, -z, y)
                self.assertLess(max(abs(ps[0] - po[0]), abs(ps[1] + po[2]), abs(ps[2] - po[1])), 1e-3)
                n = obj.normals[a]
                worst = max(worst, angle_deg((n[0], -n[2], n[1]), stl.normals[b]))
        self.assertLess(worst, 4.0)

    # --- files with normals ---

    def test_uv_seam_is_smoothed_over_and_uvs_kept(self):
        points, normals, uvs, faces = strip(8, seam=4)
        write_obj_uv(self.path("seam.obj"), points, normals, uvs, faces)
        # by default the file's normals are kept, the same on both sides of the seam
        for options, seam_closed in (([], True), (["--normals", "compute"], True),
                                     (["--normals", "compute", "--crease", "off"], False)):
            with self.subTest(options=options):
                report, _ = self.run_json("seam.obj", "-o", "out.obj", *options)
                self.assertEqual(report["points_split"], 0)
                corners = read_obj_uv(self.path("out.obj"))
                self.assertEqual(len(corners), 3 * len(faces))
                by_position = {}
                for (p, n, uv), face in zip(corners, (f for f in faces for _ in range(3))):
                    by_position.setdefault(key(p), set()).add(tuple(round(c, 6) for c in n))
                seam_x = key(points[[i for i, uv in enumerate(uvs) if uv[0] == 0.5][0]])[0]
                at_seam = [ns for k, ns in by_position.items() if k[0] == seam_x]
                self.assertTrue(at_seam)
                self.assertEqual(all(len(ns) == 1 for ns in at_seam), seam_closed)
                # every corner keeps its texture coordinate
                want = [uvs[i] for face in faces for i in face]
                for (p, n, uv), w in zip(corners, want):
                    self.assertAlmostEqual(uv[0], w[0], places=5)
                    self.assertAlmostEqual(uv[1], w[1], places=5)
        self.assertEqual(report["crease_source"], "off")

    def test_authored_hard_edge_stays_hard(self):
        # facets 11.25 degrees apart, well inside any crease angle: only the file's normals keep
        # the split column hard
        points, normals, uvs, faces = strip(8, hard=3)
        write_obj_uv(self.path("hard.obj"), points, normals, uvs, faces)
        hard_x = round(points[[i for i, uv in enumerate(uvs) if uv[0] == 3 / 8][0]][0], 4)
        for options, source, stays in (([], None, True), (["--normals", "compute"], "file normals", True),
                                       (["--normals", "compute", "--crease", "40"], "angle", False)):
            with self.subTest(options=options):
                report, _ = self.run_json("hard.obj", "-o", "out.obj", *options)
                self.assertEqual(report["crease_source"], source)
                self.assertEqual(report["meshes"][0]["crease_source"], source)
                self.assertEqual(report["meshes"][0]["normals"], "kept" if not options else "--normals compute")
                normals_at = {}
                for p, n, uv in read_obj_uv(self.path("out.obj")):
                    if round(p[0], 4) == hard_x:
                        normals_at.setdefault(key(p), set()).add(tuple(round(c, 5) for c in n))
                self.assertTrue(normals_at)
                self.assertEqual(all(len(ns) == 2 for ns in normals_at.values()), stays)

    def test_indexed_cube_points_split_and_counted(self):
        points = [(x, y, z) for z in (0.0, 1.0) for y in (0.0, 1.0) for x in (0.0, 1.0)]
        faces = [(0, 2, 3), (0, 3, 1), (4, 5, 7), (4, 7, 6), (0, 1, 5), (0, 5, 4), (2, 6, 7), (2, 7, 3),
                 (0, 4, 6), (0, 6, 2), (1, 3, 7), (1, 7, 5)]
        write_obj(self.path("cube.obj"), points, faces)
        report, err = self.run_json("cube.obj", "-o", "out.ply")
        self.assertEqual(report["points_split"], 16)
        self.assertEqual(report["meshes"][0]["points_split"], 16)
        self.assertEqual(report["points_written"], 24)
        self.assertIn("16 points split", err)
        report, err = self.run_json("cube.obj", "-o", "out.ply", "--crease", "off")
        self.assertEqual((report["points_split"], report["points_written"], report["crease_source"]), (0, 8, "off"))
        self.assertIsNone(report["crease_angle"])

    # --- the option ---

    def test_bad_crease_values_are_refused(self):
        write_stl(self.path("cube.stl"), cube_soup())
        for value in ("-1", "181", "nan", "sharp", ""):
            with self.subTest(value=value):
                rc, _, err = self.run_tool("cube.stl", "-o", "out.ply", "--crease", value)
                self.assertEqual(rc, 2)
                self.assertIn("--crease", err)
                self.assertFalse(os.path.exists(self.path("out.ply")))

    def test_help_explains_the_two_angles(self):
        rc, out, _ = self.run_tool("--help")
        self.assertEqual(rc, 0)
        self.assertIn("--crease", out)
        self.assertIn("The two angles", out)
        self.assertIn("40 degrees", out)


if __name__ == "__main__":
    unittest.main()
