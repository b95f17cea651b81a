"""What modelopt writes: every offered format reads back, node transforms are baked or kept as the
format needs, glTF gets unit normals only, and the paths, side files and reports around the output."""

import base64
import itertools
import json
import math
import os
import re
import shutil
import signal
import stat
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from meshfiles import distinct_normals, face_normal, read_mesh, read_ply, sub, unit, without_creases, write_obj, write_ply

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
EXAMPLE = os.path.join(ROOT, "examples", "bracket.obj")
TOOL = os.environ.get("MODELOPT", "modelopt")
TIMEOUT = 120


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def run(args, cwd, **kwargs):
    result = subprocess.run([TOOL] + without_creases(args), cwd=cwd, capture_output=True, timeout=TIMEOUT, **kwargs)
    return result.returncode, result.stdout.decode(errors="replace"), result.stderr.decode(errors="replace")


def offered_formats():
    """(id, extension) of every format --help lists."""
    rc, out, _ = run(["--help"], ROOT)
    assert rc == 0
    block = out.split("Output formats", 1)[1].split("\n\n", 1)[0]
    formats = []
    for line in block.splitlines()[1:]:
        m = re.match(r"^  (\S+)\s+\.(\S+)\s", line)
        if m:
            formats.append((m.group(1), m.group(2)))
    return formats


# --- a scene of nodes: one box drawn three times, stretched and turned, mirrored, and plain -------

BOX_POINTS = [(x, y, z) for x in (0.0, 1.0) for y in (0.0, 1.0) for z in (0.0, 1.0)]


def _box_faces():
    def i(x, y, z):
        return x * 4 + y * 2 + z

    quads = [(i(0, 0, 0), i(0, 0, 1), i(0, 1, 1), i(0, 1, 0)), (i(1, 0, 0), i(1, 1, 0), i(1, 1, 1), i(1, 0, 1)),
             (i(0, 0, 0), i(1, 0, 0), i(1, 0, 1), i(0, 0, 1)), (i(0, 1, 0), i(0, 1, 1), i(1, 1, 1), i(1, 1, 0)),
             (i(0, 0, 0), i(0, 1, 0), i(1, 1, 0), i(1, 0, 0)), (i(0, 0, 1), i(1, 0, 1), i(1, 1, 1), i(0, 1, 1))]
    faces = []
    for a, b, c, d in quads:
        faces += [(a, b, c), (a, c, d)]
    return faces


BOX_FACES = _box_faces()  # counter-clockwise seen from outside
HALF_TURN = math.radians(15)  # a quaternion of a 30 degree turn about z holds sin and cos of 15
NODES = {
    "stretched": {"translation": [5.0, 0.0, 0.0], "rotation": [0.0, 0.0, math.sin(HALF_TURN), math.cos(HALF_TURN)],
                  "scale": [1.0, 3.0, 0.5]},
    "mirrored": {"translation": [-5.0, 0.0, 0.0], "scale": [-2.0, 1.0, 1.0]},
    "plain": {"translation": [0.0, 5.0, 0.0]},
}


def node_transform(trs):
    """The point mapping of a node's matrix (column by column) or of its translation, rotation (about
    z only here) and scale."""
    if "matrix" in trs:
        m = trs["matrix"]
        return lambda p: tuple(m[r] * p[0] + m[4 + r] * p[1] + m[8 + r] * p[2] + m[12 + r] for r in range(3))
    s = trs.get("scale", [1.0, 1.0, 1.0])
    t = trs.get("translation", [0.0, 0.0, 0.0])
    q = trs.get("rotation", [0.0, 0.0, 0.0, 1.0])
    angle = 2.0 * math.atan2(q[2], q[3])
    c, si = math.cos(angle), math.sin(angle)

    def apply(p):
        x, y, z = p[0] * s[0], p[1] * s[1], p[2] * s[2]
        return (c * x - si * y + t[0], si * x + c * y + t[1], z + t[2])

    return apply


def write_scene(path, points=BOX_POINTS, faces=BOX_FACES, normals=None, nodes=NODES):
    """A glTF 2.0 file, its buffer inline: one mesh, drawn by each node of `nodes` (or, with
    nodes=None, by the root alone)."""
    normals = normals or [unit(sub(p, (0.5, 0.5, 0.5))) for p in points]
    pos = b"".join(struct.pack("<3f", *p) for p in points)
    nor = b"".join(struct.pack("<3f", *n) for n in normals)
    ind = b"".join(struct.pack("<I", i) for f in faces for i in f)
    buf = pos + nor + ind
    lo = [min(p[d] for p in points) for d in range(3)]
    hi = [max(p[d] for p in points) for d in range(3)]
    gltf_nodes = [{"name": "root", "children": list(range(1, len(nodes) + 1))} if nodes else {"name": "root", "mesh": 0}]
    for name, trs in (nodes or {}).items():
        gltf_nodes.append(dict(name=name, mesh=0, **trs))
    doc = {
        "asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}], "nodes": gltf_nodes,
        "meshes": [{"name": "box", "primitives": [{"attributes": {"POSITION": 0, "NORMAL": 1}, "indices": 2}]}],
        "buffers": [{"byteLength": len(buf), "uri": "data:application/octet-stream;base64," +
                     base64.b64encode(buf).decode()}],
        "bufferViews": [{"buffer": 0, "byteOffset": 0, "byteLength": len(pos)},
                        {"buffer": 0, "byteOffset": len(pos), "byteLength": len(nor)},
                        {"buffer": 0, "byteOffset": len(pos) + len(nor), "byteLength": len(ind)}],
        "accessors": [{"bufferView": 0, "componentType": 5126, "count": len(points), "type": "VEC3", "min": lo,
                       "max": hi},
                      {"bufferView": 1, "componentType": 5126, "count": len(points), "type": "VEC3"},
                      {"bufferView": 2, "componentType": 5125, "count": 3 * len(faces), "type": "SCALAR"}],
    }
    with open(path, "w") as f:
        json.dump(doc, f)


# --- readers for what the tool wrote ------------------------------------------------------------

def read_any_ply(path):
    """A PLY file, text or binary, as (points, normals or None, faces)."""
    vertices, faces = read_ply(path)
    points = [(v["x"], v["y"], v["z"]) for v in vertices]
    normals = [(v["nx"], v["ny"], v["nz"]) for v in vertices] if vertices and "nx" in vertices[0] else None
    return points, normals, [tuple(f) for f in faces]


