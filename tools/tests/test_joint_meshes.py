"""modelopt on a file that cuts one surface into several meshes (a group per CAD face, its points
repeated along the edges between faces): the meshes of one frame are smoothed together across those
edges unless an edge is hard, each written as its own mesh; meshes under different transforms, and
meshes that keep their file's normals, are not."""

import base64
import json
import math
import os
import shutil
import struct
import subprocess
import tempfile
import unittest

from meshfiles import angle_deg, creased_corner_normals, read_obj_corners
from test_outputs import read_gltf

TOOL = os.environ.get("MODELOPT", "modelopt")
TIMEOUT = 120
COLUMNS = 6  # facets of the fillet's quarter turn: 15 degrees apart, within the crease angle


def fillet_part():
    """Three groups of one part, their points repeated along the edges between them: `flat`, a strip
    in z = 0 from x = -2 to 0; `fillet`, a quarter cylinder (radius 1) that leaves it tangentially
    along x = 0 and turns down; `wall`, which leaves it at 90 degrees along x = -2 (facing -x) and
    folds under it at 90 degrees again (a floor facing -z at z = -1), so that the wall's own points
    split along that fold. Returns [(name, points, faces, analytic normals)], outward facing."""
    flat = [(-2.0, 0.0, 0.0), (0.0, 0.0, 0.0), (0.0, 1.0, 0.0), (-2.0, 1.0, 0.0)]
    fillet, fillet_normals, fillet_faces = [], [], []
    for c in range(COLUMNS + 1):
        t = math.pi / 2 - c * (math.pi / 2) / COLUMNS
        x, z = (0.0, 0.0) if c == 0 else (math.cos(t), math.sin(t) - 1.0)
        for y in (0.0, 1.0):
            fillet.append((x, y, z))
            fillet_normals.append((math.cos(t), 0.0, math.sin(t)))
    for c in range(COLUMNS):
        p0, p1, q0, q1 = 2 * c, 2 * c + 1, 2 * c + 2, 2 * c + 3
        fillet_faces += [(p0, q0, q1), (p0, q1, p1)]
    wall = [(-2.0, 0.0, 0.0), (-2.0, 1.0, 0.0), (-2.0, 1.0, -1.0), (-2.0, 0.0, -1.0), (0.0, 1.0, -1.0),
            (0.0, 0.0, -1.0)]
    return [("flat", flat, [(0, 1, 2), (0, 2, 3)], [(0.0, 0.0, 1.0)] * 4),
            ("fillet", fillet, fillet_faces, fillet_normals),
            ("wall", wall, [(0, 1, 2), (0, 2, 3), (3, 2, 4), (3, 4, 5)], None)]


def write_groups(path, groups, with_normals=()):
    """An OBJ with a group per entry of `groups`, each with its own points; the groups named in
    `with_normals` carry their analytic normals."""
    with open(path, "w") as f:
        base, nbase = 1, 1
        for name, points, faces, normals in groups:
            f.write("g %s\n" % name)
            for p in points:
                f.write("v %r %r %r\n" % p)
            if name in with_normals:
                for n in normals:
                    f.write("vn %r %r %r\n" % n)
                f.write("".join("f %s\n" % " ".join("%d//%d" % (base + i, nbase + i) for i in face) for face in faces))
                nbase += len(normals)
            else:
                f.write("".join("f %d %d %d\n" % tuple(base + i for i in face) for face in faces))
            base += len(points)


def write_gltf(path, groups, translations):
    """A glTF 2.0 file, its buffer inline: a mesh per group, each drawn by a node of its own moved
    by its entry of `translations`."""
    buf, views, accessors, meshes, nodes = b"", [], [], [], []
    for k, ((name, points, faces, _), move) in enumerate(zip(groups, translations)):
        pos = b"".join(struct.pack("<3f", *p) for p in points)
        ind = b"".join(struct.pack("<I", i) for f in faces for i in f)
        views += [{"buffer": 0, "byteOffset": len(buf), "byteLength": len(pos)},
                  {"buffer": 0, "byteOffset": len(buf) + len(pos), "byteLength": len(ind)}]
        buf += pos + ind
        accessors += [{"bufferView": 2 * k, "componentType": 5126, "count": len(points), "type": "VEC3",
                       "min": [min(p[d] for p in points) for d in range(3)],
                       "max": [max(p[d] for p in points) for d in range(3)]},
                      {"bufferView": 2 * k + 1, "componentType": 5125, "count": 3 * len(faces), "type": "SCALAR"}]
        meshes.append({"name": name, "primitives": [{"attributes": {"POSITION": 2 * k}, "indices": 2 * k + 1}]})
        nodes.append({"name": name, "mesh": k, "translation": list(move)})
    doc = {"asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": list(range(len(nodes)))}], "nodes": nodes,
           "meshes": meshes, "accessors": accessors, "bufferViews": views,
           "buffers": [{"byteLength": len(buf),
                        "uri": "data:application/octet-stream;base64," + base64.b64encode(buf).decode()}]}
    with open(path, "w") as f:
        json.dump(doc, f)


