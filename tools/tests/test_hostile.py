"""modelopt on files made to take it down: each ends with exit 0, 1 or 2 (never a signal), one line
naming the file and the cause, and nothing left behind but the inputs and what the tool wrote."""

import base64
import json
import math
import os
import random
import resource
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


def many_groups(groups):
    """An OBJ with a group of one triangle per CAD face, as some exporters write them."""
    return "".join("g face%d\nv %d 0 0\nv %d 0 0\nv %d 1 0\nf -3 -2 -1\n" % (g, 2 * g, 2 * g + 1, 2 * g)
                   for g in range(groups)).encode()


# (name, input file, its bytes, exit status, what the line must hold); a file that converts
# (status 0) is written and prints nothing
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
    # the limit itself: 10,000 corners are read (status 0: no line at all under -q), one more is not
    ("polygon of 10,000 corners", "poly10000.obj", big_polygon(10000), 0, ""),
    # each mesh's batch once reserved whole chunks of 65,536 points, past the default memory limit
    ("OBJ of 10,000 one-triangle groups", "groups.obj", many_groups(10000), 0, ""),
    ("polygon of 10,001 corners", "poly10001.obj", big_polygon(10001), 2,
     "polygon 0 has 10001 corners; more than 10000 are refused"),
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


def written(name):
    """The output of `name` under --out-dir out --format ply."""
    return os.path.splitext(name)[0] + ".ply"


def chain_gltf(depth):
    """A triangle under a chain of `depth` nodes, each the only child of the one before."""
    nodes = [{"children": [k + 1]} for k in range(depth - 1)] + [{"mesh": 0}]
    data = json.loads(gltf("data:application/octet-stream;base64," + base64.b64encode(TRIANGLE).decode()))
    data["nodes"] = nodes
    return json.dumps(data).encode()


def grid_obj(n):
    """An n x n grid of bumpy heights, two triangles a cell, as an OBJ."""
    lines = ["v %d %d %.6f\n" % (i, j, math.sin(i * 0.1) * math.cos(j * 0.1)) for j in range(n) for i in range(n)]
    for j in range(n - 1):
        for i in range(n - 1):
            a = j * n + i + 1
            lines.append("f %d %d %d\nf %d %d %d\n" % (a, a + 1, a + n + 1, a, a + n + 1, a + n))
    return "".join(lines).encode()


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
        if status == 0:
            self.assertEqual(err, "")
            return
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
                self.assertNothingLeftBehind(before, [written(name)] if status == 0 else [])
                os.remove(self.path("in", name))
                if status == 0:
                    os.remove(self.path("out", written(name)))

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
            if status == 0:
                self.assertEqual(reports[name]["status"], "ok", what)
                continue
            self.assertEqual(reports[name]["exit_status"], status, what)
            self.assertIn(reason, reports[name]["error"], what)
        for k in range(8):
            self.assertEqual(reports["good%d.obj" % k]["status"], "ok")
        self.assertNothingLeftBehind(before, ["good%d.ply" % k for k in range(8)] +
                                     [written(name) for _, name, _, status, _ in CASES if status == 0])


