"""modelopt on files made to take it down: each ends with exit 0, 1 or 2 (never a signal), one line
naming the file and the cause, and nothing left behind but the inputs and what the tool wrote."""

import base64
import json
import os
import random
import shutil
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from meshfiles import CUBE_FACES, CUBE_POINTS

TOOL = os.environ.get("MODELOPT", "modelopt")
TIMEOUT = 120

TRIANGLE = struct.pack("<9f", 0, 0, 0, 1, 0, 0, 0, 1, 0)
CUBE_OBJ = ("".join("v %r %r %r\n" % p for p in CUBE_POINTS) +
            "".join("f %d %d %d\n" % tuple(i + 1 for i in f) for f in CUBE_FACES)).encode()


def gltf(uri, byte_length=len(TRIANGLE)):
    """One triangle whose positions come from the buffer at `uri`."""
    return json.dumps({
        "asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}], "nodes": [{"mesh": 0}],
        "meshes": [{"primitives": [{"attributes": {"POSITION": 0}}]}],
        "accessors": [{"bufferView": 0, "componentType": 5126, "count": 3, "type": "VEC3",
                       "min": [0, 0, 0], "max": [1, 1, 0]}],
        "bufferViews": [{"buffer": 0, "byteLength": len(TRIANGLE)}],
        "buffers": [{"uri": uri, "byteLength": byte_length}]}).encode()


def collada(nodes_open, nodes_close=""):
    return ('<?xml version="1.0"?><COLLADA xmlns="http://www.collada.org/2005/11/COLLADASchema" version="1.4.1">'
            '<library_visual_scenes><visual_scene id="s">' + nodes_open + nodes_close +
            '</visual_scene></library_visual_scenes><scene><instance_visual_scene url="#s"/></scene></COLLADA>'
            ).encode()


BVH = b"""HIERARCHY
ROOT Hips
{
  OFFSET 0 0 0
  CHANNELS 3 Xposition Yposition Zposition
  End Site
  {
    OFFSET 0 1 0
  }
}
MOTION
Frames: 1
Frame Time: 0.033
0 0 0
"""

# The vertex line is one value short. Read token by token, as the PLY check once did, the face's
# list length is taken for the missing z and never judged; Assimp reads the face from its own line
# and makes a list of a billion values.
PLY_BOMB = (b"ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\nproperty float z\n"
            b"element face 1\nproperty list int int vertex_indices\nend_header\n0 0\n1000000000 0 1 2\n")


PLY_TRIANGLE = (b"ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
                b"element face 1\nproperty list uchar int vertex_indices\nend_header\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n")


