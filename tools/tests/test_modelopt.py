"""modelopt end to end: the built tool (path in $MODELOPT) run on small files these tests write."""

import json
import math
import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest

from meshfiles import (CUBE_FACES, CUBE_POINTS, angle_deg, cube_soup, cylinder, face_normal, read_mesh, unit,
                       without_creases, write_obj, write_ply, write_stl, write_stl_ascii)

TOOL = os.environ.get("MODELOPT", "modelopt")
TIMEOUT = 60  # a hang (Assimp's PLY reader on a cut header did loop forever) fails instead of stalling


def run(args, cwd):
    result = subprocess.run([TOOL] + without_creases(args), cwd=cwd, capture_output=True, text=True, timeout=TIMEOUT)
    return result.returncode, result.stdout, result.stderr


def key(p):
    return tuple(round(c, 5) + 0.0 for c in p)


def cube_corner_normal(p):
    # the unit sum of the three distinct face normals at a corner of the unit cube
    return unit(tuple(1.0 if c > 0.5 else -1.0 for c in p))


class ToolTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="modelopt-test-")
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def run_ok(self, *args):
        rc, out, err = run(args, self.dir)
        self.assertEqual(rc, 0, err)
        return out, err

    def run_json(self, *args):
        out, _ = self.run_ok(*(list(args) + ["--json"]))
        lines = out.splitlines()
        self.assertEqual(len(lines), 1, out)
        return json.loads(lines[0])

    def assertNormalsNear(self, mesh, expected, tolerance=1e-6):
        """Every written point whose position `expected` names has that normal."""
        self.assertIsNotNone(mesh.normals, "the written file holds no normals")
        checked = 0
        for p, n in zip(mesh.points, mesh.normals):
            want = expected(p)
            if want is None:
                continue
            checked += 1
            for a, b in zip(n, want):
                self.assertAlmostEqual(a, b, delta=tolerance, msg="point %r: normal %r, expected %r" % (p, n, want))
        self.assertGreater(checked, 0)

    def assertAllPointsUsed(self, mesh):
        used = {i for f in mesh.faces for i in f}
        self.assertEqual(used, set(range(len(mesh.points))), "points that no triangle names were written")


def write_input(path, points, faces, binary=False):
    if path.endswith(".obj"):
        write_obj(path, points, faces)
    else:
        write_ply(path, points, faces, binary=binary)


# input files: (name, binary PLY)
INPUTS = [("in.obj", False), ("in.ply", False), ("inb.ply", True)]
OUTPUTS = ["out.obj", "out.ply"]


