"""OBJ files with material libraries, and runs with --preview, go through modelopt's own readers and
writers, with what the Assimp path gives for the same file: the same reports, side files, material
library, preview and errors. Each case has a twin that Assimp reads: the same file with one line
the native readers leave to it (an OBJ 'bevel' line, a binary STL facet's attribute bit)."""

import json
import os
import shutil
import struct
import subprocess
import tempfile
import unittest

from meshfiles import CUBE_FACES, cube_soup, face_normal, read_mesh, write_obj, write_stl

TOOL = os.environ.get("MODELOPT", "modelopt")

NATIVE = "with the native reader"
ASSIMP = "with Assimp"

LIBRARY = ("# made by hand\nnewmtl red\nKa 0.1 0.2 0.3\nKd 1 0 0\nKs 0.5 0.5 0.5\nNs 10\nd 0.8\nillum 2\n"
           "map_Kd tex\\wood.png\n\nnewmtl spare\nKd 0.333 0.1 0.7\nTr 0.25\nmap_Bump -bm 2 tex/bump.png\n")


def cube_obj(head):
    """The cube in two groups with materials (one the library lacks), UVs on the first group."""
    lines = [head, "v 0 0 0", "v 1 0 0", "v 1 1 0", "v 0 1 0", "v 0 0 1", "v 1 0 1", "v 1 1 1", "v 0 1 1",
             "vt 0 0", "vt 1 0", "vt 1 1", "vt 0 1", "g lid", "usemtl red", "f 5/1 6/2 7/3", "f 5/1 7/3 8/4",
             "g rest", "usemtl missing"]
    lines += ["f %d %d %d" % tuple(i + 1 for i in face) for face in CUBE_FACES[2:]]
    return "\n".join(lines) + "\n"


def soup_obj(path):
    """The cube soup of write_stl as an OBJ for Assimp, each corner with its facet's normal: the
    batch the STL reader makes of it."""
    points, normals, faces = [], [], []
    for tri in cube_soup():
        faces.append(tuple(range(len(points), len(points) + 3)))
        points += tri
        normals += [face_normal(*tri)] * 3
    write_obj(path, points, faces, normals, extra="bevel off\n")


def corners(path):
    """A written mesh as its triangles, each corner a rounded (position, normal), in an order that
    neither the point order nor the triangle order of the file changes."""
    mesh = read_mesh(path)
    out = []
    for face in mesh.faces:
        tri = [(tuple(round(c, 5) for c in mesh.points[i]),
                tuple(round(c, 5) for c in mesh.normals[i]) if mesh.normals else None) for i in face]
        k = tri.index(min(tri))
        out.append(tuple(tri[k:] + tri[:k]))  # the same winding, from its least corner
    return sorted(out)


QUAD = "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\n"
PLY_TRIANGLES = ("ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\nproperty float z\n"
                 "element face 2\nproperty list uchar int vertex_indices\nend_header\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n"
                 "3 0 1 2\n3 1 3 2\n")



def ply_binary(points, faces, tail=b""):
    """Little-endian PLY of float positions; a face may be a list of no corners; `tail` follows the
    last face."""
    head = ("ply\nformat binary_little_endian 1.0\nelement vertex %d\nproperty float x\nproperty float y\n"
            "property float z\nelement face %d\nproperty list uchar int vertex_indices\nend_header\n"
            % (len(points), len(faces))).encode()
    body = b"".join(struct.pack("<3f", *p) for p in points)
    body += b"".join(struct.pack("<B%di" % len(f), len(f), *f) for f in faces)
    return head + body + tail


# the body's first byte is 10, a line feed: the low byte of 1.0000012 (0x3F80000A)
FEED_QUAD = [(struct.unpack("<f", b"\x0a\x00\x80\x3f")[0], 0, 0), (1, 0, 0), (0, 1, 0), (1, 1, 0)]


def twin_of(name, data):
    """The same OBJ or PLY file with what the native readers leave to Assimp: a 'bevel' line, an
    empty element they do not read."""
    if name.endswith(".obj"):
        return data + b"bevel off\n"
    return data.replace(b"end_header", b"element extra 0\nproperty float a\nend_header", 1)