def big_polygon(corners):
    lines = ["v %d %d 0" % (k % 1000, k // 1000 + (k % 7)) for k in range(corners)]
    return ("\n".join(lines) + "\nf " + " ".join(str(k + 1) for k in range(corners)) + "\n").encode()


# (name, input file, its bytes, exit status, what the line must hold)
CASES = [
    # Assimp's OFF reader dies on this face line in its own process; here only the worker does
    ("OFF that crashes the reader", "crash.off", b"OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n0\n 0 1 \t\n", 2,
     "crashed (segmentation fault) while loading"),
    ("OFF declaring a billion vertices", "billion.off", b"OFF\n1000000000 1 0\n0 0 0\n3 0 0 0\n", 2,
     "truncated OFF file: its header declares 1000000000 vertices and 1 face, one line each, and 2 lines follow"),
    ("PLY bomb behind a short vertex line", "bomb.ply", PLY_BOMB, 2, "malformed PLY file: vertex 0 holds 2 of its 3 values"),
    ("PLY list longer than its line", "list.ply",
     PLY_BOMB.replace(b"0 0\n", b"0 0 0\n").replace(b"face 1", b"face 2") + b"3 0 0 0\n", 2,
     "malformed PLY file: face 0 declares a list of 1000000000 values and its line holds 3"),
    ("COLLADA nested 8,000 deep", "deep.dae", collada("<node>" * 8000, "</node>" * 8000), 2,
     "the file nests its XML elements more than 1000 deep"),
    ("glTF JSON nested 200,000 deep", "json.gltf",
     b'{"asset":{"version":"2.0"},"extras":' + b"[" * 200000 + b"]" * 200000 + b"}", 2,
     "the file nests its JSON arrays and objects more than 1000 deep"),
    ("polygon of 100,000 corners", "poly.obj", big_polygon(100000), 2,
     "polygon 0 has 100000 corners; more than 10000 are refused"),
    ("random bytes named .ase", "noise.ase", random.Random(1).randbytes(3000), 2, "not an ASE file"),
    ("random bytes named .csm", "motion.csm", random.Random(2).randbytes(3000), 2, "not a CSM file"),
    ("BVH skeleton", "walk.bvh", BVH, 2, "the file holds no mesh"),
    ("COLLADA with one empty node", "empty.dae", collada('<node id="n"/>'), 2, "the file holds no mesh"),
    ("glTF buffer climbing out of the folder", "escape.gltf", gltf("../../../../../../../../etc/passwd", 36), 2,
     "the reference '"),
    # a header tokeniser takes a vertical tab for a space: Assimp's then loops or crashes
    ("PLY vertical tab beside end_header", "vtab.ply", PLY_TRIANGLE.replace(b"end_header", b"end_header\v"), 2,
     "malformed PLY file: a header line holds a control character"),
    ("PLY vertical tab between header words", "vtabs.ply", PLY_TRIANGLE.replace(b"float y", b"float\vy"), 2,
     "malformed PLY file: a header line holds a control character"),
    ("PLY escape character in a comment", "esc.ply", PLY_TRIANGLE.replace(b"format", b"comment \x1b[2J\nformat"), 2,
     "malformed PLY file: a header line holds a control character"),
    # wrong geometry unless refused: wrapped to 32 bits the index names vertex 1, read as a float
    # the number becomes an infinity (or 0), negated -2^63 overflows
    ("PLY face index of 2^32 + 1", "wrap.ply", PLY_TRIANGLE.replace(b"3 0 1 2", b"3 0 4294967297 2"), 2,
     "malformed PLY file: face 0 holds the index '4294967297', beyond 32 bits"),
    ("OBJ coordinate beyond the float range", "huge.obj", b"v 1e999 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", 2,
     "malformed OBJ file: the number '1e999' lies beyond the range of 32-bit floats"),
    ("ASCII PLY coordinate beyond the float range", "bigcoord.ply", PLY_TRIANGLE.replace(b"1 0 0\n", b"1 3.5e38 0\n"), 2,
     "malformed PLY file: the number '3.5e38' lies beyond the range of 32-bit floats"),
    ("ASCII STL coordinate beyond the float range", "bigfacet.stl",
     b"solid t\nfacet normal 0 0 1\nouter loop\nvertex 0 0 -1e400\nvertex 1 0 0\nvertex 0 1 0\nendloop\nendfacet\n"
     b"endsolid t\n", 2, "malformed ASCII STL file: the number '-1e400' lies beyond the range of 32-bit floats"),
    ("OBJ face index of -2^63", "min.obj", b"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 -9223372036854775808\n", 2,
     "face index"),
    ("OBJ face index beyond 64 bits", "over.obj", b"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 99999999999999999999\n", 2,
     "index out of range"),
]


def chain_gltf(depth):
    """A triangle under a chain of `depth` nodes, each the only child of the one before."""
    nodes = [{"children": [k + 1]} for k in range(depth - 1)] + [{"mesh": 0}]
    data = json.loads(gltf("data:application/octet-stream;base64," + base64.b64encode(TRIANGLE).decode()))
    data["nodes"] = nodes
    return json.dumps(data).encode()


def sanitized():
    """True for a build under AddressSanitizer, whose workers' memory is watched, not limited."""
    out = subprocess.run(["ldd", TOOL], capture_output=True, text=True).stdout
    return "libasan" in out


def run(args, cwd, timeout=TIMEOUT):
    result = subprocess.run([TOOL] + list(args), cwd=cwd, capture_output=True, text=True, timeout=timeout)
    return result.returncode, result.stdout, result.stderr


class ToolCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="modelopt-hostile-")
        self.addCleanup(shutil.rmtree, self.dir)
        os.mkdir(self.path("in"))
        os.mkdir(self.path("out"))  # -o needs its directory to exist

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def write(self, name, data):
        with open(self.path("in", name), "wb") as f:
            f.write(data)

    def files(self):
        """Every file and directory under the test's folder, relative to it."""
        found = set()
        for root, dirs, names in os.walk(self.dir):
            for name in dirs + names:
                found.add(os.path.relpath(os.path.join(root, name), self.dir))
        return found

    def assertNothingLeftBehind(self, before, written):
        left = self.files() - before - {"out"} - {os.path.join("out", w) for w in written}
        self.assertEqual(left, set(), "left behind")

    def assertEnded(self, rc, err, name, status, reason):
        self.assertGreaterEqual(rc, 0, "killed by signal %d: %s" % (-rc, err))
        self.assertEqual(rc, status, err)
        lines = err.splitlines()
        self.assertEqual(len(lines), 1, err)
        self.assertIn(name, lines[0])
        self.assertIn(reason, lines[0])


class HostileTest(ToolCase):
    def test_each_case_ends_with_one_line(self):
        for what, name, data, status, reason in CASES:
            with self.subTest(what):
                self.write(name, data)
                before = self.files()
                start = time.monotonic()
                rc, _, err = run([os.path.join("in", name), "--out-dir", "out", "--format", "ply", "-q"], self.dir)
                self.assertEnded(rc, err, name, status, reason)
                self.assertLess(time.monotonic() - start, 30)
                self.assertNothingLeftBehind(before, [])
                os.remove(self.path("in", name))

    def test_a_batch_reports_every_file(self):
        names = []
        for _, name, data, _, _ in CASES:
            self.write(name, data)
            names.append(name)
        for k in range(8):
            self.write("good%d.obj" % k, CUBE_OBJ)
            names.append("good%d.obj" % k)
        before = self.files()
        rc, out, err = run([os.path.join("in", n) for n in names] + ["--out-dir", "out", "--format", "ply", "-j", "8", "--json", "-q"],
                           self.dir)
        self.assertEqual(rc, 2, err)
        reports = {os.path.basename(json.loads(line)["input"]): json.loads(line) for line in out.splitlines()}
        self.assertEqual(sorted(reports), sorted(names))
        for what, name, _, status, reason in CASES:
            self.assertEqual(reports[name]["exit_status"], status, what)
            self.assertIn(reason, reports[name]["error"], what)
        for k in range(8):
            self.assertEqual(reports["good%d.obj" % k]["status"], "ok")
        self.assertNothingLeftBehind(before, ["good%d.ply" % k for k in range(8)])


class LimitsTest(ToolCase):
    """A worker that crashes, needs too much memory or takes too long fails its file, on time."""

    def test_exporter_crash_fails_the_file_and_leaves_no_temporary(self):
        self.write("chain.gltf", chain_gltf(10000))
        before = self.files()
        rc, _, err = run([os.path.join("in", "chain.gltf"), "-o", "out/chain.fbx"], self.dir)
        self.assertEnded(rc, err, "chain.gltf", 2, "crashed (segmentation fault) while saving")
        self.assertNothingLeftBehind(before, [])

    def test_memory_limit(self):
        if sanitized():
            self.skipTest("under AddressSanitizer the limit is a watch at intervals")
        self.write("big.stl", b" " * 80 + struct.pack("<I", 200000) +
                   struct.pack("<12fH", 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0) * 200000)
        before = self.files()
        rc, _, err = run([os.path.join("in", "big.stl"), "-o", "out/big.ply", "--max-memory", "8M"], self.dir)
        self.assertEnded(rc, err, "big.stl", 2, "needed more memory than the limit of 8 MiB while loading (--max-memory)")
        self.assertNothingLeftBehind(before, [])
        rc, _, err = run([os.path.join("in", "big.stl"), "-o", "out/big.ply", "--max-memory", "0", "-q"], self.dir)
        self.assertEqual(rc, 0, err)

    def test_time_limit_stops_a_read_that_never_ends(self):
        os.mkfifo(self.path("in", "hang.obj"))  # nobody writes
        start = time.monotonic()
        rc, _, err = run([os.path.join("in", "hang.obj"), "-o", "out/hang.ply", "--timeout", "1"], self.dir)
        self.assertEnded(rc, err, "hang.obj", 2, "took longer than 1 s while loading (--timeout)")
        self.assertLess(time.monotonic() - start, 10)

    def test_limit_options_are_checked(self):
        for args, reason in [(["--max-memory", "12x"], "'12x' is not a size such as 800M or 4G"),
                             (["--timeout", "-1"], "'-1' is not a number of seconds")]:
            with self.subTest(args):
                rc, _, err = run(["x.obj", "-o", "y.obj"] + args, self.dir)
                self.assertEqual(rc, 2, err)
                self.assertIn(reason, err)


class ReferencesTest(ToolCase):
    """Files a model refers to are read only from inside its folder tree, and only if regular."""

    def convert(self, name):
        return run([os.path.join("in", name), "-o", "out/x.obj", "-q"], self.dir, timeout=30)

    def test_buffers_inside_the_folder_and_data_uris_are_read(self):
        os.mkdir(self.path("in", "sub"))
        with open(self.path("in", "sub", "tri.bin"), "wb") as f:
            f.write(TRIANGLE)
        cases = [("inside.gltf", gltf("sub/tri.bin")),
                 ("data.gltf", gltf("data:application/octet-stream;base64," + base64.b64encode(TRIANGLE).decode()))]
        for name, data in cases:
            with self.subTest(name):
                self.write(name, data)
                rc, _, err = self.convert(name)
                self.assertEqual(rc, 0, err)
                self.assertIn("v 1 0 0", open(self.path("out", "x.obj")).read().replace(".000000", ""))

    def test_references_that_leave_the_folder_or_are_no_regular_file(self):
        with open(self.path("secret.bin"), "wb") as f:  # beside the input's folder, not in it
            f.write(TRIANGLE)
        with open(self.path("secret.mtl"), "w") as f:
            f.write("newmtl m\nKd 1 0 0\n")
        os.symlink(self.path("secret.bin"), self.path("in", "link.bin"))
        os.mkfifo(self.path("in", "fifo.bin"))  # nobody writes: opening it for reading would wait for ever
        cases = [  # input, bytes, reference named in the line, reason
            ("up.gltf", gltf("../secret.bin"), "../secret.bin", "lies outside the model's folder"),
            ("root.gltf", gltf("/etc/passwd", 36), "", ""),  # Assimp refuses these itself
            ("link.gltf", gltf("link.bin"), "link.bin", "lies outside the model's folder"),
            ("fifo.gltf", gltf("fifo.bin"), "fifo.bin", "is not a regular file"),
            ("mtl.obj", b"mtllib ../secret.mtl\n" + CUBE_OBJ, "../secret.mtl", "lies outside the model's folder"),
            ("tex.obj", b"mtllib tex.mtl\nusemtl m\n" + CUBE_OBJ, "..\\secret.bin", "lies outside the model's folder"),
            ("fifotex.obj", b"mtllib fifotex.mtl\nusemtl m\n" + CUBE_OBJ, "fifo.bin", "is not a regular file"),
        ]
        with open(self.path("in", "tex.mtl"), "w") as f:  # a Windows path that climbs out
            f.write("newmtl m\nmap_Kd ..\\secret.bin\n")
        with open(self.path("in", "fifotex.mtl"), "w") as f:
            f.write("newmtl m\nmap_Kd fifo.bin\n")
        for name, data, reference, reason in cases:
            with self.subTest(name):
                self.write(name, data)
                before = self.files()
                rc, _, err = self.convert(name)
                self.assertEqual(rc, 2, err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(reference + "' " + reason if reference else name, err)
                self.assertNothingLeftBehind(before, [])

    def test_a_reference_tried_under_several_names_is_found_in_the_folder(self):
        # Assimp asks first for the name as written, which from this working directory lies
        # outside the model's folder, then for it beside the model
        scene = "LWSC\n5\n\nFirstFrame 1\nLastFrame 1\n\nLoadObjectLayer 1 10000000 %s\nShowObject 7 -1\n"
        self.write("cube.obj", CUBE_OBJ)
        with open(self.path("cube.obj"), "wb") as f:  # the same name outside, which must not be read
            f.write(b"v 0 0 0\nv 9 0 0\nv 0 9 0\nf 1 2 3\n")
        self.write("scene.lws", (scene % "cube.obj").encode())
        rc, _, err = self.convert("scene.lws")
        self.assertEqual(rc, 0, err)
        self.assertNotIn("v 9", open(self.path("out", "x.obj")).read())
        # one that only the folder's parent holds is refused
        os.rename(self.path("cube.obj"), self.path("other.obj"))
        self.write("up.lws", (scene % "../other.obj").encode())
        rc, _, err = self.convert("up.lws")
        self.assertEqual(rc, 2, err)
        self.assertIn("../other.obj' lies outside the model's folder", err)

    def test_material_library_beside_the_model_is_read(self):
        with open(self.path("in", "cube.mtl"), "w") as f:  # a texture that is not there is no error
            f.write("newmtl red\nKd 1 0 0\nmap_Kd C:\\textures\\red.png\n")
        self.write("cube.obj", b"mtllib cube.mtl\nusemtl red\n" + CUBE_OBJ)
        rc, _, err = self.convert("cube.obj")
        self.assertEqual(rc, 0, err)
        self.assertIn("Kd 1", open(self.path("out", "x.mtl")).read().replace(".000000", ""))


class FifoTest(ToolCase):
    def test_a_pipe_is_read_once(self):
        # the native reader takes the first; the second goes on to Assimp (a material library the
        # native path leaves to it), which must read the same bytes, not open the pipe again
        cases = [("native path", "cube.obj", CUBE_OBJ),
                 ("Assimp path", "lib.obj", b"mtllib missing.mtl\n" + CUBE_OBJ)]
        for what, name, data in cases:
            with self.subTest(what):
                fifo = self.path("in", name)
                os.mkfifo(fifo)

                def feed():
                    with open(fifo, "wb") as f:  # waits for the tool to open its end
                        f.write(data)

                writer = threading.Thread(target=feed, daemon=True)
                writer.start()
                out = self.path("out", name + ".ply")
                rc, _, err = run([fifo, "-o", out, "-q", "--timeout", "20"], self.dir, timeout=30)
                writer.join(5)
                self.assertEqual(rc, 0, err)
                self.assertFalse(writer.is_alive())
                with open(out, "rb") as f:
                    self.assertTrue(f.read().startswith(b"ply"))

    def test_a_device_is_refused(self):
        rc, _, err = run(["/dev/zero", "-o", self.path("out", "zero.ply"), "-q"], self.dir, timeout=30)
        self.assertEqual(rc, 2, err)
        self.assertEqual(err.strip(), "modelopt: /dev/zero: is not a regular file or a pipe")


if __name__ == "__main__":
    unittest.main()