class NormalsTest(ToolTest):
    def convert(self, points, faces, source, target, *options, binary=False):
        write_input(self.path(source), points, faces, binary)
        self.run_ok(source, "-o", target, "-q", *options)
        return read_mesh(self.path(target))

    def test_cube_corners_get_the_sum_of_their_three_faces(self):
        # the sides' diagonals run different ways: a corner meets one or two triangles of a side,
        # which must count once either way
        for source, binary in INPUTS:
            for target in OUTPUTS:
                with self.subTest(source=source, target=target):
                    mesh = self.convert(CUBE_POINTS, CUBE_FACES, source, target, binary=binary)
                    self.assertEqual(len(mesh.points), 8)
                    self.assertEqual(len(mesh.faces), 12)
                    self.assertEqual({key(p) for p in mesh.points}, {key(p) for p in CUBE_POINTS})
                    self.assertNormalsNear(mesh, cube_corner_normal)

    def test_written_files_read_back(self):
        # what the tool writes passes its own checks on the way in (the PLY structure check among
        # them), and smoothing what it smoothed changes nothing
        write_ply(self.path("cube.ply"), CUBE_POINTS, CUBE_FACES)
        for first, fmt in (("one.ply", "ply"), ("one.ply", "plyb"), ("one.obj", "obj"), ("one.stl", "stl")):
            with self.subTest(format=fmt):
                self.run_ok("cube.ply", "-o", first, "--format", fmt, "-q")
                self.run_ok(first, "-o", "two.ply", "-q", *(["--weld", "0"] if fmt == "stl" else []))
                mesh = read_mesh(self.path("two.ply"))
                self.assertEqual(len(mesh.points), 8)
                self.assertNormalsNear(mesh, cube_corner_normal)

    def test_faces_without_corners_are_dropped(self):
        # a PLY face list of length 0 holds nothing (Assimp's triangulation once aborted on it)
        write_ply(self.path("empty-face.ply"), CUBE_POINTS, CUBE_FACES + [()])
        report = self.run_json("empty-face.ply", "-o", "out.ply")
        self.assertEqual(report["triangles_written"], 12)
        self.assertNormalsNear(read_mesh(self.path("out.ply")), cube_corner_normal)

    def test_normals_in_the_file_are_replaced(self):
        # every vertex given (0, 0, 1): one shared normal keeps the points shared, and it is replaced
        write_obj(self.path("given.obj"), CUBE_POINTS, CUBE_FACES, normals=[(0.0, 0.0, 1.0)] * 8)
        self.run_ok("given.obj", "-o", "out.ply", "-q")
        mesh = read_mesh(self.path("out.ply"))
        self.assertEqual(len(mesh.points), 8)
        self.assertNormalsNear(mesh, cube_corner_normal)

    def test_flat_shaded_file_keeps_face_normals_unless_welded(self):
        # one normal per side: each side's corners are their own points, so each gets its side's
        # normal; welding joins the corners again
        soup = cube_soup()
        points = [p for tri in soup for p in tri]
        faces = [(3 * t, 3 * t + 1, 3 * t + 2) for t in range(len(soup))]
        normals = [face_normal(*tri) for tri in soup for _ in range(3)]
        write_obj(self.path("flat.obj"), points, faces, normals=normals)
        self.run_ok("flat.obj", "-o", "flat.ply", "-q")
        mesh = read_mesh(self.path("flat.ply"))
        self.assertEqual(len(mesh.points), 24)
        for face in mesh.faces:
            n = face_normal(*(mesh.points[i] for i in face))
            for i in face:
                self.assertLess(angle_deg(mesh.normals[i], n), 1e-4)
        self.run_ok("flat.obj", "-o", "welded.ply", "--weld", "0", "-q")
        mesh = read_mesh(self.path("welded.ply"))
        self.assertEqual(len(mesh.points), 8)
        self.assertNormalsNear(mesh, cube_corner_normal)

    def test_cylinder_side_is_radial_and_rims_add_the_cap(self):
        segments = 32
        points, faces = cylinder(segments, radius=1.0, height=2.0, rows=2, caps=True)
        rim = 2.0 * math.cos(math.pi / segments)  # length of the sum of two neighbouring side facets

        def expected(p):
            radial = (p[0], p[1], 0.0)
            if abs(p[0]) < 1e-9 and abs(p[1]) < 1e-9:
                return (0.0, 0.0, -1.0 if p[2] < 1.0 else 1.0)  # a cap's centre
            if abs(p[2] - 1.0) < 1e-9:
                return radial  # middle ring: two side facets, no cap
            return unit((rim * p[0], rim * p[1], -1.0 if p[2] < 1.0 else 1.0))

        for source, binary in INPUTS:
            for target in OUTPUTS:
                with self.subTest(source=source, target=target):
                    mesh = self.convert(points, faces, source, target, binary=binary)
                    self.assertEqual(len(mesh.points), len(points))
                    self.assertNormalsNear(mesh, expected)

    def test_open_cylinder_is_radial_everywhere(self):
        points, faces = cylinder(48, radius=3.0, height=1.0)
        mesh = self.convert(points, faces, "open.obj", "open-out.obj")
        self.assertNormalsNear(mesh, lambda p: unit((p[0], p[1], 0.0)))

    def test_angle_option_merges_facets_within_it(self):
        # side facets of a 32-gon are 11.25 degrees apart: with --angle 20 a middle-ring point keeps
        # only the first facet it meets, 5.625 degrees off the radial direction; with 10 it keeps both
        segments = 32
        points, faces = cylinder(segments, rows=2)
        middle = [i for i, p in enumerate(points) if abs(p[2] - 1.0) < 1e-9]
        for angle, off in (("20", 180.0 / segments), ("10", 0.0)):
            with self.subTest(angle=angle):
                mesh = self.convert(points, faces, "cyl.ply", "cyl-%s.ply" % angle, "--angle", angle)
                for i in middle:
                    radial = (points[i][0], points[i][1], 0.0)
                    self.assertAlmostEqual(angle_deg(mesh.normals[i], radial), off, delta=1e-3)


def jittered_soup():
    """The cube's triangles each with their own corners, every corner moved along x by its own
    multiple of 1e-5, so that no two coincide."""
    soup = []
    for t, tri in enumerate(cube_soup()):
        soup.append(tuple((p[0] + 1e-5 * (3 * t + c), p[1], p[2]) for c, p in enumerate(tri)))
    return soup