# Files on which the two paths once differed: (what, file name, bytes). The native reader is right
# in each, and the loading code brings the Assimp path to the same batches, report and exit status.
SAME_ON_BOTH = [
    ("object, then a group of its name", "ogroup.obj", QUAD + "o a\nf 1 2 3\ng a\nf 2 4 3\n"),
    ("indices with plus signs", "plus.obj", QUAD + "f +1 +2 +3\n"),
    ("indices with leading zeros", "zeros.obj", QUAD + "vt 0 0\nf 01/1 2/01 003/+1\n"),
    ("a group named defaultobject after faces, then materials", "default.obj",
     QUAD + "f 1 2 3\ng defaultobject\nusemtl red\nf 2 4 3\nusemtl blue\nf 1 2 4\n"),
    ("materials before and within groups", "materials.obj",
     QUAD + "usemtl red\ng a\nf 1 2 3\nusemtl red\nf 2 4 3\ng b\nusemtl blue\nf 1 2 4\n"),
    ("PLY comment between property lines", "comment.ply",
     PLY_TRIANGLES.replace("property float y", "comment between\nproperty float y")),
    ("PLY face without corners", "empty.ply", PLY_TRIANGLES.replace("face 2", "face 3") + "0\n"),
    ("OBJ coordinate beyond the float range", "huge.obj", QUAD + "v 0 0 1e39\nf 1 2 5\n"),
    ("OBJ index of -2^63", "min.obj", QUAD + "f 1 2 -9223372036854775808\n"),
    ("PLY index past 32 bits", "wrap.ply", PLY_TRIANGLES.replace("3 1 3 2", "3 1 4294967299 2")),
    ("PLY vertical tab in the header", "vtab.ply", PLY_TRIANGLES.replace("end_header", "end_header\v")),
    # Assimp read such a body one byte late: values shifted, faces without corners made of index bytes
    ("binary PLY starting with a line feed, faces without corners first, bytes after", "feed.ply",
     ply_binary(FEED_QUAD, [(), (), (0, 1, 2), (1, 3, 2)], tail=struct.pack("<B3i", 3, 0, 1, 3))),
    ("binary PLY starting with a line feed, read late without a triangle", "feedlate.ply",
     ply_binary(FEED_QUAD, [(0, 1, 2), (), (1, 3, 2)])),
]


class NativePathTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="modelopt-paths-")
        self.addCleanup(shutil.rmtree, self.dir)
        os.makedirs(self.path("in", "tex"))
        os.makedirs(self.path("out", "sub"))
        for name in ("wood.png", "bump.png"):
            with open(self.path("in", "tex", name), "wb") as f:
                f.write(b"\x89PNG\r\n\x1a\n" + b"\0" * 32)
        with open(self.path("in", "m.mtl"), "w") as f:
            f.write(LIBRARY)
        for name, head in (("native.obj", "mtllib m.mtl"), ("twin.obj", "mtllib m.mtl\nbevel off")):
            with open(self.path("in", name), "w") as f:
                f.write(cube_obj(head))

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def run_tool(self, *args, code=0):
        result = subprocess.run([TOOL] + [str(a) for a in args], cwd=self.dir, capture_output=True, text=True,
                                timeout=60)
        self.assertEqual(result.returncode, code, result.stderr)
        return result.stdout, result.stderr

    def reader(self, *args):
        """Which reader -v names for the run, and its JSON report without times and file names."""
        _, err = self.run_tool(*args, "-v")
        readers = [r for r in (NATIVE, ASSIMP) if r in err]
        self.assertEqual(len(readers), 1, err)
        out, _ = self.run_tool(*args, "--json")
        report = json.loads(out)
        for key in ("input", "output", "preview", "side_files"):
            report.pop(key, None)
        report["time_ms"] = sorted(stage for stage, ms in report["time_ms"].items() if ms is not None)
        return readers[0], report

    def test_obj_with_a_material_library_is_read_natively_as_assimp_writes_it(self):
        cases = [  # output (under out/), the side files beside it
            ("sub/x.obj", ["x.mtl"]),  # texture references rewritten for out/sub
            ("x.ply", []),
            ("x.stl", []),
        ]
        for output, sides in cases:
            with self.subTest(output=output):
                written = {}
                for name, expected in (("native", NATIVE), ("twin", ASSIMP)):
                    target = self.path("out", os.path.dirname(output), name + os.path.splitext(output)[1])
                    reader, report = self.reader("in/%s.obj" % name, "-o", target)
                    self.assertEqual(reader, expected)
                    written[name] = (target, report)
                (native, native_report), (twin, twin_report) = written["native"], written["twin"]
                self.assertEqual(native_report, twin_report)
                self.assertEqual(corners(native) if not native.endswith(".stl") else None,
                                 corners(twin) if not twin.endswith(".stl") else None)
                folder = os.path.dirname(native)
                for side in sides:
                    ext = os.path.splitext(side)[1]
                    with open(os.path.join(folder, "native" + ext), "rb") as a, \
                            open(os.path.join(folder, "twin" + ext), "rb") as b:
                        library = a.read()
                        # the first line marks each library as written for its own output
                        self.assertEqual(library.replace(b"native.obj", b"twin.obj", 1), b.read())
                    # the texture resolves from where the library is written, with forward slashes
                    maps = [line.split()[-1] for line in library.decode().splitlines() if line.startswith("map_Kd")]
                    self.assertEqual(maps, ["../../in/tex/wood.png"])
                if native.endswith(".obj"):
                    with open(native) as f:
                        self.assertIn("mtllib native.mtl", f.read().splitlines())

    def test_in_place_keeps_the_users_library_and_a_large_obj_whole(self):
        # enough faces that the OBJ is larger than a write buffer when its mtllib lines are rewritten
        rows = 120
        points = [(x, y, 0.001 * ((x * 7 + y * 3) % 5)) for y in range(rows + 1) for x in range(rows + 1)]
        faces = []
        for y in range(rows):
            for x in range(rows):
                a = y * (rows + 1) + x
                faces += [(a, a + 1, a + rows + 2), (a, a + rows + 2, a + rows + 1)]
        for head in ("mtllib m.mtl\nusemtl red\n", ""):
            with self.subTest(library=bool(head)):
                write_obj(self.path("in", "big.obj"), points, faces)
                with open(self.path("in", "big.obj")) as f:
                    body = f.read()
                with open(self.path("in", "big.obj"), "w") as f:
                    f.write(head + body)
                _, err = self.run_tool("in/big.obj", "--in-place", "-v")
                self.assertIn(NATIVE, err)
                with open(self.path("in", "m.mtl")) as f:
                    self.assertEqual(f.read(), LIBRARY)
                with open(self.path("in", "big.obj")) as f:
                    text = f.read()
                self.assertEqual([l for l in text.splitlines() if l.startswith("mtllib")], head.splitlines()[:1])
                mesh = read_mesh(self.path("in", "big.obj"))
                self.assertEqual(len(mesh.faces), len(faces))
                self.assertEqual(sorted(os.listdir(self.path("in"))), ["big.obj", "m.mtl", "native.obj", "tex",
                                                                      "twin.obj"])

    def test_references_outside_the_folder_end_as_on_the_assimp_path(self):
        with open(self.path("outside.mtl"), "w") as f:
            f.write("newmtl red\nKd 1 0 0\n")
        os.mkfifo(self.path("in", "fifo.png"))  # nobody writes: opening it would wait for ever
        cases = [  # library line, library text (None: the line names outside.mtl), output, exit status, message
            ("mtllib ../outside.mtl", None, "ply", 2, "../outside.mtl' lies outside the model's folder"),
            ("mtllib fifo.mtl", "newmtl red\nmap_Kd fifo.png\n", "ply", 2,
             "the texture reference 'fifo.png' is not a regular file"),
            # a texture outside is never read, and named from where the output goes
            ("mtllib up.mtl", "newmtl red\nmap_Kd ..\\outside.mtl\n", "obj", 0,
             "warning: the texture ..\\outside.mtl lies outside the model's folder and is not read"),
        ]
        for line, library, ext, status, message in cases:
            with self.subTest(line):
                if library is not None:
                    with open(self.path("in", line.split()[1]), "w") as f:
                        f.write(library)
                errors = []
                for name, head in (("bad", line), ("badtwin", line + "\nbevel off")):
                    with open(self.path("in", name + ".obj"), "w") as f:
                        f.write(cube_obj(head))
                    _, err = self.run_tool("in/%s.obj" % name, "-o", "out/%s.%s" % (name, ext), code=status)
                    self.assertEqual(len(err.splitlines()), 1 if status else 2, err)
                    self.assertIn(message, err)
                    errors.append(err.replace("badtwin", "bad").splitlines()[0])
                self.assertEqual(errors[0], errors[1])
                if status:
                    self.assertEqual(sorted(os.listdir(self.path("out"))), ["sub"])

    def test_files_the_paths_once_read_apart_end_alike(self):
        for what, name, data in SAME_ON_BOTH:
            with self.subTest(what):
                data = data.encode() if isinstance(data, str) else data
                stem, ext = os.path.splitext(name)
                ends = []
                for given, bytes_ in ((name, data), (stem + "twin" + ext, twin_of(name, data))):
                    with open(self.path("in", given), "wb") as f:
                        f.write(bytes_)
                    result = subprocess.run([TOOL, "in/" + given, "-o", "out/%s.ply" % given, "--json", "-v"],
                                            cwd=self.dir, capture_output=True, text=True, timeout=60)
                    report = json.loads(result.stdout) if result.stdout.strip() else {}
                    for key in ("input", "output", "preview", "side_files", "time_ms"):
                        report.pop(key, None)
                    # the lines without times, and the reader named apart
                    lines = [l.replace(given, "FILE") for l in result.stderr.splitlines() if " ms" not in l]
                    reader = [r for r in (NATIVE, ASSIMP) if r in result.stderr]
                    ends.append((result.returncode, json.dumps(report, sort_keys=True), lines, reader))
                    if result.returncode == 0:
                        # as text: a NaN coordinate sorts nowhere in particular
                        ends[-1] += (sorted(map(repr, corners(self.path("out", given + ".ply")))),)
                (native, twin) = ends
                self.assertIn((native[3], twin[3]), [([NATIVE], [ASSIMP]), ([], [])])
                self.assertEqual(native[:3] + native[4:], twin[:3] + twin[4:])

    def test_a_missing_library_is_no_error_on_either_path(self):
        for name, head in (("lost", "mtllib lost.mtl"), ("losttwin", "mtllib lost.mtl\nbevel off")):
            with open(self.path("in", name + ".obj"), "w") as f:
                f.write(cube_obj(head))
        native = self.reader("in/lost.obj", "-o", "out/lost.obj")
        twin = self.reader("in/losttwin.obj", "-o", "out/losttwin.obj")
        self.assertEqual((native[0], twin[0]), (NATIVE, ASSIMP))
        self.assertEqual(native[1], twin[1])
        with open(self.path("out", "lost.mtl"), "rb") as a, open(self.path("out", "losttwin.mtl"), "rb") as b:
            self.assertEqual(a.read().replace(b"lost.obj", b"losttwin.obj", 1), b.read())

    def test_preview_is_drawn_from_the_native_batches(self):
        write_stl(self.path("in", "native.stl"), cube_soup())
        soup_obj(self.path("in", "twin.stl.obj"))
        cases = [  # native input, its twin, further options; the preview given by its absolute path
            ("native.obj", "twin.obj", ["-o", "out/%s.ply"]),
            ("native.obj", "twin.obj", ["--preview-compare", "--overlay"]),  # no -o: only the picture
            # STL's own up axis is z: the twin is told
            ("native.stl", "twin.stl.obj --up z", ["-o", "out/%s.ply", "--weld", "0"]),
            ("native.stl", "twin.stl.obj", ["--up", "x", "--preview-compare"]),
        ]
        for native, twin, extra in cases:
            with self.subTest(native=native, twin=twin, extra=extra):
                pictures, reports = [], []
                for given, expected in ((native, NATIVE), (twin, ASSIMP)):
                    name = given.split(".")[0]
                    picture = self.path("out", name + ".png")
                    args = ["in/" + given.split()[0], "--preview", picture] + given.split()[1:]
                    reader, report = self.reader(*args + [a.replace("%s", name) for a in extra])
                    self.assertEqual(reader, expected)
                    with open(picture, "rb") as f:
                        pictures.append(f.read())
                    reports.append(report)
                if native.endswith(".obj"):  # the STL and its OBJ twin differ in format and mesh names
                    self.assertEqual(reports[0], reports[1])
                else:
                    # the STL's corners at a position are one vertex as read, the OBJ soup's one per
                    # facet normal: they meet in what is written
                    written = ("triangles", "points_written", "triangles_written", "zero_normals_written")
                    self.assertEqual([reports[0][k] for k in written], [reports[1][k] for k in written])
                self.assertTrue(pictures[0].startswith(b"\x89PNG"))
                self.assertEqual(pictures[0], pictures[1])
                if "-o" in extra:
                    self.assertEqual(corners(self.path("out", "native.ply")), corners(self.path("out", "twin.ply")))


if __name__ == "__main__":
    unittest.main()
