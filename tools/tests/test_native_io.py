"""modelopt's own STL, PLY and OBJ readers and writers, end to end: binary by default, the text forms
with --ascii, STL facet normals, OBJ groups, materials and texture coordinates carried through."""

import json
import os
import shutil
import struct
import subprocess
import tempfile
import unittest

from meshfiles import CUBE_FACES, CUBE_POINTS, angle_deg, cube_soup, face_normal, read_mesh, without_creases, write_ply, write_stl

TOOL = os.environ.get("MODELOPT", "modelopt")


class NativeTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="modelopt-native-")
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def run_tool(self, *args):
        result = subprocess.run([TOOL] + without_creases(args), cwd=self.dir, capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout, result.stderr

    def head(self, name, size=64):
        with open(self.path(name), "rb") as f:
            return f.read(size)

    def test_binary_unless_ascii(self):
        write_ply(self.path("cube.ply"), CUBE_POINTS, CUBE_FACES)
        cases = [  # output, extra options, how the file starts
            ("out.ply", [], b"ply\nformat binary_little_endian 1.0\n"),
            ("out.ply", ["--ascii"], b"ply\nformat ascii 1.0\n"),
            ("out.stl", [], b"binary STL"),
            ("out.stl", ["--ascii"], b"solid "),
            ("out.ply", ["--format", "ply"], b"ply\nformat ascii 1.0\n"),
        ]
        for output, extra, start in cases:
            with self.subTest(output=output, extra=extra):
                out, _ = self.run_tool("cube.ply", "-o", output, "--json", *extra)
                report = json.loads(out)
                self.assertTrue(self.head(output).startswith(start), self.head(output))
                self.assertEqual(report["format"], {b"p": "plyb" if not extra else "ply",
                                                    b"b": "stlb", b"s": "stl"}[start[:1]])
                # what was written reads back through the tool, the cube's 8 corners again
                back, _ = self.run_tool(output, "-o", "back.obj", "--json", *(["--weld", "0"] if "stl" in output else []))
                self.assertEqual(json.loads(back)["points_written"], 8)

    def test_stl_gets_each_facets_own_normal_and_a_warning(self):
        write_ply(self.path("cube.ply"), CUBE_POINTS, CUBE_FACES)
        _, err = self.run_tool("cube.ply", "-o", "out.stl")
        self.assertIn("warning: the stlb format stores no vertex normals (STL keeps one per face)", err)
        with open(self.path("out.stl"), "rb") as f:
            data = f.read()
        (count,) = struct.unpack_from("<I", data, 80)
        self.assertEqual(count, 12)
        for t in range(count):
            values = struct.unpack_from("<12f", data, 84 + 50 * t)
            corners = [values[3:6], values[6:9], values[9:12]]
            # the smoothed vertex normals point out of the corners; the facet's must be its own
            self.assertLess(angle_deg(values[0:3], face_normal(*corners)), 1e-5)

    def test_obj_groups_materials_uvs_and_normals_are_kept(self):
        obj = ["v %r %r %r" % p for p in CUBE_POINTS]
        obj += ["vt %r %r" % (p[0] * 0.5, p[1] * 0.25 + p[2] * 0.5) for p in CUBE_POINTS]
        obj += ["vn 0 0 1"]
        lines = []
        for k, f in enumerate(CUBE_FACES):
            if k == 0:
                lines += ["g lid", "usemtl red"]
            if k == 6:
                lines += ["g sides", "usemtl blue"]
            lines.append("f " + " ".join("%d/%d/1" % (i + 1, i + 1) for i in f))
        with open(self.path("parts.obj"), "w") as f:
            f.write("\n".join(obj + lines) + "\n")
        out, _ = self.run_tool("parts.obj", "-o", "out.obj", "--json")
        report = json.loads(out)
        self.assertEqual([m["name"] for m in report["meshes"]], ["lid", "sides"])
        with open(self.path("out.obj")) as f:
            text = f.read().splitlines()
        self.assertEqual([l for l in text if l.startswith(("g ", "usemtl "))],
                         ["g lid", "usemtl red", "g sides", "usemtl blue"])
        uvs = [tuple(map(float, l.split()[1:])) for l in text if l.startswith("vt ")]
        positions = [tuple(map(float, l.split()[1:])) for l in text if l.startswith("v ")]
        self.assertEqual(len(uvs), len(positions))
        # each written point keeps the texture coordinate its position had
        for p, uv in zip(positions, uvs):
            self.assertEqual(uv, (p[0] * 0.5, p[1] * 0.25 + p[2] * 0.5))
        mesh = read_mesh(self.path("out.obj"))
        self.assertIsNotNone(mesh.normals)
        self.assertEqual(len(mesh.faces), 12)
        # and the result reads back as the same two meshes
        back, _ = self.run_tool("out.obj", "-o", "back.obj", "--json")
        self.assertEqual([m["name"] for m in json.loads(back)["meshes"]], ["lid", "sides"])

    def test_stl_welded_on_reading_reports_as_the_weld_stage(self):
        write_stl(self.path("soup.stl"), cube_soup())
        out, err = self.run_tool("soup.stl", "-o", "out.ply", "--weld", "0", "--json")
        report = json.loads(out)
        # joined by position as read, since the weld would merge the corners of a position anyway
        self.assertEqual((report["points"], report["points_welded"], report["points_written"]), (8, 0, 8))
        self.assertEqual(report["meshes"][0]["points_removed"], 0)
        self.assertIsNotNone(report["time_ms"]["weld"])
        self.assertEqual(len(read_mesh(self.path("out.ply")).points), 8)


if __name__ == "__main__":
    unittest.main()