class WeldTest(ToolTest):
    def test_welded_soup_is_written_indexed(self):
        for source in ("soup.stl", "soup-ascii.stl"):
            for target in OUTPUTS:
                with self.subTest(source=source, target=target):
                    (write_stl if source == "soup.stl" else write_stl_ascii)(self.path(source), cube_soup())
                    report = self.run_json(source, "-o", target, "--weld", "0")
                    # with a weld to follow, the reader joins the corners by position: the weld
                    # finds nothing left to merge
                    self.assertEqual(report["points"], 8)
                    self.assertEqual(report["points_welded"], 0)
                    self.assertEqual(report["meshes"][0]["points_removed"], 0)
                    self.assertEqual(report["points_written"], 8)
                    self.assertEqual(report["triangles_written"], 12)
                    mesh = read_mesh(self.path(target))
                    self.assertEqual(len(mesh.points), 8)
                    self.assertEqual(len(mesh.faces), 12)
                    self.assertAllPointsUsed(mesh)
                    self.assertNormalsNear(mesh, cube_corner_normal)

    def test_soup_without_weld_keeps_facet_normals(self):
        write_stl(self.path("soup.stl"), cube_soup())
        report = self.run_json("soup.stl", "-o", "soup.ply")
        self.assertEqual(report["points_written"], 24)
        mesh = read_mesh(self.path("soup.ply"))
        for face in mesh.faces:
            n = face_normal(*(mesh.points[i] for i in face))
            for i in face:
                self.assertLess(angle_deg(mesh.normals[i], n), 1e-4)

    def test_weld_distance(self):
        write_stl(self.path("jitter.stl"), jittered_soup())
        cases = [  # distance, points welded, points written
            ("0", 0, 36),
            ("1e-6", 0, 36),  # below the 1e-5 steps between corners
            ("1e-3", 28, 8),
        ]
        for distance, welded, written in cases:
            with self.subTest(distance=distance):
                report = self.run_json("jitter.stl", "-o", "jitter.ply", "--weld", distance)
                self.assertEqual(report["points"], 36)
                self.assertEqual(report["points_welded"], welded)
                self.assertEqual(report["points_written"], written)
                mesh = read_mesh(self.path("jitter.ply"))
                self.assertEqual(len(mesh.points), written)
                self.assertAllPointsUsed(mesh)
        # welded to the first corner of each group: the normals are those of a cube within the jitter
        self.assertNormalsNear(read_mesh(self.path("jitter.ply")), cube_corner_normal, tolerance=1e-3)

    def test_soup_joined_as_read_welds_as_its_corners_do(self):
        # with a preview the reader keeps each facet's corners and the weld merges them; without,
        # it joins them by position first: the written files must not tell the two apart
        write_stl(self.path("soup.stl"), cube_soup())
        write_stl(self.path("jitter.stl"), jittered_soup())
        for source in ("soup.stl", "jitter.stl"):
            for distance in ("0", "1e-6", "1e-3"):
                with self.subTest(source=source, distance=distance):
                    written = []
                    for extra in ([], ["--preview", "view.png", "--preview-size", "60x20"]):
                        self.run_ok(source, "-o", "out.ply", "--weld", distance, "-f", *extra)
                        with open(self.path("out.ply"), "rb") as f:
                            written.append(f.read())
                    self.assertEqual(written[0], written[1])

    def test_points_no_triangle_names_are_left_out(self):
        points = CUBE_POINTS + [(5.0, 5.0, 5.0)]  # named by no triangle
        write_ply(self.path("extra.ply"), points, CUBE_FACES)
        report = self.run_json("extra.ply", "-o", "extra-out.ply", "--weld", "0")
        self.assertEqual(report["points_written"], 8)
        mesh = read_mesh(self.path("extra-out.ply"))
        self.assertNotIn(key((5.0, 5.0, 5.0)), {key(p) for p in mesh.points})
        self.assertAllPointsUsed(mesh)


class OverlayTest(ToolTest):
    CUBE_LENGTH = 0.04 * math.sqrt(3.0)  # 4% of the unit cube's diagonal

    def check_markers(self, mesh, originals, length):
        """One marker triangle (p, p + (length / 10, 0, 0), p + length * normal) per original point,
        to 32-bit precision."""
        scale = max(abs(c) for p in originals for c in p)
        near = lambda a, b: all(abs(x - y) <= 1e-6 * scale for x, y in zip(a, b))
        marked = set()
        for face in mesh.faces:
            p, a, b = (mesh.points[i] for i in face)
            if not near(a, (p[0] + length / 10, p[1], p[2])):
                continue
            n = cube_corner_normal(tuple(c / scale for c in p))
            self.assertTrue(near(b, tuple(p[d] + length * n[d] for d in range(3))), (p, b))
            self.assertNotIn(key(p), marked)
            marked.add(key(p))
        self.assertEqual(marked, {key(p) for p in originals})

    def obj_groups(self, path):
        """The faces of an OBJ file by the group they follow ("" before any group)."""
        groups, current = {}, ""
        with open(path) as f:
            for line in f:
                if line.startswith("g "):
                    current = line[2:].strip()
                elif line.startswith("f "):
                    groups[current] = groups.get(current, 0) + 1
        return groups

    def test_each_vertex_gets_a_marker_triangle_in_a_mesh_of_its_own(self):
        write_ply(self.path("cube.ply"), CUBE_POINTS, CUBE_FACES)
        for target in OUTPUTS:
            with self.subTest(target=target):
                report = self.run_json("cube.ply", "-o", target, "--overlay")
                self.assertEqual(report["overlay_triangles"], 8)
                # the markers' mesh repeats the 8 points its triangles start from
                self.assertEqual(report["points_written"], 8 + 24)
                self.assertEqual(report["triangles_written"], 12 + 8)
                mesh = read_mesh(self.path(target))
                self.assertEqual(len(mesh.faces), 20)
                self.check_markers(mesh, CUBE_POINTS, self.CUBE_LENGTH)
                # the part's own triangles are still there, with their smoothed normals
                faces = {tuple(key(mesh.points[i]) for i in f) for f in mesh.faces}
                for f in CUBE_FACES:
                    self.assertIn(tuple(key(CUBE_POINTS[i]) for i in f), faces)
        # a format with meshes keeps the markers apart, named for what they are (PLY has one mesh)
        self.assertEqual(self.obj_groups(self.path("out.obj")), {"": 12, "mesh0_normals": 8})

    def test_markers_are_named_after_their_mesh(self):
        write_obj(self.path("part.obj"), CUBE_POINTS, CUBE_FACES, extra="")
        with open(self.path("part.obj")) as f:
            text = f.read()
        with open(self.path("part.obj"), "w") as f:
            f.write("g bracket\n" + text)
        self.run_ok("part.obj", "-o", "out.obj", "--overlay", "-q")
        self.assertEqual(self.obj_groups(self.path("out.obj")), {"bracket": 12, "bracket_normals": 8})

    def test_length_follows_the_model_or_the_option(self):
        for scale, options, length in ((1.0, [], self.CUBE_LENGTH), (250.0, [], 250.0 * self.CUBE_LENGTH),
                                       (250.0, ["--overlay-length", "2.5"], 2.5)):
            with self.subTest(scale=scale, options=options):
                points = [tuple(scale * c for c in p) for p in CUBE_POINTS]
                write_ply(self.path("cube.ply"), points, CUBE_FACES)
                self.run_ok("cube.ply", "-o", "out.ply", "--overlay", "-q", *options)
                self.check_markers(read_mesh(self.path("out.ply")), points, length)

    def test_overlay_follows_the_weld(self):
        # welded first: one marker per welded point, none for the points the weld left unused
        write_stl(self.path("soup.stl"), cube_soup())
        report = self.run_json("soup.stl", "-o", "soup.obj", "--weld", "0", "--overlay")
        self.assertEqual(report["overlay_triangles"], 8)
        self.check_markers(read_mesh(self.path("soup.obj")), CUBE_POINTS, self.CUBE_LENGTH)

    def test_without_the_option_there_is_no_overlay(self):
        write_ply(self.path("cube.ply"), CUBE_POINTS, CUBE_FACES)
        report = self.run_json("cube.ply", "-o", "plain.ply")
        self.assertEqual(report["overlay_triangles"], 0)
        self.assertEqual(len(read_mesh(self.path("plain.ply")).faces), 12)

    def test_bad_lengths_are_refused(self):
        write_ply(self.path("cube.ply"), CUBE_POINTS, CUBE_FACES)
        for options, said in ((["--overlay", "--overlay-length", "0"], "'0'"),
                              (["--overlay", "--overlay-length", "-1"], "'-1'"),
                              (["--overlay", "--overlay-length", "nan"], "'nan'"),
                              (["--overlay-length", "1"], "--overlay")):
            with self.subTest(options=options):
                rc, _, err = run(["cube.ply", "-o", "x.ply"] + options, self.dir)
                self.assertEqual(rc, 2, err)
                self.assertIn(said, err)
                self.assertFalse(os.path.exists(self.path("x.ply")))