def read_gltf(path):
    """The nodes of a .gltf or .glb file, and for each mesh its primitives as (points, normals, faces)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] == b"glTF":
        length = struct.unpack_from("<I", data, 12)[0]
        doc = json.loads(data[20:20 + length])
        at = 20 + length
        buffers = [data[at + 8:at + 8 + struct.unpack_from("<I", data, at)[0]]]
    else:
        doc = json.loads(data)
        buffers = []
        for b in doc["buffers"]:
            uri = b["uri"]
            if uri.startswith("data:"):
                buffers.append(base64.b64decode(uri.split(",", 1)[1]))
            else:
                with open(os.path.join(os.path.dirname(path), uri), "rb") as f:
                    buffers.append(f.read())

    def accessor(k):
        a = doc["accessors"][k]
        view = doc["bufferViews"][a["bufferView"]]
        start = view.get("byteOffset", 0) + a.get("byteOffset", 0)
        width = {"SCALAR": 1, "VEC2": 2, "VEC3": 3}[a["type"]]
        code = {5126: "f", 5125: "I", 5123: "H", 5121: "B"}[a["componentType"]]
        stride = view.get("byteStride", width * struct.calcsize(code))
        out = [struct.unpack_from("<%d%s" % (width, code), buffers[view["buffer"]], start + i * stride)
               for i in range(a["count"])]
        return [v[0] for v in out] if width == 1 else out

    meshes = []
    for mesh in doc["meshes"]:
        prims = []
        for prim in mesh["primitives"]:
            points = accessor(prim["attributes"]["POSITION"])
            normals = accessor(prim["attributes"]["NORMAL"]) if "NORMAL" in prim["attributes"] else None
            idx = accessor(prim["indices"]) if "indices" in prim else list(range(len(points)))
            prims.append((points, normals, [tuple(idx[i:i + 3]) for i in range(0, len(idx), 3)]))
        meshes.append(prims)
    return doc, meshes


def farthest(points, others, scale):
    """The largest distance, over `points`, to the nearest of `others`, both divided by `scale`;
    infinite when one is farther than a hundredth."""
    cell = 0.01
    grid = {}
    for q in others:
        grid.setdefault(tuple(int(math.floor(c / scale / cell)) for c in q), []).append(q)
    worst = 0.0
    for p in points:
        home = tuple(int(math.floor(c / scale / cell)) for c in p)
        best = math.inf
        for dx in (-1, 0, 1):
            for dy in (-1, 0, 1):
                for dz in (-1, 0, 1):
                    for q in grid.get((home[0] + dx, home[1] + dy, home[2] + dz), ()):
                        best = min(best, math.sqrt(sum((a - b) ** 2 for a, b in zip(p, q))) / scale)
        worst = max(worst, best)
    return worst


def key(p, places=4):
    return tuple(round(c, places) + 0.0 for c in p)


class OutputTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="modelopt-out-")
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def run_tool(self, *args, **kwargs):
        return run(args, self.dir, **kwargs)

    def run_ok(self, *args):
        rc, out, err = self.run_tool(*args)
        self.assertEqual(rc, 0, err)
        return out, err

    def run_json(self, *args):
        out, _ = self.run_ok(*(list(args) + ["--json", "-q"]))
        lines = out.splitlines()
        self.assertEqual(len(lines), 1, out)
        return json.loads(lines[0])

    def assertUnit(self, normals, what):
        for n in normals:
            self.assertAlmostEqual(math.sqrt(sum(c * c for c in n)), 1.0, places=5, msg="%s: %r" % (what, n))

    def files_in(self, *names):
        return sorted(os.listdir(self.path(*names)))

    def write_textured_obj(self, png):
        """src/m.obj: one textured triangle whose material library names src/tex/wood.png (written
        with a Windows separator) holding `png`."""
        os.makedirs(self.path("src", "tex"))
        with open(self.path("src", "tex", "wood.png"), "wb") as f:
            f.write(png)
        with open(self.path("src", "m.mtl"), "w") as f:
            f.write("newmtl wood\nmap_Kd tex\\wood.png\n")
        with open(self.path("src", "m.obj"), "w") as f:
            f.write("mtllib m.mtl\nusemtl wood\nv 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 0 1\nf 1/1 2/2 3/3\n")


class ReadBackTest(OutputTest):
    """Each offered format, written and read back through the tool, gives the same triangles in the
    same places (compared as OBJ, which bakes every transform)."""

    def world_points(self, name):
        out = self.path(name + ".ref.obj")
        self.run_ok(name, "-o", out, "--format", "objnomtl", "-q")
        mesh = read_mesh(out)
        return mesh

    def check_all_formats(self, source, scale):
        formats = offered_formats()
        self.assertGreaterEqual(len(formats), 10, formats)
        reference = self.world_points(source)
        for fmt, ext in formats:
            with self.subTest(format=fmt):
                out_dir = self.path(fmt)
                os.mkdir(out_dir)
                report = self.run_json(source, "-o", os.path.join(out_dir, "out." + ext), "--format", fmt)
                self.assertEqual(report["status"], "ok", report)
                back = os.path.join(out_dir, "back.obj")
                again = self.run_json(os.path.join(out_dir, "out." + ext), "-o", back, "--format", "objnomtl")
                self.assertEqual(again["triangles"], len(reference.faces), again)
                mesh = read_mesh(back)
                self.assertEqual(len(mesh.faces), len(reference.faces))
                # a glTF scene (y up) written as STL (z up) is turned so that up stays up, and an STL
                # read as OBJ (whose up is not known) is not turned back
                expected = reference.points
                if ext == "stl" and source.endswith(".gltf"):
                    expected = [(p[0], -p[2], p[1]) for p in expected]
                # the same corners in the same places, each within `tolerance` (some formats hold six
                # digits); each file may join or split them differently
                self.assertLess(farthest(mesh.points, expected, scale), 1e-4, "a point moved")
                self.assertLess(farthest(expected, mesh.points, scale), 1e-4, "a point is missing")

    def test_names_cannot_add_lines_to_a_text_format(self):
        # a name that, written as it is, ends its line and adds a triangle in OBJ and in ASCII STL
        payload = ("x\r\nv 9 9 9\nv 9 9 8\nv 9 8 9\nf -1 -2 -3\nendsolid x\nsolid y\nfacet normal 0 0 1\n"
                   "outer loop\nvertex 9 9 9\nvertex 9 9 8\nvertex 9 8 9\nendloop\nendfacet\r\x01\x7f")
        triangle = struct.pack("<9f", 0, 0, 0, 1, 0, 0, 0, 1, 0)
        gltf = {"asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}],
                "nodes": [{"mesh": 0, "name": payload}], "materials": [{"name": payload}],
                "meshes": [{"name": payload, "primitives": [{"attributes": {"POSITION": 0}, "material": 0}]}],
                "accessors": [{"bufferView": 0, "componentType": 5126, "count": 3, "type": "VEC3",
                               "min": [0, 0, 0], "max": [1, 1, 0]}],
                "bufferViews": [{"buffer": 0, "byteLength": 36}],
                "buffers": [{"uri": "data:application/octet-stream;base64," + base64.b64encode(triangle).decode(),
                             "byteLength": 36}]}
        with open(self.path("named.gltf"), "w") as f:
            json.dump(gltf, f)
        # Assimp refuses a NUL in a name when it reads one; the native STL reader keeps it
        stl_name = payload.replace("\n", "\r") + "\0z"  # one line
        with open(self.path("named.stl"), "wb") as f:
            f.write(("solid %s\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\n"
                     "endloop\nendfacet\nendsolid\n" % stl_name).encode("latin-1"))
        cases = [  # input, output, options, the text files written
            ("named.gltf", "a.obj", [], ["a.obj", "a.mtl"]),
            ("named.gltf", "b.stl", ["--ascii"], ["b.stl"]),
            ("named.gltf", "c.ply", ["--ascii"], ["c.ply"]),
            ("named.gltf", "d.dae", [], ["d.dae"]),
            ("named.stl", "e.stl", ["--ascii"], ["e.stl"]),
            ("named.stl", "f.obj", [], ["f.obj"]),  # an STL names no material: no library
        ]
        for source, output, options, texts in cases:
            with self.subTest(source=source, output=output):
                self.run_ok(source, "-o", output, "-q", *options)
                for text in texts:
                    data = read_bytes(self.path(text))
                    controls = sorted(set(c for c in data if (c < 0x20 and c not in b"\n\t") or c == 0x7f))
                    self.assertEqual(controls, [], text)
                back = self.run_json(output, "-o", "back.ply")
                self.assertEqual(back["triangles"], 1, back)
                self.assertEqual(len(read_ply(self.path("back.ply"))[1]), 1)

    def test_example_reads_back_in_every_format(self):
        shutil.copy(EXAMPLE, self.path("bracket.obj"))
        self.check_all_formats("bracket.obj", 50.0)

    def test_scene_of_nodes_reads_back_in_every_format(self):
        write_scene(self.path("scene.gltf"))
        self.check_all_formats("scene.gltf", 1.0)


class TransformTest(OutputTest):
    """The box drawn under three nodes. OBJ and PLY hold it as assembled, with the file's normals
    carried through the nodes (or with --normals compute smoothed there), unit normals and the
    mirrored copy still facing out; glTF keeps the nodes and the box as it is."""

    def expected_world(self):
        corners = set()
        for trs in NODES.values():
            apply = node_transform(trs)
            corners |= {key(apply(p), 3) for p in BOX_POINTS}
        return corners

    def file_normals_placed(self, points):
        """The file's normal of each written point, carried through its node: by the inverse
        transpose of the node's linear part (for these nodes, the part applied to n / scale²), made
        unit."""
        file_normals = [unit(sub(p, (0.5, 0.5, 0.5))) for p in BOX_POINTS]
        placed = {}
        for trs in NODES.values():
            apply = node_transform(trs)
            s = trs.get("scale", [1.0, 1.0, 1.0])
            origin = apply((0.0, 0.0, 0.0))
            for p, n in zip(BOX_POINTS, file_normals):
                placed[key(apply(p), 3)] = unit(sub(apply(tuple(n[d] / s[d] ** 2 for d in range(3))), origin))
        return [placed[key(p, 3)] for p in points]

    def check_flattened(self, points, normals, faces, what, kept):
        self.assertEqual(len(faces), 3 * len(BOX_FACES), what)
        self.assertEqual({key(p, 3) for p in points}, self.expected_world(), what)
        self.assertIsNotNone(normals, what)
        self.assertUnit(normals, what)
        # kept: the file's, carried through the nodes; computed: smoothed on the geometry as
        # assembled, the expected normals from the written points
        want = self.file_normals_placed(points) if kept else distinct_normals(points, faces)
        for p, n, w in zip(points, normals, want):
            self.assertLess(max(abs(a - b) for a, b in zip(n, w)), 1e-5, "%s: normal at %r" % (what, p))
        # every triangle faces out of its box: the mirrored box's winding was turned around
        centres = {name: node_transform(trs)((0.5, 0.5, 0.5)) for name, trs in NODES.items()}
        for f in faces:
            tri = [points[i] for i in f]
            mid = tuple(sum(c) / 3.0 for c in zip(*tri))
            centre = min(centres.values(), key=lambda c: sum((a - b) ** 2 for a, b in zip(c, mid)))
            out = sum(a * b for a, b in zip(face_normal(*tri), sub(mid, centre)))
            self.assertGreater(out, 0.0, "%s: a triangle faces into its box" % what)

    def test_obj_and_ply_hold_the_assembled_scene(self):
        write_scene(self.path("scene.gltf"))
        for (fmt, name), kept in itertools.product((("objnomtl", "out.obj"), ("ply", "out.ply"), ("plyb", "outb.ply")),
                                                   (True, False)):
            with self.subTest(format=fmt, kept=kept):
                self.run_ok("scene.gltf", "-o", name, "--format", fmt, "-q", *([] if kept else ["--normals", "compute"]))
                if name.endswith(".obj"):
                    mesh = read_mesh(self.path(name))
                    points, normals, faces = mesh.points, mesh.normals, mesh.faces
                    with open(self.path(name)) as f:
                        self.assertNotIn("\ng ", f.read().replace("\ng box", ""))
                else:
                    points, normals, faces = read_any_ply(self.path(name))
                self.check_flattened(points, normals, faces, fmt, kept)

    def test_gltf_keeps_the_nodes_and_the_mesh_as_it_is(self):
        write_scene(self.path("scene.gltf"))
        for name in ("out.gltf", "out.glb"):
            with self.subTest(output=name):
                self.run_ok("scene.gltf", "-o", name, "-q")
                doc, meshes = read_gltf(self.path(name))
                self.assertEqual(doc["asset"]["version"], "2.0")
                nodes = {n.get("name"): n for n in doc["nodes"]}
                for node, trs in NODES.items():
                    moved = node_transform(nodes[node])
                    want = node_transform(trs)
                    for p in BOX_POINTS:
                        self.assertEqual(key(moved(p)), key(want(p)), node)
                self.assertEqual(len(meshes), 1)
                ((points, normals, faces),) = meshes[0]
                self.assertEqual({key(p) for p in points}, {key(p) for p in BOX_POINTS})
                self.assertUnit(normals, name)
                for p, n in zip(points, normals):
                    self.assertEqual(key(n), key(unit(sub(p, (0.5, 0.5, 0.5)))), "corner %r" % (p,))


class GltfNormalTest(OutputTest):
    def test_every_normal_is_unit_and_unused_points_are_left_out(self):
        # a sheet with both sides: normals cancel at every point; point 4 is used by no triangle,
        # point 5 only by a triangle with no direction
        points = [(0, 0, 0), (1, 0, 0), (0, 1, 0), (1, 1, 0), (9, 9, 9), (2, 2, 2), (3, 3, 3)]
        faces = [(0, 1, 2), (0, 2, 1), (1, 3, 2), (1, 2, 3), (5, 5, 6)]
        write_obj(self.path("sheet.obj"), points, faces)
        for name in ("out.gltf", "out.glb"):
            with self.subTest(output=name):
                report = self.run_json("sheet.obj", "-o", name)
                self.assertEqual(report["status"], "ok")
                _, meshes = read_gltf(self.path(name))
                written = [prim for mesh in meshes for prim in mesh]
                all_points = [key(p) for prim in written for p in prim[0]]
                self.assertNotIn(key((9, 9, 9)), all_points)
                self.assertEqual(len(all_points), 6)
                for pts, normals, tris in written:
                    self.assertUnit(normals, name)
                    by_point = dict(zip(map(key, pts), normals))
                    # the sheet's points take their first triangle's facet, +z
                    self.assertEqual(key(by_point[key((0, 0, 0))]), key((0, 0, 1)))

    def test_a_refused_mesh_keeps_its_normals_made_unit(self):
        # the second triangle names point 7 of 4: the pass refuses the mesh, which is written with its
        # own normals, (3, 0, 0) here, made unit; point 3 is then used by no triangle
        write_ply(self.path("bad.ply"), [(1, 1, 1), (2, 1, 1), (1, 2, 1), (1, 1, 2)], [(0, 1, 2), (0, 1, 7)],
                  normals=[(3.0, 0.0, 0.0)] * 4)
        rc, out, err = self.run_tool("bad.ply", "-o", "out.glb", "--json", "-q")
        self.assertEqual(rc, 1, err)
        self.assertTrue(json.loads(out)["meshes"][0]["refused"])
        _, meshes = read_gltf(self.path("out.glb"))
        ((points, normals, faces),) = meshes[0]
        self.assertEqual(len(points), 3)
        self.assertEqual(len(faces), 1)
        self.assertEqual([key(n) for n in normals], [key((1, 0, 0))] * 3)

    def test_non_finite_positions_are_refused(self):
        with open(self.path("nan.obj"), "w") as f:
            f.write("v 0 0 0\nv 1 0 0\nv nan 1 0\nf 1 2 3\n")
        rc, _, err = self.run_tool("nan.obj", "-o", "out.glb")
        self.assertEqual(rc, 2, err)
        self.assertIn("not finite", err)
        self.assertEqual(self.files_in(), ["nan.obj"])


CUBE_POINTS = BOX_POINTS
CUBE_FACES = BOX_FACES


def temporaries(directory):
    """Hidden temporary files the tool leaves beside its targets."""
    return [n for n in os.listdir(directory) if n.startswith(".") and n.endswith(".tmp")]


class PathTest(OutputTest):
    """Where the output goes: links followed, devices and FIFOs written, standard output, and every
    target checked before any input is read."""

    def setUp(self):
        super().setUp()
        write_obj(self.path("cube.obj"), CUBE_POINTS, CUBE_FACES)

    def assertPly(self, path):
        points, normals, faces = read_any_ply(path)
        self.assertEqual((len(points), len(faces)), (8, 12))
        self.assertIsNotNone(normals)

    def test_a_symbolic_link_is_followed_and_the_real_file_replaced(self):
        os.mkdir(self.path("real"))
        with open(self.path("real", "t.ply"), "w") as f:
            f.write("old")
        os.symlink(os.path.join("real", "t.ply"), self.path("link.ply"))
        self.run_ok("cube.obj", "-o", "link.ply", "-q")
        self.assertTrue(os.path.islink(self.path("link.ply")))
        self.assertPly(self.path("real", "t.ply"))
        self.assertEqual(temporaries(self.dir) + temporaries(self.path("real")), [])

    def test_in_place_on_a_symbolic_link_rewrites_the_file_it_names(self):
        os.mkdir(self.path("real"))
        write_obj(self.path("real", "m.obj"), CUBE_POINTS, CUBE_FACES)
        os.symlink(os.path.join("real", "m.obj"), self.path("m.obj"))
        before = os.stat(self.path("real", "m.obj")).st_ino
        self.run_ok("m.obj", "--in-place", "--format", "objnomtl", "-q")
        self.assertTrue(os.path.islink(self.path("m.obj")))
        self.assertNotEqual(os.stat(self.path("real", "m.obj")).st_ino, before)
        self.assertIsNotNone(read_mesh(self.path("real", "m.obj")).normals)

    def test_no_output_replaces_a_file_the_model_names(self):
        png = b"\x89PNG\r\n\x1a\n" + b"\0" * 16
        self.write_textured_obj(png)
        for preview in ("src/tex/wood.png", "src/./tex/../tex/wood.png", os.path.join(self.dir, "src/tex/wood.png")):
            with self.subTest(preview=preview):
                rc, _, err = self.run_tool("src/m.obj", "-o", "out.obj", "--preview", preview)
                self.assertEqual(rc, 2, err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn("is a file the model names", err)
                with open(self.path("src", "tex", "wood.png"), "rb") as f:
                    self.assertEqual(f.read(), png)
                self.assertFalse(os.path.exists(self.path("out.obj")))
        self.run_ok("src/m.obj", "-o", "out.obj", "--preview", "src/tex/other.png", "-q")

    def test_a_read_only_target_needs_force(self):
        self.run_ok(EXAMPLE, "-o", "taken.ply", "-q")
        shutil.copy(EXAMPLE, self.path("ro.obj"))
        with open(self.path("pic.png"), "wb") as f:
            f.write(b"not yet a picture")
        for name in ("taken.ply", "ro.obj", "pic.png"):
            os.chmod(self.path(name), 0o444)
        cases = [  # arguments, the read-only file named
            ([EXAMPLE, "-o", "taken.ply"], "taken.ply"),
            (["ro.obj", "--in-place"], "ro.obj"),
            ([EXAMPLE, "-o", "fresh.ply", "--preview", "pic.png"], "pic.png"),
        ]
        for args, name in cases:
            with self.subTest(args=args):
                before = os.stat(self.path(name)).st_ino
                rc, _, err = self.run_tool(*args)
                self.assertEqual(rc, 2, err)
                self.assertIn("%s is read-only; give --force to replace it" % name, err)
                self.assertEqual(os.stat(self.path(name)).st_ino, before, "replaced")
                self.assertFalse(os.path.exists(self.path("fresh.ply")))
                # --force replaces it (by a new file), as cp -f does
                self.run_ok(*(args + ["--force", "-q"]))
                self.assertNotEqual(os.stat(self.path(name)).st_ino, before, "not replaced")

    def test_a_fifo_is_written_not_replaced(self):
        fifo = self.path("pipe")
        os.mkfifo(fifo)
        got = []

        def read():
            with open(fifo, "rb") as f:
                got.append(f.read())

        reader = threading.Thread(target=read)
        reader.start()
        rc, _, err = self.run_tool("cube.obj", "-o", "pipe", "--format", "plyb", "-q")
        reader.join(TIMEOUT)
        self.assertEqual(rc, 0, err)
        self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))
        self.assertTrue(got and got[0].startswith(b"ply\nformat binary_little_endian"), got)
        self.assertEqual(temporaries(self.dir), [])

    @unittest.skipUnless(os.geteuid() == 0, "mknod needs root")
    def test_a_device_is_written_not_replaced(self):
        # a node of /dev/null's kind, made here: replacing it would show as a regular file
        device = self.path("null")
        os.mknod(device, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        self.run_ok("cube.obj", "-o", "null", "--format", "plyb", "-q")
        self.assertTrue(stat.S_ISCHR(os.stat(device).st_mode))
        self.assertEqual(temporaries(self.dir), [])

    def test_dash_writes_one_file_formats_to_standard_output(self):
        # /dev/stdout is a link to a descriptor, here a pipe: written, not replaced either
        for output in ("-", "/dev/stdout"):
            with self.subTest(output=output):
                result = subprocess.run([TOOL, "cube.obj", "-o", output, "--format", "plyb", "-q", "--crease", "off"],
                                        cwd=self.dir, capture_output=True, timeout=TIMEOUT)
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(self.path("out.ply"), "wb") as f:
                    f.write(result.stdout)
                self.assertPly(self.path("out.ply"))
                self.assertEqual(sorted(os.listdir(self.dir)), ["cube.obj", "out.ply"])

    def test_dash_is_refused_where_it_cannot_work(self):
        cases = [
            (["-o", "-", "--format", "gltf"], "beside its output"),
            (["-o", "-", "--format", "obj"], "beside its output"),
            (["-o", "-"], "give --format"),
            (["-o", "-", "--format", "plyb", "--json"], "standard output"),
        ]
        for args, said in cases:
            with self.subTest(args=args):
                rc, out, err = self.run_tool("cube.obj", *args)
                self.assertEqual(rc, 2, err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(said, err)
                self.assertEqual(out, "")
                self.assertEqual(os.listdir(self.dir), ["cube.obj"])

    def test_targets_that_cannot_be_written_fail_before_the_input_is_read(self):
        os.mkdir(self.path("adir"))
        with open(self.path("afile"), "w") as f:
            f.write("x")
        # the input is missing: had it been read first, that would be the error
        cases = [
            ("missing parent", "no/such/x.ply", "the directory no/such does not exist"),
            ("directory", "adir", "a file name is needed"),
            ("trailing slash", "new/", "a file name is needed"),
            ("parent is a file", "afile/x.ply", "Not a directory"),
        ]
        for name, output, said in cases:
            with self.subTest(name):
                rc, _, err = self.run_tool("missing.obj", "-o", output)
                self.assertEqual(rc, 2, err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(said, err)
                self.assertIn("cannot write " + output, err)
                self.assertEqual(sorted(os.listdir(self.dir)), ["adir", "afile", "cube.obj"])
                self.assertEqual(os.listdir(self.path("adir")), [])

    def test_a_preview_that_cannot_be_written_fails_before_the_input_is_read(self):
        os.mkdir(self.path("adir"))
        rc, _, err = self.run_tool("missing.obj", "-o", "x.ply", "--preview", "adir")
        self.assertEqual(rc, 2, err)
        self.assertIn("cannot write adir", err)
        self.assertEqual(sorted(os.listdir(self.dir)), ["adir", "cube.obj"])

    def test_out_dir_makes_its_own_directory_only(self):
        self.run_ok("cube.obj", "--out-dir", "made", "-q")
        self.assertTrue(os.path.isfile(self.path("made", "cube.obj")))
        rc, _, err = self.run_tool("cube.obj", "--out-dir", "not/made")
        self.assertEqual(rc, 2, err)
        self.assertIn("not/made", err)
        self.assertFalse(os.path.exists(self.path("not")))

    @unittest.skipIf(os.geteuid() == 0, "root writes anywhere")
    def test_an_unwritable_directory_fails_before_the_input_is_read(self):
        os.mkdir(self.path("locked"), 0o555)
        rc, _, err = self.run_tool("missing.obj", "-o", "locked/x.ply")
        self.assertEqual(rc, 2, err)
        self.assertIn("Permission denied", err)


class SideFileTest(OutputTest):
    def setUp(self):
        super().setUp()
        # a cube with a material of its own (an OBJ of it gets a material library)
        with open(self.path("red.mtl"), "w") as f:
            f.write("newmtl red\nKd 1 0 0\n")
        write_obj(self.path("cube.obj"), CUBE_POINTS, CUBE_FACES)
        with open(self.path("cube.obj")) as f:
            body = f.read()
        with open(self.path("cube.obj"), "w") as f:
            f.write("mtllib red.mtl\nusemtl red\n" + body)

    def test_side_files_are_named_in_the_summary_and_the_json(self):
        write_obj(self.path("plain.obj"), CUBE_POINTS, CUBE_FACES)
        write_ascii_stl(self.path("plain.stl"), CUBE_POINTS, CUBE_FACES)
        cases = [  # input, output, side files
            ("cube.obj", "out.obj", ["out.mtl"]), ("cube.obj", "out.gltf", ["out.bin"]), ("cube.obj", "out.glb", []),
            # no material of its own: no library, by either reader
            ("plain.obj", "out.obj", []), ("plain.stl", "out.obj", []), ("plain.obj", "out.dae", []),
        ]
        for source, output, sides in cases:
            with self.subTest(source=source, output=output):
                for side in ("out.mtl", "out.bin"):
                    if os.path.exists(self.path(side)):
                        os.remove(self.path(side))
                rc, out, err = self.run_tool(source, "-o", output, "--json")
                self.assertEqual(rc, 0, err)
                self.assertEqual(json.loads(out)["side_files"], sides)
                summary = err.splitlines()[-1]
                self.assertIn("-> " + " + ".join([output] + sides) + ":", summary)
                for side in sides:
                    self.assertTrue(os.path.isfile(self.path(side)))
                if output == "out.obj":
                    with open(self.path(output)) as f:
                        self.assertEqual("mtllib" in f.read(), bool(sides))

    def test_a_file_of_the_users_is_not_replaced_by_a_side_file(self):
        with open(self.path("out.mtl"), "w") as f:
            f.write("newmtl mine\n")
        rc, _, err = self.run_tool("cube.obj", "-o", "out.obj")
        self.assertEqual(rc, 2, err)
        self.assertIn("out.mtl", err)
        with open(self.path("out.mtl")) as f:
            self.assertEqual(f.read(), "newmtl mine\n")
        self.assertEqual(sorted(os.listdir(self.dir)), ["cube.obj", "out.mtl", "red.mtl"])
        # a run over an earlier output replaces its whole set
        os.remove(self.path("out.mtl"))
        self.run_ok("cube.obj", "-o", "out.obj", "-q")
        self.run_ok("cube.obj", "-o", "out.obj", "-q")

    def test_a_side_file_is_replaced_only_when_it_is_an_earlier_output_for_that_target(self):
        users_library = b"# mine\nnewmtl mine\nKd 1 0 0\nPr 0.5\n"
        with open(self.path("own.obj"), "w") as f:  # an input that uses the library at the side file's place
            f.write("mtllib m.mtl\nusemtl mine\n" + open(self.path("cube.obj")).read())
        users_gltf = b'{"asset": {"version": "2.0", "generator": "mine"}, "buffers": [{"uri": "m.bin", "byteLength": 4}]}'
        cases = [  # what, input, output, {file: bytes there before the run, None: an earlier run's}, side file, replaced
            ("the input's own library beside the user's OBJ", "own.obj", "m.obj",
             {"m.obj": b"# mine\n", "m.mtl": users_library}, "m.mtl", False),
            ("the user's library, no OBJ beside it", "cube.obj", "m.obj", {"m.mtl": users_library}, "m.mtl", False),
            ("modelopt's library for another output", "cube.obj", "m.obj",
             {"m.obj": None, "m.mtl": b"# modelopt material library of n.obj\nnewmtl x\n"}, "m.mtl", False),
            ("the mark below the first line", "cube.obj", "m.obj",
             {"m.obj": None, "m.mtl": b"newmtl x\n# modelopt material library of m.obj\n"}, "m.mtl", False),
            ("modelopt's library for this output", "cube.obj", "m.obj", {"m.obj": None, "m.mtl": None}, "m.mtl", True),
            ("the user's buffer beside the user's glTF", "cube.obj", "m.gltf",
             {"m.gltf": users_gltf, "m.bin": b"mine"}, "m.bin", False),
            ("a buffer that modelopt's glTF names", "cube.obj", "m.gltf", {"m.gltf": None, "m.bin": b"stale"}, "m.bin",
             True),
        ]
        for what, source, output, there, side, replaced in cases:
            with self.subTest(what):
                for name in (output, side):
                    if os.path.exists(self.path(name)):
                        os.remove(self.path(name))
                if None in there.values():
                    self.run_ok(source, "-o", output, "-q")
                for name, data in there.items():
                    if data is not None:
                        with open(self.path(name), "wb") as f:
                            f.write(data)
                before = {name: read_bytes(self.path(name)) for name in there}
                rc, _, err = self.run_tool(source, "-o", output, "-q")
                after = read_bytes(self.path(side))
                if replaced:
                    self.assertEqual(rc, 0, err)
                    self.assertNotEqual(after, b"stale")
                else:
                    self.assertEqual(rc, 2, err)
                    self.assertIn("side file " + side + " would replace a file", err)
                    for name, data in before.items():  # the output too is left as it was
                        self.assertEqual(read_bytes(self.path(name)), data, name)
                    # --in-place takes the responsibility
                    self.run_ok(source, "-o", output, "--in-place", "-q")

    def test_in_place_keeps_the_material_library_byte_for_byte(self):
        library = b"# hand made\r\nnewmtl red\r\nKd 1 0 0\r\n"
        with open(self.path("materials.mtl"), "wb") as f:
            f.write(library)
        write_obj(self.path("m.obj"), CUBE_POINTS, CUBE_FACES)
        with open(self.path("m.obj")) as f:
            body = f.read()
        # the mtllib line spelled as the readers accept it: any blanks around the keyword
        for line in ("mtllib materials.mtl", "mtllib\tmaterials.mtl", "  mtllib \t materials.mtl \r",
                     "\tmtllib\vmaterials.mtl"):
            with self.subTest(repr(line)):
                with open(self.path("m.obj"), "w", newline="") as f:
                    f.write(line + "\nusemtl red\n" + body)
                self.run_ok("m.obj", "--in-place", "-q")
                with open(self.path("materials.mtl"), "rb") as f:
                    self.assertEqual(f.read(), library)
                self.assertEqual(sorted(os.listdir(self.dir)), ["cube.obj", "m.obj", "materials.mtl", "red.mtl"])
                with open(self.path("m.obj")) as f:
                    libraries = [line.strip() for line in f if "mtllib" in line]
                self.assertEqual(libraries, ["mtllib materials.mtl"])
                self.assertIsNotNone(read_mesh(self.path("m.obj")).normals)

    def test_texture_references_resolve_from_the_output(self):
        os.makedirs(self.path("out", "sub"))
        png = b"\x89PNG\r\n\x1a\n" + b"\0" * 64
        self.write_textured_obj(png)
        self.run_ok("src/m.obj", "-o", "out/sub/m.obj", "-q")
        with open(self.path("out", "sub", "m.mtl")) as f:
            maps = [line.split(None, 1)[1].strip() for line in f if line.strip().startswith("map_Kd")]
        self.assertEqual(len(maps), 1)
        self.assertNotIn("\\", maps[0])
        self.assertTrue(os.path.isfile(os.path.join(self.path("out", "sub"), maps[0])), maps[0])
        # a .glb holds the image itself
        self.run_ok("src/m.obj", "-o", "out/m.glb", "-q")
        doc, _ = read_gltf(self.path("out", "m.glb"))
        self.assertEqual(len(doc["images"]), 1)
        self.assertIn("bufferView", doc["images"][0])
        self.assertNotIn("uri", doc["images"][0])
        # and an OBJ written from it gets the image back as a file beside it
        report = self.run_json("out/m.glb", "-o", "out/back.obj")
        self.assertEqual(sorted(report["side_files"]), ["out/back.mtl", "out/back_0.png"])
        with open(self.path("out", "back_0.png"), "rb") as f:
            self.assertEqual(f.read(), png)
        with open(self.path("out", "back.mtl")) as f:
            self.assertIn("map_Kd back_0.png", f.read())


VALIDATOR = os.path.join(ROOT, "scripts", "gltf-validator")


def tga(width, height, bgra):
    """An uncompressed 32-bit TGA image, rows from the bottom."""
    header = struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, width, height, 32, 8)
    return header + bytes(bgra) * (width * height)


def gltf_json(path):
    """The JSON of a .gltf or .glb, parsed strictly as UTF-8."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] == b"glTF":
        data = data[20:20 + struct.unpack_from("<I", data, 12)[0]]
    return json.loads(data.decode("utf-8"))