def key(p):
    return tuple(round(c, 5) + 0.0 for c in p)


def written_corners(path):
    """Per group (mesh) name, its corners as written: [(position, normal)], in triangle order."""
    corners = {}
    if path.endswith(".obj"):
        group = None
        v, _, vn, faces = read_obj_corners(path)
        names = []
        with open(path) as f:
            for line in f:
                if line.startswith(("g ", "o ")):
                    group = line.split()[1]
                elif line.startswith("f "):
                    names.append(group)
        for name, face in zip(names, faces):
            corners.setdefault(name, []).extend((v[i], vn[n]) for i, _, n in face)
        return corners
    doc, meshes = read_gltf(path)
    for mesh, prims in zip(doc["meshes"], meshes):
        for points, normals, faces in prims:
            corners.setdefault(mesh["name"], []).extend((points[i], normals[i]) for f in faces for i in f)
    return corners


def expected_corners(groups):
    """Per group, its corners' positions and normals when all `groups` are smoothed as one surface."""
    points, faces, names = [], [], []
    for name, ps, fs, _ in groups:
        faces += [tuple(len(points) + i for i in f) for f in fs]
        names += [name] * len(fs)
        points += ps
    out = {}
    for name, f, normals in zip(names, faces, creased_corner_normals(points, faces)):
        out.setdefault(name, []).extend(zip((points[i] for i in f), normals))
    return out


class JointMeshesTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.groups = fillet_part()

    def tearDown(self):
        shutil.rmtree(self.dir)

    def run_tool(self, *args):
        result = subprocess.run([TOOL, "--json", *args], capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout)

    def assertCorners(self, written, expected, groups):
        for name in groups:
            got, want = written[name], expected[name]
            self.assertEqual(len(got), len(want), name)
            for (p, n), (q, m) in zip(got, want):
                self.assertEqual(key(p), key(q), name)
                self.assertAlmostEqual(math.sqrt(sum(c * c for c in n)), 1.0, delta=1e-6)
                self.assertLess(angle_deg(n, m), 1e-4, "%s at %r: %r, not %r" % (name, p, n, m))

    def test_groups_of_one_surface_smooth_across_their_edges(self):
        source = os.path.join(self.dir, "part.obj")
        write_groups(source, self.groups)
        joined = expected_corners(self.groups)
        for args, out in (([], "out.obj"),  # the native reader and writer
                          ([], "out.glb"),  # Assimp's reader, the meshes under nodes of their own
                          (["--crease", "30"], "out.obj"),
                          # chunks that end inside a mesh and meshes inside a chunk
                          (["--point-chunk", "1", "--face-chunk", "1"], "out.obj"),
                          (["--point-chunk", "5", "--face-chunk", "3"], "out.obj"),
                          (["--weights", "flat"], "out.ply")):
            with self.subTest(args=args, out=out):
                target = os.path.join(self.dir, out)
                report = self.run_tool(source, "-o", target, "-f", *args)
                by_name = {m["name"]: m for m in report["meshes"]}
                self.assertEqual({n: m["smoothed_with"] for n, m in by_name.items()},
                                 {"flat": 2, "fillet": 2, "wall": 2})
                # only the wall's fold splits points, and only the wall's
                self.assertEqual({n: m["points_split"] for n, m in by_name.items()}, {"flat": 0, "fillet": 0, "wall": 2})
                self.assertEqual(report["points_split"], 2)
                if out.endswith(".ply"):
                    continue  # one mesh: the counts alone
                written = written_corners(target)
                if args == ["--weights", "flat"]:
                    continue
                self.assertCorners(written, joined, ("flat", "fillet", "wall"))
                at = {}
                for name, corners in written.items():
                    for p, n in corners:
                        at.setdefault((name, key(p)), set()).add(key(n))
                # the tangent edge: one normal on both sides, leaning towards the fillet
                for y in (0.0, 1.0):
                    edge = (0.0, y, 0.0)
                    self.assertEqual(at[("flat", edge)], at[("fillet", edge)])
                    (n,) = at[("flat", edge)]
                    self.assertGreater(n[0], 0.01)
                    # the edge at 90 degrees stays hard
                    self.assertEqual(at[("flat", (-2.0, y, 0.0))], {(0.0, 0.0, 1.0)})
                    self.assertEqual(at[("wall", (-2.0, y, 0.0))], {(-1.0, 0.0, 0.0)})

    def test_crease_off_smooths_each_mesh_alone(self):
        source = os.path.join(self.dir, "part.obj")
        write_groups(source, self.groups)
        target = os.path.join(self.dir, "out.obj")
        report = self.run_tool(source, "-o", target, "--crease", "off")
        self.assertEqual([m["smoothed_with"] for m in report["meshes"]], [0, 0, 0])
        self.assertEqual(report["points_split"], 0)
        flat = {key(p): key(n) for p, n in written_corners(target)["flat"]}
        self.assertEqual(flat[(0.0, 0.0, 0.0)], (0.0, 0.0, 1.0))

    def test_meshes_under_other_transforms_stay_apart(self):
        # flat and fillet meet along x = 0 in their own coordinates; drawn where the nodes put them
        # they meet only when both nodes move them alike
        groups = self.groups[:2]
        alone = {name: expected_corners([g])[name] for g in groups for name in (g[0],)}
        together = expected_corners(groups)
        for moves, joined in ((((0, 0, 0), (0, 0, 0)), True),
                              (((3, 0, 0), (3, 0, 0)), True),
                              (((0, 0, 0), (10, 0, 0)), False),
                              (((0, 0, 0), (0, 0, 1e-3)), False)):
            with self.subTest(moves=moves):
                source = os.path.join(self.dir, "scene.gltf")
                write_gltf(source, groups, moves)
                target = os.path.join(self.dir, "out.glb")
                report = self.run_tool(source, "-o", target, "-f")
                self.assertEqual([m["smoothed_with"] for m in report["meshes"]], [1, 1] if joined else [0, 0])
                self.assertCorners(written_corners(target), together if joined else alone, ("flat", "fillet"))

    def test_transforms_baked_by_the_output_join_what_meets(self):
        # an OBJ output bakes the nodes first: meshes moved alike still meet and are smoothed together
        groups = self.groups[:2]
        source = os.path.join(self.dir, "scene.gltf")
        write_gltf(source, groups, ((3, 0, 0), (3, 0, 0)))
        target = os.path.join(self.dir, "out.obj")
        report = self.run_tool(source, "-o", target)
        self.assertEqual([m["smoothed_with"] for m in report["meshes"]], [1, 1])
        written = written_corners(target)
        at = {(name, key((p[0] - 3.0, p[1], p[2]))): key(n) for name, cs in written.items() for p, n in cs}
        self.assertEqual(at[("flat", (0.0, 0.0, 0.0))], at[("fillet", (0.0, 0.0, 0.0))])
        self.assertNotEqual(at[("flat", (0.0, 0.0, 0.0))], (0.0, 0.0, 1.0))

    def test_kept_normals_stay_out_of_the_joint_pass(self):
        # the fillet brings smooth normals of its own and keeps them; flat and wall are computed,
        # together, and do not lean towards the fillet they no longer smooth with
        source = os.path.join(self.dir, "part.obj")
        write_groups(source, self.groups, with_normals=("fillet",))
        target = os.path.join(self.dir, "out.obj")
        report = self.run_tool(source, "-o", target)
        by_name = {m["name"]: m for m in report["meshes"]}
        self.assertEqual({n: (m["normals"], m["smoothed_with"]) for n, m in by_name.items()},
                         {"flat": ("missing", 1), "fillet": ("kept", 0), "wall": ("missing", 1)})
        written = written_corners(target)
        fillet = self.groups[1]
        analytic = {key(p): n for p, n in zip(fillet[1], fillet[3])}
        for p, n in written["fillet"]:
            self.assertLess(angle_deg(n, analytic[key(p)]), 1e-4)
        computed = [g for g in self.groups if g[0] != "fillet"]
        self.assertCorners(written, expected_corners(computed), ("flat", "wall"))


if __name__ == "__main__":
    unittest.main()