def cube_ply_text():
    path = tempfile.mktemp(suffix=".ply")
    write_ply(path, CUBE_POINTS, CUBE_FACES)
    with open(path, "rb") as f:
        data = f.read()
    os.remove(path)
    return data


def cube_ply_binary():
    path = tempfile.mktemp(suffix=".ply")
    write_ply(path, CUBE_POINTS, CUBE_FACES, binary=True)
    with open(path, "rb") as f:
        data = f.read()
    os.remove(path)
    return data


def stl_bytes(ascii_text, copies=1):
    path = tempfile.mktemp(suffix=".stl")
    (write_stl_ascii if ascii_text else write_stl)(path, cube_soup() * copies)
    with open(path, "rb") as f:
        data = f.read()
    os.remove(path)
    return data


PLY_HEADER_4 = (b"ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\nproperty float z\n"
                b"element face %d\nproperty list uchar int vertex_indices\nend_header\n1 1 1\n2 1 1\n1 2 1\n1 1 2\n")
CUBE_OBJ = "".join("v %r %r %r\n" % p for p in CUBE_POINTS) + "".join(
    "f %d %d %d\n" % tuple(i + 1 for i in f) for f in CUBE_FACES)

# (what, input files {name: bytes}, arguments, name the line must hold, reason it must match)
FILE_ERRORS = [
    ("missing file", {}, ["missing.obj", "-o", "out/x.obj"], "missing.obj", r"No such file or directory"),
    ("directory", {"adir.obj/": None}, ["adir.obj", "-o", "out/x.obj"], "adir.obj", r"is a directory"),
    ("empty file", {"empty.obj": b""}, ["empty.obj", "-o", "out/x.obj"], "empty.obj", r"."),
    ("OBJ without faces", {"nofaces.obj": b"v 0 0 0\nv 1 0 0\nv 0 1 0\n" * 20}, ["nofaces.obj", "-o", "out/x.obj"],
     "nofaces.obj", r"no triangles"),
    ("OBJ face naming a missing vertex", {"far.obj": b"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\nf 1 2 9\n"},
     ["far.obj", "-o", "out/x.obj"], "far.obj", r"out of range"),
    ("PLY with a bad magic number", {"magic.ply": b"plx\n" + cube_ply_text()[4:]}, ["magic.ply", "-o", "out/x.ply"],
     "magic.ply", r"magic"),
    ("PLY header cut short", {"head.ply": cube_ply_text()[:40]}, ["head.ply", "-o", "out/x.ply"], "head.ply",
     r"truncated PLY file: the header has no end_header line"),
    # a header line the check does not follow (here a property type) is refused: Assimp loops on this
    # header, which never ends, and writes past its buffers on some others
    ("PLY header cut short after an unknown type", {"odd.ply": b"ply\nformat ascii 1.0\nelement vertex 3\n"
                                                    b"property float0 x\n0 0 0\n1 0 0\n0 1 0\n"},
     ["odd.ply", "-o", "out/x.ply"], "odd.ply", r"malformed PLY file: the header line 'property float0 x'"),
    ("PLY element named twice", {"twice.ply": cube_ply_text().replace(b"element face", b"element vertex 8\n"
                                                                       b"property float x\nelement face")},
     ["twice.ply", "-o", "out/x.ply"], "twice.ply", r"declares the element 'vertex' twice"),
    ("PLY property named twice", {"prop.ply": cube_ply_text().replace(b"property float y", b"property float x")},
     ["prop.ply", "-o", "out/x.ply"], "prop.ply", r"the element 'vertex' has the property 'x' twice"),
    # Assimp reads any file whose first three letters are "ply" as PLY, and loops on this one too
    ("PLY magic run into the next bytes", {"run.ply": b"ply\xff\xff\nformat ascii 1.0\nelement vertex 3\n"},
     ["run.ply", "-o", "out/x.ply"], "run.ply", r"truncated PLY file: the header has no end_header line"),
    # Assimp ends a header line at a NUL too, reads other lines than the check and writes past its buffers
    ("PLY header with a NUL byte", {"nul.ply": cube_ply_text().replace(b"property float y", b"property flo\0at y")},
     ["nul.ply", "-o", "out/x.ply"], "nul.ply", r"malformed PLY file: a header line holds a control character"),
    ("ASCII PLY cut between faces", {"cut.ply": cube_ply_text().rsplit(b"\n", 3)[0] + b"\n"},
     ["cut.ply", "-o", "out/x.ply"], "cut.ply", r"truncated PLY file: it ends in face 10 of 12"),
    ("ASCII PLY cut in its last face", {"cut.ply": cube_ply_text()[:-3]}, ["cut.ply", "-o", "out/x.ply"], "cut.ply",
     r"truncated PLY file: it ends in face 11 of 12"),
    ("binary PLY cut in its points", {"cutb.ply": cube_ply_binary()[:-12 * 13 - 30]}, ["cutb.ply", "-o", "out/x.ply"],
     "cutb.ply", r"truncated PLY file: it ends in vertex 5 of 8"),
    ("binary PLY cut in its faces", {"cutb.ply": cube_ply_binary()[:-5]}, ["cutb.ply", "-o", "out/x.ply"],
     "cutb.ply", r"truncated PLY file: it ends in face 11 of 12"),
    ("PLY list length that is no number", {"len.ply": PLY_HEADER_4 % 1 + b"x 0 1 2\n"},
     ["len.ply", "-o", "out/x.ply"], "len.ply", r"malformed PLY file: face 0 has the list length 'x'"),
    # read natively as 3 once, while Assimp reads it as a list of no corners
    ("PLY list length with a sign", {"sign.ply": PLY_HEADER_4 % 1 + b"+3 0 1 2\n"}, ["sign.ply", "-o", "out/x.ply"],
     "sign.ply", r"malformed PLY file: face 0 has the list length '\+3'"),
    ("binary STL cut short", {"cut.stl": stl_bytes(False)[:-20]}, ["cut.stl", "-o", "out/x.ply"], "cut.stl", r"STL"),
    ("ASCII STL cut short", {"cuta.stl": stl_bytes(True)[:-40]}, ["cuta.stl", "-o", "out/x.ply"], "cuta.stl",
     r"truncated ASCII STL file"),
    # the reader quotes the rest of the file in its message: the line stays short all the same
    ("ASCII STL with a bad number", {"nan.stl": stl_bytes(True, 50).replace(b"vertex 0.0", b"vertex x.0", 1)},
     ["nan.stl", "-o", "out/x.ply"], "nan.stl", r"real number"),
    ("PLY faces without corners alone", {"hollow.ply": PLY_HEADER_4 % 2 + b"0\n0\n"}, ["hollow.ply", "-o", "out/x.ply"],
     "hollow.ply", r"the file holds no triangles$"),
    ("every triangle names a missing vertex", {"none.ply": PLY_HEADER_4 % 1 + b"3 0 1 7\n"},
     ["none.ply", "-o", "out/x.ply"], "none.ply", r"no triangles left to write"),
    ("unknown output extension", {"cube.obj": CUBE_OBJ.encode()}, ["cube.obj", "-o", "out/x.xyz"], "cube.obj",
     r"no export format for its extension"),
    ("unknown output format", {"cube.obj": CUBE_OBJ.encode()}, ["cube.obj", "-o", "out/x.obj", "--format", "nope"],
     "cube.obj", r"unknown output format 'nope'"),
]