def glb_image(path, image):
    """The bytes of an image held in a .glb's binary chunk."""
    with open(path, "rb") as f:
        data = f.read()
    doc = gltf_json(path)
    at = 20 + struct.unpack_from("<I", data, 12)[0]
    view = doc["bufferViews"][image["bufferView"]]
    start = at + 8 + view.get("byteOffset", 0)
    return data[start:start + view["byteLength"]]


class GltfValidityTest(OutputTest):
    """What glTF cannot hold is made to fit or left out, so that the Khronos validator finds no error:
    a TGA texture, a Latin-1 material name, a mesh without a material, a texture that is missing."""

    def write_model(self):
        os.makedirs(self.path("src"))
        with open(self.path("src", "wood.tga"), "wb") as f:
            f.write(tga(2, 2, (10, 20, 30, 255)))
        with open(self.path("src", "m.mtl"), "wb") as f:
            f.write(b"newmtl caf\xe9\nKd 0.8 0.8 0.8\nmap_Kd wood.tga\n"
                    b"newmtl lost\nKd 0.5 0.5 0.5\nmap_Kd missing.png\n")
        with open(self.path("src", "m.obj"), "wb") as f:
            f.write(b"mtllib m.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\nvt 0 0\nvt 1 0\nvt 0 1\n"
                    b"o wood\nusemtl caf\xe9\nf 1/1 2/2 3/3\no lost\nusemtl lost\nf 1/1 3/3 4/1\n"
                    b"o plain\nf 1 4 2\n")

    def validate(self, path):
        if shutil.which("node") is None or not os.path.isdir(os.path.join(VALIDATOR, "node_modules")):
            return
        result = subprocess.run(["node", os.path.join(VALIDATOR, "validate.js"), path], capture_output=True,
                                timeout=TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stdout.decode())

    def test_what_gltf_cannot_hold_is_converted_or_left_out(self):
        self.write_model()
        for ext in ("glb", "gltf"):
            with self.subTest(ext=ext):
                out = "out.%s" % ext
                rc, _, err = self.run_tool("src/m.obj", "-o", out)
                self.assertEqual(rc, 0, err)
                doc = gltf_json(self.path(out))
                # the TGA is held in the file as a PNG (a .gltf's as a data URI)
                self.assertEqual(len(doc["images"]), 1)
                image = doc["images"][0]
                if ext == "glb":
                    self.assertEqual(image.get("mimeType"), "image/png")
                    self.assertEqual(glb_image(self.path(out), image)[:8], b"\x89PNG\r\n\x1a\n")
                else:
                    self.assertTrue(image["uri"].startswith("data:image/png;base64,iVBORw0KGgo"), image["uri"][:40])
                self.assertIn("converted to PNG", err)
                # the missing texture is left out and named
                self.assertIn("missing.png", err)
                self.assertEqual(len(doc["textures"]), 1)
                names = [m.get("name") for m in doc["materials"]]
                self.assertIn("caf\u00e9", names)
                self.assertIn("read as Latin-1", err)
                # every material is plain, not metallic (glTF's default is fully metallic)
                for m in doc["materials"]:
                    self.assertEqual(m.get("pbrMetallicRoughness", {}).get("metallicFactor"), 0.0, m)
                self.validate(self.path(out))

    def test_the_bundled_example_passes_the_validator(self):
        for ext in ("glb", "gltf"):
            with self.subTest(ext=ext):
                self.run_ok(EXAMPLE, "-o", "example." + ext, "-q")
                self.validate(self.path("example." + ext))