class LimitsTest(ToolCase):
    """A worker that crashes, needs too much memory or takes too long fails its file, on time."""

    def test_exporter_crash_fails_the_file_and_leaves_no_temporary(self):
        self.write("chain.gltf", chain_gltf(10000))
        before = self.files()
        rc, _, err = run([os.path.join("in", "chain.gltf"), "-o", "out/chain.fbx"], self.dir)
        self.assertEnded(rc, err, "chain.gltf", 2, "crashed (segmentation fault) while saving")
        self.assertNothingLeftBehind(before, [])

    def test_memory_limit_counts_memory(self):
        # what the worker holds counts (the file's mapped pages among it), not the address space of
        # the threads a reader starts: one a core under -j 1, fewer as -j grows
        self.write("big.stl", b" " * 80 + struct.pack("<I", 200000) +
                   struct.pack("<12fH", 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0) * 200000)
        self.write("grid.obj", grid_obj(300))  # 5 MB, about 25 MB at its peak
        over = "needed more memory than the limit of %s while loading (--max-memory)"
        cases = [  # input, --max-memory, -j, the error (None: the file is written)
            ("big.stl", "8M", 1, over % "8 MiB"),
            ("big.stl", "0", 1, None),
            ("grid.obj", "8M", 1, over % "8 MiB"),
        ] + [("grid.obj", "96M", jobs, None) for jobs in (1, 2, 4, 8, 16)]
        for name, limit, jobs, error in cases:
            with self.subTest(name=name, limit=limit, jobs=jobs):
                before = self.files()
                for _ in range(3):  # the same every time
                    rc, _, err = run([os.path.join("in", name), "-o", "out/result.ply", "--max-memory", limit,
                                      "-j", str(jobs), "-q"], self.dir)
                    if error is None:
                        self.assertEqual(rc, 0, err)
                    else:
                        self.assertEnded(rc, err, name, 2, error)
                        self.assertNothingLeftBehind(before, [])

    def test_workers_wait_for_descriptors_under_a_low_limit(self):
        # each running worker holds two pipes in the tool: under 16 descriptors, -j 8 cannot run
        # eight at once, and the files wait for a running one instead of failing
        names = ["cube%d.obj" % k for k in range(8)]
        for name in names:
            self.write(name, CUBE_OBJ)
        result = subprocess.run([TOOL] + [os.path.join("in", n) for n in names] +
                                ["--out-dir", "out", "--format", "ply", "-j", "8", "--json", "-q"],
                                cwd=self.dir, capture_output=True, text=True, timeout=TIMEOUT,
                                preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (16, 16)))
        self.assertEqual(result.returncode, 0, result.stderr)
        reports = [json.loads(line) for line in result.stdout.splitlines()]
        self.assertEqual(sorted(os.path.basename(r["input"]) for r in reports if r["status"] == "ok"), names)

    def test_replacing_outputs_under_a_low_limit_holds_no_descriptor_after_a_file(self):
        # the tool holds each file an output replaces while that file's worker runs: a descriptor
        # kept after its file ends would leave a batch of 40 none to start workers with
        names = ["cube%d.obj" % k for k in range(40)]
        for name in names:
            self.write(name, CUBE_OBJ)
        args = [TOOL] + [os.path.join("in", n) for n in names] + ["--out-dir", "out", "--format", "ply", "-j", "2"]
        for run_args, what in [(args, "first"), (args, "replacing")]:
            with self.subTest(what):
                before = {n: os.stat(self.path("out", n[:-4] + ".ply")).st_ino for n in names} if what != "first" else {}
                result = subprocess.run(run_args + ["--json", "-q"], cwd=self.dir, capture_output=True, text=True,
                                        timeout=TIMEOUT,
                                        preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (16, 16)))
                self.assertEqual(result.returncode, 0, result.stderr)
                reports = [json.loads(line) for line in result.stdout.splitlines()]
                self.assertEqual([r["status"] for r in reports], ["ok"] * len(names))
                for name, inode in before.items():
                    self.assertNotEqual(os.stat(self.path("out", name[:-4] + ".ply")).st_ino, inode, name)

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
        os.mkdir(self.path("in-evil"))  # a sibling whose name starts with the model folder's name
        with open(self.path("in-evil", "buf.bin"), "wb") as f:
            f.write(TRIANGLE)
        os.symlink(self.path("secret.bin"), self.path("in", "link.bin"))
        os.mkfifo(self.path("in", "fifo.bin"))  # nobody writes: opening it for reading would wait for ever
        cases = [  # input, bytes, reference named in the line, reason
            ("up.gltf", gltf("../secret.bin"), "../secret.bin", "lies outside the model's folder"),
            ("sibling.gltf", gltf("../in-evil/buf.bin"), "../in-evil/buf.bin", "lies outside the model's folder"),
            ("root.gltf", gltf("/etc/passwd", 36), "", ""),  # Assimp refuses these itself
            ("link.gltf", gltf("link.bin"), "link.bin", "lies outside the model's folder"),
            ("fifo.gltf", gltf("fifo.bin"), "fifo.bin", "is not a regular file"),
            ("mtl.obj", b"mtllib ../secret.mtl\n" + CUBE_OBJ, "../secret.mtl", "lies outside the model's folder"),
            ("fifotex.obj", b"mtllib fifotex.mtl\nusemtl m\n" + CUBE_OBJ, "fifo.bin", "is not a regular file"),
        ]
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

    def test_textures_outside_the_folder_are_named_never_read(self):
        # models/ beside textures/, as many exporters lay them out; the image outside is a secret
        os.makedirs(self.path("in", "models", "maps"))
        os.makedirs(self.path("in", "textures"))
        secret, inside = b"\x89PNG\r\n\x1a\nSECRET", b"\x89PNG\r\n\x1a\ninside"
        for name, data in (("in/textures/wood.png", secret), ("in/models/maps/stone.png", inside)):
            with open(self.path(*name.split("/")), "wb") as f:
                f.write(data)
        uv = b"vt 0 0\nvt 1 0\nvt 0 1\n"
        body = CUBE_OBJ.split(b"\nf ", 6)
        self.write("models/m.obj", b"mtllib m.mtl\nusemtl wood\n" + uv + b"\nf ".join(body[:6]) +
                   b"\nusemtl stone\nf " + body[6])  # half the faces of each material
        with open(self.path("in", "models", "m.mtl"), "w") as f:  # a Windows path that climbs out, and one inside
            f.write("newmtl wood\nmap_Kd ..\\textures\\wood.png\nnewmtl stone\nmap_Kd maps/stone.png\n")
        warning = "warning: the texture ..\\textures\\wood.png lies outside the model's folder and is not read"
        cases = [  # output, options, a warning expected, images embedded (glb)
            ("m.obj", [], True, None),
            ("m.glb", [], True, [inside]),
            ("m.gltf", [], True, None),
            ("m.glb", ["--texture-dir", self.path("in", "textures")], False, [inside, secret]),
            ("m.ply", [], False, None),  # names no texture: nothing to say
        ]
        for output, options, warned, embedded in cases:
            with self.subTest(output=output, options=options):
                rc, _, err = run([os.path.join("in", "models", "m.obj"), "-o", "out/" + output] + options, self.dir)
                self.assertEqual(rc, 0, err)
                self.assertEqual(err.count("lies outside"), 1 if warned else 0, err)
                if warned:
                    # glTF holds its images (a .gltf as data URIs)
                    self.assertIn(warning + (" or embedded" if output.endswith((".glb", ".gltf")) else ""), err)
                data = open(self.path("out", output), "rb").read()
                if embedded is None:
                    self.assertNotIn(b"SECRET", data)
                else:
                    self.assertEqual([image in data for image in (inside, secret)], [inside in embedded, secret in embedded])
                if output == "m.obj":  # the references resolve from where the output is
                    with open(self.path("out", "m.mtl")) as f:
                        maps = [line.split(None, 1)[1].strip() for line in f if line.startswith("map_Kd")]
                    self.assertEqual(len(maps), 2)
                    for ref in maps:
                        self.assertTrue(os.path.isfile(self.path("out", ref)), ref)

    def test_a_folder_swapped_for_a_link_never_leads_a_read_out(self):
        # in/tex/ is swapped, again and again, for a link to a folder outside holding the same names
        os.makedirs(self.path("in", "real"))
        os.makedirs(self.path("outside"))
        for folder, data in (("in/real", b"\x89PNG\r\n\x1a\ninside"), ("outside", b"\x89PNG\r\n\x1a\nSECRET")):
            with open(self.path(*folder.split("/"), "w.png"), "wb") as f:
                f.write(data)
        os.symlink(self.path("outside"), self.path("in", "link"))
        self.write("m.obj", b"mtllib m.mtl\nusemtl wood\nvt 0 0\nvt 1 0\nvt 0 1\n" + CUBE_OBJ)
        self.write("m.mtl", b"newmtl wood\nmap_Kd tex/w.png\n")
        stop = threading.Event()

        def swap():
            tex, real, link = self.path("in", "tex"), self.path("in", "real"), self.path("in", "link")
            while not stop.is_set():
                os.rename(real, tex)
                os.rename(tex, real)
                os.rename(link, tex)
                os.rename(tex, link)

        swapper = threading.Thread(target=swap, daemon=True)
        swapper.start()
        try:
            for _ in range(150):
                rc, _, err = run([os.path.join("in", "m.obj"), "-o", "out/m.glb", "-q"], self.dir)
                self.assertEqual(rc, 0, err)
                with open(self.path("out", "m.glb"), "rb") as f:
                    self.assertFalse(b"SECRET" in f.read(), "the file outside was embedded")
        finally:
            stop.set()
            swapper.join()

    def test_debian_models_with_textures_outside_their_folder_convert(self):
        models = "/usr/share/assimp/models"
        files = ["Collada/teapots.DAE", "AC/SphereWithLight.ac", "AC/SphereWithLightUvScaling4X.ac",
                 "Collada/kwxport_test_vcolors.dae"]
        if not os.path.isdir(models):
            self.skipTest("Debian's assimp-testmodels is not installed")
        for name in files:
            for output in ("x.obj", "x.glb"):
                with self.subTest(name, output=output):
                    rc, _, err = run([os.path.join(models, name), "-o", "out/" + output], self.dir)
                    self.assertEqual(rc, 0, err)
                    self.assertIn("lies outside the model's folder and is not read", err)
                    with open(self.path("out", output), "rb") as f:
                        self.assertNotIn(b"JFIF", f.read())  # the outside JPEG is not embedded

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