# options the command line refuses: (arguments after the input, option named, reason)
OPTION_ERRORS = [
    (["--point-chunk", "-1"], "--point-chunk", r"'-1' is not a chunk size"),
    (["--face-chunk", "0"], "--face-chunk", r"'0' is not a chunk size"),
    (["--point-chunk", "1.5"], "--point-chunk", r"1\.5"),
    (["--angle", "abc"], "--angle", r"'abc' is not an angle"),
    (["--angle", "181"], "--angle", r"'181' is not an angle"),
    (["--angle", "nan"], "--angle", r"'nan' is not an angle"),
    (["--weld", "-1"], "--weld", r"'-1' is not a distance"),
    (["--weld", "far"], "--weld", r"'far' is not a distance"),
    (["--normals", "keep"], "--normals", r"'keep' is not auto or compute"),
    (["-j", "0"], "--jobs", r"'0' is not a job count"),
    (["--no-such-option"], "--no-such-option", r"."),
]


class ErrorsTest(ToolTest):
    def files(self):
        contents = {}
        for name in os.listdir(self.dir):
            if os.path.isfile(self.path(name)):
                with open(self.path(name), "rb") as f:
                    contents[name] = f.read()
        return contents

    def check_failure(self, args, name, reason, status=2, usage=False):
        # the output's directory exists: a missing one would be the error found first
        os.makedirs(self.path("out"), exist_ok=True)
        before = self.files()
        rc, out, err = run(args, self.dir)
        self.assertEqual(rc, status, err)
        lines = err.splitlines()
        self.assertEqual(len(lines), 1, "one line on stderr: %r" % err)
        self.assertTrue(lines[0].startswith("modelopt: "), lines[0])
        self.assertLess(len(lines[0]), 300, lines[0])
        self.assertIn(name, lines[0])
        self.assertRegex(lines[0], reason)
        # a wrong command line points to the help; a file's failure does not
        self.assertEqual(lines[0].endswith(" (see modelopt --help)"), usage, lines[0])
        self.assertEqual(out, "")
        # nothing written: no output, no temporary file
        self.assertEqual(os.listdir(self.path("out")), [])
        self.assertEqual(self.files(), before, "the inputs changed, or files appeared")

    def test_files_that_cannot_be_read_or_written(self):
        for what, files, args, name, reason in FILE_ERRORS:
            with self.subTest(what):
                shutil.rmtree(self.dir)
                os.mkdir(self.dir)
                for file, data in files.items():
                    if data is None:
                        os.mkdir(self.path(file.rstrip("/")))
                    else:
                        with open(self.path(file), "wb") as f:
                            f.write(data)
                self.check_failure(args, name, reason)

    @unittest.skipIf(os.geteuid() == 0, "root reads any file")
    def test_unreadable_file(self):
        write_obj(self.path("locked.obj"), CUBE_POINTS, CUBE_FACES)
        os.chmod(self.path("locked.obj"), 0)
        self.check_failure(["locked.obj", "-o", "out/x.obj"], "locked.obj", r"Permission denied")

    def test_bad_option_values(self):
        write_obj(self.path("cube.obj"), CUBE_POINTS, CUBE_FACES)
        for extra, option, reason in OPTION_ERRORS:
            with self.subTest(extra=extra):
                self.check_failure(["cube.obj", "-o", "out/x.obj"] + extra, option, reason, usage=True)

    def test_where_the_output_goes_must_be_clear(self):
        write_obj(self.path("a.obj"), CUBE_POINTS, CUBE_FACES)
        write_obj(self.path("b.obj"), CUBE_POINTS, CUBE_FACES)
        cases = [
            (["a.obj"], r"no output"),
            (["a.obj", "b.obj", "-o", "out/x.obj"], r"--out-dir"),
            (["a.obj", "-o", "out/x.obj", "--out-dir", "out"], r"exclude each other"),
        ]
        for args, reason in cases:
            with self.subTest(args=args):
                self.check_failure(args, "modelopt", reason, usage=True)

    def test_one_bad_file_does_not_stop_the_others(self):
        write_obj(self.path("good.obj"), CUBE_POINTS, CUBE_FACES)
        rc, _, err = run(["good.obj", "missing.obj", "--out-dir", "out", "-q"], self.dir)
        self.assertEqual(rc, 2)
        self.assertEqual(err.splitlines(), ["modelopt: missing.obj: No such file or directory"])
        self.assertTrue(os.path.exists(self.path("out/good.obj")))
        self.assertFalse(os.path.exists(self.path("out/missing.obj")))