def morph_scene(path):
    """A glTF box with one morph target (its top lifted) and an animation of the target's weight only,
    no node moving: what Assimp reads as an animation without a node channel."""
    write_scene(path, nodes=None)
    with open(path) as f:
        doc = json.load(f)
    buf = base64.b64decode(doc["buffers"][0]["uri"].split(",", 1)[1])
    lift = b"".join(struct.pack("<3f", 0.0, 0.0, p[2]) for p in BOX_POINTS)
    times = struct.pack("<2f", 0.0, 1.0)
    weights = struct.pack("<2f", 0.0, 1.0)
    at = len(buf)
    buf += lift + times + weights
    doc["buffers"][0] = {"byteLength": len(buf), "uri": "data:application/octet-stream;base64," +
                         base64.b64encode(buf).decode()}
    views = doc["bufferViews"]
    for offset, length in ((at, len(lift)), (at + len(lift), 8), (at + len(lift) + 8, 8)):
        views.append({"buffer": 0, "byteOffset": offset, "byteLength": length})
    accessors = doc["accessors"]
    accessors.append({"bufferView": len(views) - 3, "componentType": 5126, "count": len(BOX_POINTS), "type": "VEC3",
                      "min": [0.0, 0.0, 0.0], "max": [0.0, 0.0, 1.0]})
    accessors.append({"bufferView": len(views) - 2, "componentType": 5126, "count": 2, "type": "SCALAR",
                      "min": [0.0], "max": [1.0]})
    accessors.append({"bufferView": len(views) - 1, "componentType": 5126, "count": 2, "type": "SCALAR"})
    doc["meshes"][0]["primitives"][0]["targets"] = [{"POSITION": len(accessors) - 3}]
    doc["meshes"][0]["weights"] = [0.0]
    doc["animations"] = [{"samplers": [{"input": len(accessors) - 2, "output": len(accessors) - 1}],
                          "channels": [{"sampler": 0, "target": {"node": 0, "path": "weights"}}]}]
    with open(path, "w") as f:
        json.dump(doc, f)


