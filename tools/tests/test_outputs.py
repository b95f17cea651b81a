"""What modelopt writes: every offered format reads back, node transforms are baked or kept as the
format needs, glTF gets unit normals only, and the paths, side files and reports around the output."""

import base64
import json
import math
import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest

from meshfiles import distinct_normals, face_normal, read_mesh, sub, unit, write_obj

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
EXAMPLE = os.path.join(ROOT, "examples", "bracket.obj")
TOOL = os.environ.get("MODELOPT", "modelopt")
TIMEOUT = 120


def run(args, cwd, **kwargs):
    # the smoothing pass itself, as these cases were written for: creases off unless a case sets them
    args = [str(a) for a in args]
    if not any(a == "--crease" or a.startswith("--crease=") for a in args):
        args = ["--crease", "off"] + args
    result = subprocess.run([TOOL] + args, cwd=cwd, capture_output=True, timeout=TIMEOUT, **kwargs)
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

PLY_TYPES = {"char": "b", "uchar": "B", "int8": "b", "uint8": "B", "short": "h", "ushort": "H", "int16": "h",
             "uint16": "H", "int": "i", "uint": "I", "int32": "i", "uint32": "I", "float": "f", "float32": "f",
             "double": "d", "float64": "d"}


def read_any_ply(path):
    """A PLY file, text or binary little-endian, as (points, normals or None, faces)."""
    with open(path, "rb") as f:
        data = f.read()
    end = data.index(b"end_header") + len(b"end_header")
    end = data.index(b"\n", end) + 1
    header = data[:end].decode().splitlines()
    fmt = [l.split()[1] for l in header if l.startswith("format")][0]
    elements = []
    for line in header:
        w = line.split()
        if w[0] == "element":
            elements.append((w[1], int(w[2]), []))
        elif w[0] == "property":
            elements[-1][2].append(w[1:])
    body = data[end:]
    rows = {}
    if fmt == "ascii":
        words = body.split()
        at = 0
        for name, count, props in elements:
            rows[name] = []
            for _ in range(count):
                row = {}
                for p in props:
                    if p[0] == "list":
                        n = int(words[at]); at += 1
                        row[p[-1]] = [int(w) for w in words[at:at + n]]; at += n
                    else:
                        row[p[-1]] = float(words[at]); at += 1
                rows[name].append(row)
    else:
        assert fmt == "binary_little_endian", fmt
        at = 0
        for name, count, props in elements:
            rows[name] = []
            for _ in range(count):
                row = {}
                for p in props:
                    if p[0] == "list":
                        (n,) = struct.unpack_from("<" + PLY_TYPES[p[1]], body, at)
                        at += struct.calcsize(PLY_TYPES[p[1]])
                        t = PLY_TYPES[p[2]]
                        row[p[-1]] = list(struct.unpack_from("<%d%s" % (n, t), body, at))
                        at += n * struct.calcsize(t)
                    else:
                        (row[p[-1]],) = struct.unpack_from("<" + PLY_TYPES[p[0]], body, at)
                        at += struct.calcsize(PLY_TYPES[p[0]])
                rows[name].append(row)
    vertices = rows["vertex"]
    points = [(v["x"], v["y"], v["z"]) for v in vertices]
    normals = [(v["nx"], v["ny"], v["nz"]) for v in vertices] if vertices and "nx" in vertices[0] else None
    faces = [tuple(next(iter(f.values()))) for f in rows.get("face", [])]
    return points, normals, faces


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
                # the same corners in the same places, each within `tolerance` (some formats hold six
                # digits); each file may join or split them differently
                self.assertLess(farthest(mesh.points, reference.points, scale), 1e-4, "a point moved")
                self.assertLess(farthest(reference.points, mesh.points, scale), 1e-4, "a point is missing")

    def test_example_reads_back_in_every_format(self):
        shutil.copy(EXAMPLE, self.path("bracket.obj"))
        self.check_all_formats("bracket.obj", 50.0)

    def test_scene_of_nodes_reads_back_in_every_format(self):
        write_scene(self.path("scene.gltf"))
        self.check_all_formats("scene.gltf", 1.0)


class TransformTest(OutputTest):
    """The box drawn under three nodes. OBJ and PLY hold it as assembled, smoothed there, with unit
    normals and the mirrored copy still facing out; glTF keeps the nodes and the box as it is."""

    def expected_world(self):
        corners = set()
        for trs in NODES.values():
            apply = node_transform(trs)
            corners |= {key(apply(p), 3) for p in BOX_POINTS}
        return corners

    def check_flattened(self, points, normals, faces, what):
        self.assertEqual(len(faces), 3 * len(BOX_FACES), what)
        self.assertEqual({key(p, 3) for p in points}, self.expected_world(), what)
        self.assertIsNotNone(normals, what)
        self.assertUnit(normals, what)
        # smoothed on the geometry as assembled: the expected normals come from the written points
        want = distinct_normals(points, faces)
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
        for fmt, name in (("objnomtl", "out.obj"), ("ply", "out.ply"), ("plyb", "outb.ply")):
            with self.subTest(format=fmt):
                self.run_ok("scene.gltf", "-o", name, "--format", fmt, "-q")
                if name.endswith(".obj"):
                    mesh = read_mesh(self.path(name))
                    points, normals, faces = mesh.points, mesh.normals, mesh.faces
                    with open(self.path(name)) as f:
                        self.assertNotIn("\ng ", f.read().replace("\ng box", ""))
                else:
                    points, normals, faces = read_any_ply(self.path(name))
                self.check_flattened(points, normals, faces, fmt)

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

    def test_non_finite_positions_are_refused(self):
        with open(self.path("nan.obj"), "w") as f:
            f.write("v 0 0 0\nv 1 0 0\nv nan 1 0\nf 1 2 3\n")
        rc, _, err = self.run_tool("nan.obj", "-o", "out.glb")
        self.assertEqual(rc, 2, err)
        self.assertIn("not finite", err)
        self.assertEqual(self.files_in(), ["nan.obj"])


if __name__ == "__main__":
    unittest.main()