def refused_ply(path, normal=(1.0, 0.0, 0.0)):
    """Two triangles, the second naming point 7 of 4, which refuses the mesh. Every point is given
    `normal`."""
    points = [(1.0, 1.0, 1.0), (2.0, 1.0, 1.0), (1.0, 2.0, 1.0), (1.0, 1.0, 2.0)]
    write_ply(path, points, [(0, 1, 2), (0, 1, 7)], normals=[normal] * 4)
    return points


class RefusedTest(ToolTest):
    """A triangle that names a missing vertex: only PLY among the formats here lets one through (the
    OBJ reader refuses the file, ErrorsTest), and the mesh is then written as read, exit status 1."""

    def test_refused_mesh_is_written_as_read(self):
        points = refused_ply(self.path("bad.ply"))
        rc, out, err = run(["bad.ply", "-o", "out.ply", "--json"], self.dir)
        self.assertEqual(rc, 1, err)
        lines = err.splitlines()
        self.assertEqual(len(lines), 2, err)
        self.assertEqual(lines[0], "modelopt: bad.ply: warning: left out 1 triangle naming a missing vertex")
        self.assertIn("refused (a triangle names a missing vertex)", lines[1])
        report = json.loads(out)
        self.assertEqual((report["status"], report["exit_status"]), ("refused", 1))
        self.assertTrue(report["meshes"][0]["refused"])
        mesh = read_mesh(self.path("out.ply"))
        self.assertEqual(mesh.faces, [(0, 1, 2)])  # the one that names existing points
        self.assertEqual([key(p) for p in mesh.points], [key(p) for p in points])
        self.assertEqual(mesh.normals, [(1.0, 0.0, 0.0)] * 4)  # not smoothed, which gives (0, 0, 1)

    def test_one_status_wherever_the_points_lie(self):
        # a missing index reads as the origin: with a corner there too, the library would skip the
        # triangle as degenerate instead of refusing the mesh
        for first in ((0.0, 0.0, 0.0), (1.0, 1.0, 1.0)):
            for crease in ([], ["--crease", "off"], ["--crease", "30"]):
                with self.subTest(first=first, crease=crease):
                    points = [first, (2.0, 1.0, 1.0), (1.0, 2.0, 1.0), (1.0, 1.0, 2.0)]
                    write_ply(self.path("bad.ply"), points, [(0, 1, 2), (0, 1, 7)])
                    rc, out, err = run(["bad.ply", "-o", "out.ply", "--json", "-q"] + crease, self.dir)
                    self.assertEqual(rc, 1, err)
                    self.assertTrue(json.loads(out)["meshes"][0]["refused"])

    def test_refusal_in_a_batch(self):
        refused_ply(self.path("bad.ply"))
        write_obj(self.path("good.obj"), CUBE_POINTS, CUBE_FACES)
        cases = [  # inputs, exit status, outputs written
            (["bad.ply", "good.obj"], 1, ["bad.ply", "good.obj"]),
            (["good.obj", "bad.ply", "missing.obj"], 2, ["bad.ply", "good.obj"]),
        ]
        for inputs, status, written in cases:
            with self.subTest(inputs=inputs):
                shutil.rmtree(self.path("out"), ignore_errors=True)
                rc, _, err = run(inputs + ["--out-dir", "out", "-j", "2", "-q"], self.dir)
                self.assertEqual(rc, status, err)
                self.assertEqual(sorted(f for f in os.listdir(self.path("out")) if not f.endswith(".mtl")), written)
        self.assertNormalsNear(read_mesh(self.path("out/good.obj")), cube_corner_normal)