class ReadableOutputTest(OutputTest):
    """A file written with exit status 0 reads back: animations and morph targets that Assimp's
    writers put in a form its readers refuse are left out, with a warning."""

    def test_animated_scenes_read_back_or_fail(self):
        morph_scene(self.path("morph.gltf"))
        for ext in ("glb", "assbin", "dae", "x", "fbx"):
            with self.subTest(ext=ext):
                rc, _, err = self.run_tool("morph.gltf", "-o", "out." + ext)
                self.assertEqual(rc, 0, err)
                rc, _, back = self.run_tool("out." + ext, "-o", "back.ply", "-q")
                self.assertEqual(rc, 0, back)
                if ext in ("glb", "assbin"):
                    self.assertIn("morph targets", err)


def tall_box(axis):
    """The corners and triangles of a box 1 by 1 wide and 4 long along `axis` (0, 1 or 2)."""
    points = [tuple(c * (4.0 if d == axis else 1.0) for d, c in enumerate(p)) for p in BOX_POINTS]
    return points, BOX_FACES


def write_ascii_stl(path, points, faces):
    with open(path, "w") as f:
        f.write("solid box\n")
        for a, b, c in faces:
            f.write("facet normal 0 0 0\nouter loop\n")
            for i in (a, b, c):
                f.write("vertex %r %r %r\n" % points[i])
            f.write("endloop\nendfacet\n")
        f.write("endsolid box\n")