class InPlaceTest(ToolTest):
    def setUp(self):
        super().setUp()
        write_ply(self.path("cube.ply"), CUBE_POINTS, CUBE_FACES)
        os.chmod(self.path("cube.ply"), 0o640)
        with open(self.path("cube.ply"), "rb") as f:
            self.original = f.read()

    def test_writing_over_the_input_needs_the_option(self):
        os.symlink("cube.ply", self.path("link.ply"))
        os.link(self.path("cube.ply"), self.path("hard.ply"))
        for output in ("cube.ply", "./cube.ply", os.path.join(self.dir, "cube.ply"), "link.ply", "hard.ply"):
            with self.subTest(output=output):
                listing = sorted(os.listdir(self.dir))
                rc, _, err = run(["cube.ply", "-o", output], self.dir)
                self.assertEqual(rc, 2)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertRegex(err, r"^modelopt: cube\.ply: the output .* is the input file; give --in-place")
                with open(self.path("cube.ply"), "rb") as f:
                    self.assertEqual(f.read(), self.original)
                self.assertEqual(sorted(os.listdir(self.dir)), listing)
        with self.subTest("--out-dir ."):
            rc, _, err = run(["cube.ply", "--out-dir", "."], self.dir)
            self.assertEqual(rc, 2)
            self.assertIn("give --in-place", err)

    def test_in_place_replaces_the_file_and_keeps_its_mode(self):
        for args in (["cube.ply", "--in-place"], ["cube.ply", "-o", "cube.ply", "--in-place"]):
            with self.subTest(args=args):
                with open(self.path("cube.ply"), "wb") as f:
                    f.write(self.original)
                self.run_ok(*(args + ["-q"]))
                self.assertNormalsNear(read_mesh(self.path("cube.ply")), cube_corner_normal)
                self.assertEqual(os.stat(self.path("cube.ply")).st_mode & 0o777, 0o640)
                self.assertEqual(os.listdir(self.dir), ["cube.ply"])  # no temporary file left


    def test_in_place_refuses_a_format_of_another_extension(self):
        for fmt in ("obj", "stl", "glb"):
            with self.subTest(format=fmt):
                rc, _, err = run(["cube.ply", "--in-place", "--format", fmt], self.dir)
                self.assertEqual(rc, 2, err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn("give -o cube.%s" % fmt, err)
                with open(self.path("cube.ply"), "rb") as f:
                    self.assertEqual(f.read(), self.original)
                self.assertEqual(os.listdir(self.dir), ["cube.ply"])
        # the extension matched in any case, and a form of the same format, are written
        os.rename(self.path("cube.ply"), self.path("CUBE.PLY"))
        self.run_ok("CUBE.PLY", "--in-place", "--format", "ply", "-q")
        os.rename(self.path("CUBE.PLY"), self.path("cube.ply"))
        self.assertNormalsNear(read_mesh(self.path("cube.ply")), cube_corner_normal)


def binary_stl(points, faces, header=b"exported by a tool that does not write solid"):
    """A binary STL soup of `faces`, zero facet normals, with an 80-byte `header`."""
    out = header.ljust(80, b" ")[:80] + struct.pack("<I", len(faces))
    for f in faces:
        out += struct.pack("<3f", 0, 0, 0) + b"".join(struct.pack("<3f", *points[i]) for i in f) + b"\0\0"
    return out


class InputTest(ToolTest):
    """Standard input, and inputs whose extension is missing or lies: the format from --input-format
    or from the bytes, or one line that says it cannot be told."""

    def setUp(self):
        super().setUp()
        self.stl = binary_stl(CUBE_POINTS, CUBE_FACES)
        write_ply(self.path("cube.ply"), CUBE_POINTS, CUBE_FACES)
        write_obj(self.path("cube.obj"), CUBE_POINTS, CUBE_FACES)
        self.run_ok("cube.obj", "-o", "cube.glb", "-q")
        with open(self.path("cube.stl"), "wb") as f:
            f.write(self.stl)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def run_input(self, args, data):
        result = subprocess.run([TOOL] + args, cwd=self.dir, input=data, capture_output=True, timeout=TIMEOUT)
        return result.returncode, result.stderr.decode(errors="replace")

    def test_standard_input_and_names_that_do_not_say_the_format(self):
        ascii_stl = b"solid cube\n" + b"".join(
            b"facet normal 0 0 0\nouter loop\n" + b"".join(b"vertex %g %g %g\n" % CUBE_POINTS[i] for i in f) +
            b"endloop\nendfacet\n" for f in CUBE_FACES) + b"endsolid cube\n"
        cases = [  # what, arguments (- reads `data`), data, a warning expected
            ("binary STL on stdin, told", ["-", "--input-format", "stl"], self.stl, None),
            ("binary STL on stdin whose header has no solid", ["-"], self.stl, None),
            ("binary STL whose header says solid", ["-"], binary_stl(CUBE_POINTS, CUBE_FACES, b"solid x"), None),
            ("ASCII STL on stdin", ["-"], ascii_stl, None),
            ("PLY on stdin", ["-"], self.read("cube.ply"), None),
            ("OBJ on stdin", ["-"], self.read("cube.obj"), None),
            ("GLB on stdin", ["-"], self.read("cube.glb"), None),
            ("GLB through /dev/stdin", ["/dev/stdin"], self.read("cube.glb"), None),
            ("binary STL named .obj", ["lie.obj"], self.stl, "read as STL: the file's content is that format, not .obj"),
            ("PLY named .stl", ["lie.stl"], self.read("cube.ply"), "read as PLY"),
            ("binary STL without an extension", ["noext"], self.stl, None),
        ]
        for what, args, data, warning in cases:
            with self.subTest(what):
                named = args[0] not in ("-", "/dev/stdin")
                if named:
                    with open(self.path(args[0]), "wb") as f:
                        f.write(data)
                rc, err = self.run_input(args + ["-o", "out.ply"], None if named else data)
                self.assertEqual(rc, 0, err)
                if warning:
                    self.assertIn(warning, err)
                else:
                    self.assertNotIn("warning", err)
                mesh = read_mesh(self.path("out.ply"))
                self.assertEqual(len(mesh.faces), len(CUBE_FACES))

    def test_inputs_whose_format_cannot_be_told_fail_with_one_line(self):
        cases = [  # what, arguments, data, the line's text
            ("noise on stdin", ["-"], bytes(range(256)) * 4, r"standard input is no format .*; give --input-format"),
            ("noise without an extension", ["noext"], bytes(range(256)) * 4,
             r"noext: the file has no extension.*give --input-format"),
            ("a truncated binary STL", ["cut.stl"], self.stl[:300],
             r"not a complete binary STL: its count of 12 triangles needs 684 bytes, the file has 300"),
            ("standard input with --out-dir", ["-", "--out-dir", "out"], self.stl, r"give -o FILE"),
        ]
        for what, args, data, reason in cases:
            with self.subTest(what):
                named = args[0] != "-"
                if named:
                    with open(self.path(args[0]), "wb") as f:
                        f.write(data)
                extra = [] if "--out-dir" in args else ["-o", "x.ply"]
                rc, err = self.run_input(args + extra, None if named else data)
                self.assertEqual(rc, 2, err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertRegex(err, reason)
                self.assertFalse(os.path.exists(self.path("x.ply")))


class JsonTest(ToolTest):
    def test_one_object_per_file(self):
        write_obj(self.path("good.obj"), CUBE_POINTS, CUBE_FACES)
        refused_ply(self.path("refused.ply"))
        with open(self.path("cut.ply"), "wb") as f:
            f.write(cube_ply_text()[:-3])
        inputs = ["good.obj", "refused.ply", "missing.obj", "cut.ply"]
        rc, out, err = run(inputs + ["--out-dir", "out", "-j", "3", "--json"], self.dir)
        self.assertEqual(rc, 2)
        lines = out.splitlines()
        self.assertEqual(len(lines), len(inputs), out)
        reports = {}
        for line in lines:
            report = json.loads(line)
            self.assertIsInstance(report, dict)
            reports[report["input"]] = report
        self.assertEqual(sorted(reports), sorted(inputs))
        expected = {"good.obj": ("ok", 0), "refused.ply": ("refused", 1), "missing.obj": ("error", 2),
                    "cut.ply": ("error", 2)}
        for name, (status, code) in expected.items():
            self.assertEqual((reports[name]["status"], reports[name]["exit_status"]), (status, code), name)
            self.assertEqual(reports[name]["output"], os.path.join("out", name))
        good = reports["good.obj"]
        self.assertIsNone(good["error"])
        self.assertEqual((good["points"], good["triangles"]), (8, 12))
        mesh = read_mesh(self.path("out/good.obj"))
        self.assertEqual((good["points_written"], good["triangles_written"]), (len(mesh.points), len(mesh.faces)))
        # an error in the JSON says what the stderr line says
        for name in ("missing.obj", "cut.ply"):
            self.assertIn("modelopt: %s: %s" % (name, reports[name]["error"]), err.splitlines())

    def test_quiet_json(self):
        write_obj(self.path("good.obj"), CUBE_POINTS, CUBE_FACES)
        os.makedirs(self.path("new/dir"))
        rc, out, err = run(["good.obj", "-o", "new/dir/good.ply", "--json", "-q"], self.dir)
        self.assertEqual((rc, err), (0, ""))
        report = json.loads(out)
        self.assertEqual(report["status"], "ok")
        self.assertGreaterEqual(report["time_ms"]["smooth"], 0.0)
        self.assertTrue(os.path.isfile(self.path("new/dir/good.ply")))


if __name__ == "__main__":
    unittest.main()