def assembled_points(path):
    """The points of a mesh file as its scene assembles them (glTF: through the node transforms)."""
    if path.endswith(".stl"):  # binary, as modelopt writes it by default
        with open(path, "rb") as f:
            data = f.read()
        count = struct.unpack_from("<I", data, 80)[0]
        return [struct.unpack_from("<3f", data, 84 + 50 * t + 12 + 12 * k) for t in range(count) for k in range(3)]
    if not path.endswith((".gltf", ".glb")):
        return read_mesh(path).points
    doc, meshes = read_gltf(path)
    parent = {c: n for n, node in enumerate(doc["nodes"]) for c in node.get("children", [])}
    points = []
    for n, node in enumerate(doc["nodes"]):
        if "mesh" not in node:
            continue
        chain, at = [], n
        while at is not None:
            chain.append(node_transform(doc["nodes"][at]))
            at = parent.get(at)
        for prim in meshes[node["mesh"]]:
            for p in prim[0]:
                for apply in chain:
                    p = apply(p)
                points.append(p)
    return points


def long_axis(points):
    extent = [max(p[d] for p in points) - min(p[d] for p in points) for d in range(3)]
    return extent.index(max(extent))


class UpAxisTest(OutputTest):
    """Where the input's up axis is known (STL z, glTF y, --up) and the output's format defines one
    (glTF y, STL z), the scene is turned so that up stays up; other pairs keep their axes."""

    def test_up_stays_up(self):
        write_ascii_stl(self.path("z.stl"), *tall_box(2))
        write_obj(self.path("y.obj"), *tall_box(1))
        write_obj(self.path("zobj.obj"), *tall_box(2))
        self.run_ok("y.obj", "-o", "y.glb", "-q")
        cases = [  # input, options, output, turn the summary names, the long axis written
            ("z.stl", [], "out.glb", "+z to +y", 1),
            ("z.stl", [], "out.ply", None, 2),
            ("z.stl", [], "out.stl", None, 2),
            ("y.obj", [], "out.glb", None, 1),
            ("y.obj", [], "out.stl", None, 1),
            ("y.obj", ["--up", "y"], "out.stl", "+y to +z", 2),
            ("y.obj", ["--up", "-z"], "out.stl", "-z to +z", 1),
            ("zobj.obj", ["--up", "z"], "out.gltf", "+z to +y", 1),
            ("y.glb", [], "out.stl", "+y to +z", 2),
            ("z.stl", ["--up", "y"], "out.glb", None, 2),
        ]
        for source, options, out, turn, axis in cases:
            with self.subTest(source=source, options=options, out=out):
                report = self.run_json(source, "-o", out, *options)
                self.assertEqual(report["up_turned"], turn)
                _, err = self.run_ok(source, "-o", out, *options)
                self.assertEqual(("turned %s up" % turn) in err, turn is not None, err)
                points = assembled_points(self.path(out))
                self.assertEqual(long_axis(points), axis)
                # turned, never mirrored: the box keeps its corners' distances from its first one
                box = tall_box(2 if source.startswith("z") else 1)[0]
                self.assertAlmostEqual(max(math.dist(p, points[0]) for p in points),
                                       max(math.dist(p, box[0]) for p in box), places=4)


def big_scene(path, rows):
    """A binary PLY grid of 2 * rows * rows triangles, large enough that writing it takes a while."""
    n = rows + 1
    with open(path, "wb") as f:
        f.write(("ply\nformat binary_little_endian 1.0\nelement vertex %d\nproperty float x\nproperty float y\n"
                 "property float z\nelement face %d\nproperty list uchar int vertex_indices\nend_header\n"
                 % (n * n, 2 * rows * rows)).encode())
        f.write(b"".join(struct.pack("<3f", i, j, math.sin(i * 0.1) * math.cos(j * 0.1))
                         for j in range(n) for i in range(n)))
        faces = []
        for j in range(rows):
            for i in range(rows):
                a = j * n + i
                faces.append(struct.pack("<B3i", 3, a, a + 1, a + n + 1))
                faces.append(struct.pack("<B3i", 3, a, a + n + 1, a + n))
        f.write(b"".join(faces))


class SignalTest(OutputTest):
    def test_a_signal_while_writing_leaves_no_temporary_file(self):
        big_scene(self.path("big.ply"), 500)
        for signo in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=signo):
                process = subprocess.Popen([TOOL, "big.ply", "-o", "out.obj", "-q"], cwd=self.dir,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                deadline = time.time() + TIMEOUT
                while not temporaries(self.dir) and process.poll() is None and time.time() < deadline:
                    time.sleep(0.002)
                if process.poll() is not None:
                    self.skipTest("the write ended before the signal could be sent")
                process.send_signal(signo)
                _, err = process.communicate(timeout=TIMEOUT)
                self.assertEqual(process.returncode, 128 + signo, err)
                # a worker process may still be removing its own
                for _ in range(200):
                    if not temporaries(self.dir):
                        break
                    time.sleep(0.01)
                self.assertEqual(temporaries(self.dir), [])
                self.assertEqual(sorted(os.listdir(self.dir)), ["big.ply"])

    def test_a_run_killed_outright_leaves_temporaries_that_the_next_run_removes(self):
        big_scene(self.path("big.ply"), 500)
        write_obj(self.path("cube.obj"), CUBE_POINTS, CUBE_FACES)
        # another process's temporary file, alive: it stays
        alive = ".other.ply.modelopt-%d-0000abcd.tmp" % os.getpid()
        open(self.path(alive), "w").close()
        # the tool and its worker killed together, as by a SIGKILL of the process group
        process = subprocess.Popen([TOOL, "big.ply", "-o", "out.obj", "-q"], cwd=self.dir, start_new_session=True,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + TIMEOUT
        while len(temporaries(self.dir)) < 2 and process.poll() is None and time.time() < deadline:
            time.sleep(0.002)
        os.killpg(process.pid, signal.SIGKILL)
        process.wait(timeout=TIMEOUT)
        left = [name for name in temporaries(self.dir) if name != alive]
        if not left:
            self.skipTest("the write ended before the kill")
        # the worker may take a moment to be gone after its parent
        for _ in range(200):
            if all(not os.path.exists("/proc/%s" % name.split(".modelopt-")[1].split("-")[0]) for name in left):
                break
            time.sleep(0.01)
        # a run that writes elsewhere leaves them; one that writes into the folder removes them
        os.mkdir(self.path("elsewhere"))
        self.run_ok("cube.obj", "-o", os.path.join("elsewhere", "cube.ply"), "-q")
        self.assertEqual(sorted(temporaries(self.dir)), sorted(left + [alive]))
        self.run_ok("cube.obj", "-o", "cube.ply", "-q")
        self.assertEqual(temporaries(self.dir), [alive])


def on_terminal(args, cwd):
    """Runs the tool with stderr on a pseudo-terminal; its status and what it drew there."""
    import pty
    master, slave = pty.openpty()
    try:
        process = subprocess.Popen([TOOL] + args, cwd=cwd, stdout=subprocess.DEVNULL, stderr=slave)
        os.close(slave)
        slave = None
        seen = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
        process.wait(timeout=TIMEOUT)
    finally:
        os.close(master)
        if slave is not None:
            os.close(slave)
    return process.returncode, seen.decode(errors="replace")


class BatchTest(OutputTest):
    """--out-dir keeps each input's folder below the one that holds them all, so that files of one
    name in different folders convert in one run; a line at the end counts the batch."""

    def make_tree(self, names):
        for name in names:
            os.makedirs(os.path.dirname(self.path(name)) or self.dir, exist_ok=True)
            write_obj(self.path(name), BOX_POINTS, BOX_FACES)

    def test_a_tree_with_repeated_names_converts_in_one_run(self):
        names = ["assets/%s/%s/part.obj" % (a, b) for a in ("cars", "boats", "planes") for b in "abcdefghij"]
        names += ["assets/part.obj"]
        self.make_tree(names)
        rc, _, err = self.run_tool(*(names + ["--out-dir", "out", "--format", "ply", "-j", "4"]))
        self.assertEqual(rc, 0, err)
        # below the folder that holds them all: assets/
        for name in names:
            self.assertTrue(os.path.isfile(self.path("out", os.path.relpath(name, "assets")[:-4] + ".ply")), name)
        self.assertRegex(err.splitlines()[-1], r"^modelopt: 31 files: 31 written, 0 failed; \d+\.\d s$")

    def test_where_each_input_goes(self):
        cases = [  # inputs, outputs below out/
            (["a/x.obj"], ["x.obj"]),
            (["a/x.obj", "a/y.obj"], ["x.obj", "y.obj"]),
            (["a/x.obj", "b/c/x.obj"], ["a/x.obj", "b/c/x.obj"]),
            (["x.obj", "b/x.obj"], ["x.obj", "b/x.obj"]),
        ]
        for inputs, outputs in cases:
            with self.subTest(inputs=inputs):
                shutil.rmtree(self.path("out"), ignore_errors=True)
                self.make_tree(inputs)
                self.run_ok(*(inputs + ["--out-dir", "out", "--format", "objnomtl", "-q"]))
                written = sorted(os.path.relpath(os.path.join(d, f), self.path("out"))
                                 for d, _, files in os.walk(self.path("out")) for f in files)
                self.assertEqual(written, sorted(outputs))

    def test_the_batch_line_counts_failures(self):
        self.make_tree(["a/x.obj", "b/x.obj"])
        rc, _, err = self.run_tool("a/x.obj", "missing.obj", "b/x.obj", "--out-dir", "out")
        self.assertEqual(rc, 2)
        self.assertRegex(err.splitlines()[-1], r"^modelopt: 3 files: 2 written, 1 failed; ")
        # one file: no batch line; -q: none either
        for args in (["a/x.obj", "--out-dir", "one"], ["a/x.obj", "b/x.obj", "--out-dir", "two", "-q"]):
            with self.subTest(args=args):
                rc, _, err = self.run_tool(*args)
                self.assertEqual(rc, 0, err)
                self.assertNotRegex(err, r"files: .* written")

    def test_progress_says_where_in_the_batch_a_file_is(self):
        big_scene(self.path("big.ply"), 700)
        os.makedirs(self.path("b"))
        shutil.copy(self.path("big.ply"), self.path("b", "big.ply"))
        # written through Assimp's COLLADA writer, slow enough for the progress line to show
        rc, text = on_terminal(["big.ply", "b/big.ply", "--out-dir", "out", "--format", "collada"], self.dir)
        self.assertEqual(rc, 0, text)
        shown = re.findall(r"\rmodelopt: \w+ (\S+ \(\d of 2\)) \d+%", text)
        if not shown:
            self.skipTest("the run took less than the half second before progress is shown")
        self.assertLessEqual(set(shown), {"big.ply (1 of 2)", "b/big.ply (2 of 2)"}, text)


class ProgressTest(OutputTest):
    def test_progress_on_a_terminal_shows_every_stage_to_its_end(self):
        big_scene(self.path("big.ply"), 700)
        rc, text = on_terminal(["big.ply", "-o", "out.ply", "--format", "plyb", "--weld", "0"], self.dir)
        self.assertEqual(rc, 0, text)
        shown = re.findall(r"\rmodelopt: (\w+) big\.ply (\d+)%", text)
        if not shown:
            self.skipTest("the run took less than the half second before progress is shown")
        stages = [stage for stage, _ in shown]
        # each stage shown ends at 100%, and the last one shown is the save
        for stage in set(stages):
            self.assertIn((stage, "100"), shown, text)
        self.assertEqual(stages[-1], "saving", text)
        # in the order of the run, from wherever the half second ended (the save alone, when the
        # read and the smoothing took less)
        order = ["loading", "processing", "saving"]
        seen = sorted(set(stages), key=order.index)
        self.assertEqual(seen, order[len(order) - len(seen):], text)
        self.assertEqual(stages, sorted(stages, key=order.index), text)
        # the summary follows on a cleared line
        self.assertRegex(text, r"\r\x1b\[Kmodelopt: big\.ply -> out\.ply: ")


class ConcurrentTest(OutputTest):
    def test_two_runs_writing_one_gltf_never_mix_their_files(self):
        # two inputs of different sizes: a .gltf with the other run's .bin shows in its byte length
        write_obj(self.path("small.obj"), CUBE_POINTS, CUBE_FACES)
        big_scene(self.path("large.ply"), 40)
        for attempt in range(15):
            runs = [subprocess.Popen([TOOL, name, "-o", "out.gltf", "-q"], cwd=self.dir, stderr=subprocess.PIPE)
                    for name in ("small.obj", "large.ply")]
            for run_ in runs:
                _, err = run_.communicate(timeout=TIMEOUT)
                self.assertEqual(run_.returncode, 0, err)
            with open(self.path("out.gltf")) as f:
                doc = json.load(f)
            self.assertEqual(doc["buffers"][0]["byteLength"], os.path.getsize(self.path("out.bin")),
                             "attempt %d: the .gltf and the .bin come from different runs" % attempt)
            self.assertEqual(temporaries(self.dir), [])


class ReportTest(OutputTest):
    def test_counts_read_and_written_in_their_plural_forms(self):
        # one triangle and a point no triangle uses
        write_ply(self.path("one.ply"), [(0, 0, 0), (1, 0, 0), (0, 1, 0), (5, 5, 5)], [(0, 1, 2)])
        rc, out, err = self.run_tool("one.ply", "-o", "out.ply", "--json")
        self.assertEqual(rc, 0, err)
        self.assertIn("1 mesh, 4 points read, 4 written, 1 triangle, 0 skipped as degenerate, 1 vertex without a "
                      "normal, 1 unused point written, 1 zero normal written", err)
        report = json.loads(out)
        self.assertEqual((report["points"], report["points_written"], report["unused_points_written"]), (4, 4, 1))
        # glTF leaves it out, and says so
        report = self.run_json("one.ply", "-o", "one.glb")
        self.assertEqual((report["points_written"], report["points_left_out"]), (3, 1))

    def test_points_and_lines_left_out_are_counted_without_zeros(self):
        cases = [  # what the OBJ holds besides its triangle, the warning
            ("l 1 2\nl 2 3\n", "left out 2 lines: only triangles are processed"),
            ("p 1\n", "left out 1 point: only triangles are processed"),
            ("p 1\nl 1 2\n", "left out 1 point and 1 line: only triangles are processed"),
        ]
        for extra, warning in cases:
            with self.subTest(warning):
                with open(self.path("mixed.obj"), "w") as f:
                    f.write("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n" + extra)
                rc, _, err = self.run_tool("mixed.obj", "-o", "out.ply")
                self.assertEqual(rc, 0, err)
                self.assertIn("modelopt: mixed.obj: warning: " + warning + "\n", err)

    def test_zero_normals_written_are_counted(self):
        # a triangle on a line keeps no normal; PLY writes the zero vectors
        write_obj(self.path("line.obj"), [(0, 0, 0), (1, 0, 0), (2, 0, 0), (0, 1, 0), (1, 1, 0), (0, 2, 0)],
                  [(0, 1, 2), (3, 4, 5)])
        report = self.run_json("line.obj", "-o", "line.ply")
        self.assertEqual(report["zero_normals_written"], 3)
        self.assertEqual(report["non_finite_normals_written"], 0)

    def test_a_mostly_degenerate_mesh_is_warned_of(self):
        points = [(x * 0.01, y * 0.01, 0.0) for y in range(11) for x in range(11)]
        faces = []
        for y in range(10):
            for x in range(10):
                a = y * 11 + x
                faces += [(a, a + 1, a + 12), (a, a + 12, a + 11)]
        write_obj(self.path("grid.obj"), points, faces)
        rc, _, err = self.run_tool("grid.obj", "-o", "g.ply", "--weld", "1")
        self.assertEqual(rc, 0, err)
        self.assertRegex(err, r"warning: mesh 0 '[^']*': 200 of 200 triangles \(100\.0%\) are degenerate after the "
                              r"weld; is --weld too large\?")
        rc, _, err = self.run_tool("grid.obj", "-o", "g.ply")
        self.assertNotIn("degenerate after", err)
        self.assertNotIn("warning", err)

    def test_warnings_name_the_format_written(self):
        write_obj(self.path("cube.obj"), CUBE_POINTS, CUBE_FACES)
        # .stl writes binary STL unless --ascii
        for output, fmt in (("c.3ds", "3ds"), ("c.3mf", "3mf"), ("c.stl", "stlb")):
            with self.subTest(output=output):
                rc, _, err = self.run_tool("cube.obj", "-o", output)
                self.assertEqual(rc, 0, err)
                warnings = [line for line in err.splitlines() if "warning" in line]
                self.assertEqual(len(warnings), 1, err)
                self.assertIn("the %s format stores no vertex normals" % fmt, warnings[0])
                if fmt != "stlb":
                    self.assertNotIn("STL", warnings[0])


class ConventionsTest(OutputTest):
    def setUp(self):
        super().setUp()
        write_obj(self.path("cube.obj"), CUBE_POINTS, CUBE_FACES)

    def test_version_names_assimp(self):
        rc, out, _ = self.run_tool("--version")
        self.assertEqual(rc, 0)
        self.assertRegex(out, r"^modelopt \d+\.\d+\.\d+, Assimp \d+\.\d+\.\d+\n$")

    def test_help_keeps_the_chunk_sizes_apart(self):
        _, out, _ = self.run_tool("--help")
        advanced = out.split("Advanced:", 1)
        self.assertEqual(len(advanced), 2, out)
        self.assertNotIn("--point-chunk", advanced[0])
        self.assertIn("--point-chunk", advanced[1].split("\n\n")[0])
        self.assertIn("--face-chunk", advanced[1].split("\n\n")[0])
        for refused in ("x3d", "stp", "pbrt"):
            self.assertNotIn(refused, [fmt for fmt, _ in offered_formats()])

    def test_formats_not_offered_are_refused_by_name(self):
        for args, said in ((["-o", "x.x3d"], "x3d format is not offered"),
                           (["-o", "x.stp"], "stp format is not offered"),
                           (["-o", "x.bin", "--format", "assxml"], "assxml format is not offered")):
            with self.subTest(args=args):
                rc, _, err = self.run_tool("cube.obj", *args)
                self.assertEqual(rc, 2, err)
                self.assertIn(said, err)
                self.assertEqual(os.listdir(self.dir), ["cube.obj"])

    def test_gltf_ids_write_gltf_2(self):
        for fmt, name in (("gltf", "a.gltf"), ("glb", "b.glb"), ("gltf2", "c.gltf")):
            with self.subTest(format=fmt):
                self.run_ok("cube.obj", "-o", name, "--format", fmt, "-q")
                doc, _ = read_gltf(self.path(name))
                self.assertEqual(doc["asset"]["version"], "2.0")

    def test_preview_alone_writes_only_the_picture(self):
        rc, out, err = self.run_tool("cube.obj", "--preview", "p.png", "--json")
        self.assertEqual(rc, 0, err)
        self.assertEqual(sorted(os.listdir(self.dir)), ["cube.obj", "p.png"])
        report = json.loads(out)
        self.assertIsNone(report["output"])
        self.assertEqual(report["preview"], "p.png")

    def test_preview_is_png_only(self):
        rc, _, err = self.run_tool("cube.obj", "-o", "x.ply", "--preview", "p.jpg")
        self.assertEqual(rc, 2, err)
        self.assertIn("PNG", err)
        self.assertEqual(os.listdir(self.dir), ["cube.obj"])

    def test_verbose_gives_a_line_per_mesh_and_stage(self):
        rc, _, err = self.run_tool("cube.obj", "-o", "x.ply", "-v", "--weld", "0")
        self.assertEqual(rc, 0, err)
        lines = err.splitlines()
        self.assertEqual(len(lines), 1 + 1 + 4, err)  # summary, one mesh, load weld smooth save
        self.assertRegex(lines[1], r"mesh 0 .*8 points, 12 triangles")
        self.assertEqual([re.match(r"modelopt: cube\.obj: (\w+) [\d.]+ ms: ", l).group(1) for l in lines[2:]],
                         ["load", "weld", "smooth", "save"])

    def test_verbose_says_how_many_threads_the_weld_and_smoothing_used(self):
        # a grid large enough to be split into a part per core; a cube is too small to split
        cells = 400
        points = [(x, y, 0.01 * ((x * 7 + y * 3) % 5)) for y in range(cells) for x in range(cells)]
        faces = []
        for y in range(cells - 1):
            for x in range(cells - 1):
                a = y * cells + x
                faces += [(a, a + 1, a + cells + 1), (a, a + cells + 1, a + cells)]
        write_obj(self.path("grid.obj"), points, faces)
        shutil.copy(self.path("grid.obj"), self.path("twin.obj"))
        cores = os.cpu_count() or 1

        def threads(err, name, stage):
            found = re.search(r"modelopt: %s: %s [\d.]+ ms: .* \((\d+) threads?\)$" % (re.escape(name), stage),
                              err, re.M)
            self.assertIsNotNone(found, err)
            return int(found.group(1))

        # the smoothing pass alone, and the crease-aware smoothing (the default)
        for crease in (["--crease", "off"], []):
            for args, name, expected in ((["grid.obj"], "grid.obj", cores),
                                         (["grid.obj", "twin.obj", "-j", "2"], "twin.obj", max(1, cores // 2))):
                with self.subTest(args=args, crease=crease):
                    _, err = self.run_ok(*args, "--out-dir", "out", "-v", "--weld", "0", *crease, "--format", "ply")
                    self.assertEqual(threads(err, name, "weld"), expected)
                    self.assertEqual(threads(err, name, "smooth"), expected)
        _, err = self.run_ok("cube.obj", "-o", "x.ply", "-v", "--weld", "0", "--crease", "off")
        self.assertEqual(threads(err, "cube.obj", "smooth"), 1)


if __name__ == "__main__":
    unittest.main()
