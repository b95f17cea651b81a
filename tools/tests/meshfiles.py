"""Small mesh files for the modelopt tests: writers for the inputs, readers for what the tool wrote."""

import collections
import math
import struct


def write_obj(path, points, faces, normals=None, extra=""):
    """Faces index points from 0; `normals` (one per point) are written as vn with v//vn corners."""
    with open(path, "w") as f:
        for p in points:
            f.write("v %r %r %r\n" % tuple(p))
        for n in normals or []:
            f.write("vn %r %r %r\n" % tuple(n))
        for face in faces:
            if normals:
                f.write("f " + " ".join("%d//%d" % (i + 1, i + 1) for i in face) + "\n")
            else:
                f.write("f " + " ".join(str(i + 1) for i in face) + "\n")
        f.write(extra)


def write_ply(path, points, faces, normals=None, binary=False):
    """ASCII, or binary little-endian with `binary`; faces may have any number of corners."""
    header = "ply\nformat %s 1.0\nelement vertex %d\n" % ("binary_little_endian" if binary else "ascii", len(points))
    header += "property float x\nproperty float y\nproperty float z\n"
    if normals:
        header += "property float nx\nproperty float ny\nproperty float nz\n"
    header += "element face %d\nproperty list uchar int vertex_indices\nend_header\n" % len(faces)
    with open(path, "wb") as f:
        f.write(header.encode())
        for k, p in enumerate(points):
            values = list(p) + (list(normals[k]) if normals else [])
            if binary:
                f.write(struct.pack("<%df" % len(values), *values))
            else:
                f.write((" ".join(repr(float(v)) for v in values) + "\n").encode())
        for face in faces:
            if binary:
                f.write(struct.pack("<B%di" % len(face), len(face), *face))
            else:
                f.write(("%d %s\n" % (len(face), " ".join(str(i) for i in face))).encode())


def write_stl(path, triangles, count=None):
    """Binary STL; `count` overrides the triangle count in the header (to make truncated files)."""
    with open(path, "wb") as f:
        f.write(b"modelopt test".ljust(80, b" "))
        f.write(struct.pack("<I", len(triangles) if count is None else count))
        for tri in triangles:
            f.write(struct.pack("<3f", *face_normal(*tri)))
            for p in tri:
                f.write(struct.pack("<3f", *p))
            f.write(b"\0\0")


def write_stl_ascii(path, triangles):
    with open(path, "w") as f:
        f.write("solid modelopt\n")
        for tri in triangles:
            f.write("facet normal %r %r %r\n  outer loop\n" % face_normal(*tri))
            for p in tri:
                f.write("    vertex %r %r %r\n" % tuple(p))
            f.write("  endloop\nendfacet\n")
        f.write("endsolid modelopt\n")


PLY_TYPES = {"char": "b", "int8": "b", "uchar": "B", "uint8": "B", "short": "h", "int16": "h", "ushort": "H",
             "uint16": "H", "int": "i", "int32": "i", "uint": "I", "uint32": "I", "float": "f", "float32": "f",
             "double": "d", "float64": "d"}


def read_ply(path):
    """A PLY file, ASCII or binary of either byte order: a list of vertex dicts and a list of faces."""
    with open(path, "rb") as f:
        data = f.read()
    end = data.index(b"end_header")
    end = data.index(b"\n", end) + 1
    header = data[:end].decode().splitlines()
    assert header[0].strip() == "ply"
    fmt = [l.split()[1] for l in header if l.startswith("format")][0]
    elements = []
    for line in header:
        w = line.split()
        if w and w[0] == "element":
            elements.append((w[1], int(w[2]), []))
        elif w and w[0] == "property":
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
                        n = int(words[at])
                        at += 1
                        row[p[-1]] = [int(w) for w in words[at:at + n]]
                        at += n
                    else:
                        row[p[-1]] = float(words[at])
                        at += 1
                rows[name].append(row)
    else:
        order = "<" if fmt == "binary_little_endian" else ">"
        at = 0
        for name, count, props in elements:
            rows[name] = []
            for _ in range(count):
                row = {}
                for p in props:
                    if p[0] == "list":
                        (n,) = struct.unpack_from(order + PLY_TYPES[p[1]], body, at)
                        at += struct.calcsize(PLY_TYPES[p[1]])
                        item = PLY_TYPES[p[2]]
                        row[p[-1]] = list(struct.unpack_from(order + item * n, body, at))
                        at += struct.calcsize(item) * n
                    else:
                        (row[p[-1]],) = struct.unpack_from(order + PLY_TYPES[p[0]], body, at)
                        at += struct.calcsize(PLY_TYPES[p[0]])
                rows[name].append(row)
    vertices = rows.get("vertex", [])
    faces = [r.get("vertex_indices", r.get("vertex_index")) for r in rows.get("face", [])]
    return vertices, faces


def without_creases(args):
    """These cases check the smoothing pass itself: without a --crease of their own they run it with
    creases off (test_crease.py covers the default)."""
    args = [str(a) for a in args]
    return args if any(a == "--crease" or a.startswith("--crease=") for a in args) else ["--crease", "off"] + args


def read_obj_corners(path):
    """Positions, texture coordinates, normals and faces (lists of (v, vt, vn) index triples from 0,
    None where a corner names no vt or vn) of an OBJ file."""
    v, vt, vn, faces = [], [], [], []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if not parts:
                continue
            if parts[0] == "v":
                v.append(tuple(map(float, parts[1:4])))
            elif parts[0] == "vt":
                vt.append(tuple(map(float, parts[1:3])))
            elif parts[0] == "vn":
                vn.append(tuple(map(float, parts[1:4])))
            elif parts[0] == "f":
                corners = []
                for c in parts[1:]:
                    fields = c.split("/") + ["", ""]
                    corners.append(tuple(int(x) - 1 if x else None for x in fields[:3]))
                faces.append(corners)
    return v, vt, vn, faces


def read_obj(path):
    """Positions, normals and faces (lists of (v, vn) index pairs from 0) of an OBJ file."""
    v, _, vn, faces = read_obj_corners(path)
    return v, vn, [[(i, n) for i, _, n in face] for face in faces]


def sub(a, b):
    return tuple(x - y for x, y in zip(a, b))


def cross(a, b):
    return (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])


def unit(a):
    n = math.sqrt(sum(x * x for x in a))
    return tuple(x / n for x in a) if n > 0 else (0.0, 0.0, 0.0)


def face_normal(p0, p1, p2):
    return unit(cross(sub(p1, p0), sub(p2, p0)))


def angle_deg(a, b):
    a, b = unit(a), unit(b)
    dot = max(-1.0, min(1.0, sum(x * y for x, y in zip(a, b))))
    return math.degrees(math.acos(dot))


CUBE_POINTS = [(x, y, z) for z in (0.0, 1.0) for y in (0.0, 1.0) for x in (0.0, 1.0)]
# two triangles per side, counter-clockwise from outside; the diagonals run in different
# directions so that corners meet one or two triangles of a side
CUBE_FACES = [
    (0, 2, 3), (0, 3, 1),  # z = 0
    (4, 5, 7), (4, 7, 6),  # z = 1
    (0, 1, 5), (0, 5, 4),  # y = 0
    (2, 6, 7), (2, 7, 3),  # y = 1
    (0, 4, 6), (0, 6, 2),  # x = 0
    (1, 3, 7), (1, 7, 5),  # x = 1
]


def cube_soup():
    return [tuple(CUBE_POINTS[i] for i in face) for face in CUBE_FACES]


def cylinder(segments, radius=1.0, height=2.0, rows=1, caps=False):
    """A cylinder around z from 0 to `height`, points shared, `rows` rows of quads up its side, each
    quad split in two with alternating diagonals: a point meets one triangle of one quad and two of
    the next, so averaging by triangle count or area would tilt its normal. With `caps`, each end is
    a fan from a centre point (the two last points)."""
    points, faces = [], []
    for k in range(segments):
        a = 2.0 * math.pi * k / segments
        for r in range(rows + 1):
            points.append((radius * math.cos(a), radius * math.sin(a), height * r / rows))

    def at(k, r):
        return (k % segments) * (rows + 1) + r

    for k in range(segments):
        for r in range(rows):
            b0, t0, b1, t1 = at(k, r), at(k, r + 1), at(k + 1, r), at(k + 1, r + 1)
            if (k + r) % 2 == 0:
                faces += [(b0, b1, t1), (b0, t1, t0)]
            else:
                faces += [(b0, b1, t0), (b1, t1, t0)]
    if caps:
        bottom, top = len(points), len(points) + 1
        points += [(0.0, 0.0, 0.0), (0.0, 0.0, height)]
        for k in range(segments):
            faces.append((bottom, at(k + 1, 0), at(k, 0)))
            faces.append((top, at(k, rows), at(k + 1, rows)))
    return points, faces


def distinct_normals(points, faces, equal_angle=1.0):
    """The normals the smoothing pass should give, in double precision: triangles in order, each
    corner's unit face normal (from its own corner) kept for its vertex unless one already kept is
    within `equal_angle` degrees; each vertex gets the unit sum of what it kept."""
    kept = [[] for _ in points]
    for face in faces:
        for c in range(3):
            i, j, k = face[c], face[(c + 1) % 3], face[(c + 2) % 3]
            n = face_normal(points[i], points[j], points[k])
            if n == (0.0, 0.0, 0.0):
                continue
            if all(angle_deg(n, m) > equal_angle for m in kept[i]):
                kept[i].append(n)
    return [unit(tuple(sum(n[d] for n in ns) for d in range(3))) if ns else (0.0, 0.0, 0.0) for ns in kept]


def corner_angle(p, q, r):
    """The angle in radians at p of the triangle p, q, r."""
    a, b = sub(q, p), sub(r, p)
    return math.atan2(math.sqrt(sum(x * x for x in cross(a, b))), sum(x * y for x, y in zip(a, b)))


def angle_weighted_normals(points, faces):
    """The normals the tool's default weighting should give where no crease or tip parts a point's
    triangles, in double precision: each vertex gets the unit sum of its triangles' unit face
    normals, each times the triangle's angle at the vertex."""
    sums = [[0.0, 0.0, 0.0] for _ in points]
    for face in faces:
        for c in range(3):
            i, j, k = face[c], face[(c + 1) % 3], face[(c + 2) % 3]
            n = face_normal(points[i], points[j], points[k])
            if n == (0.0, 0.0, 0.0):
                continue
            w = corner_angle(points[i], points[j], points[k])
            for d in range(3):
                sums[i][d] += w * n[d]
    return [unit(tuple(s)) if any(s) else (0.0, 0.0, 0.0) for s in sums]


def creased_corner_normals(points, faces, crease=40.0):
    """The corner normals the tool's default should give a surface however it is cut into meshes,
    where no tip rule applies, in double precision: corners at one position (equal coordinates) are
    smoothed together, by their triangles' angles there, unless a hard edge parts them: two
    triangles are in one fan across an edge both share (its ends at the same positions, turned
    opposite ways, no third triangle on it) when their face normals lie at most `crease` degrees
    apart. Returns, per triangle, its three corner normals."""
    normal = [face_normal(*(points[i] for i in f)) for f in faces]
    edges = {}
    for t, f in enumerate(faces):
        for c in range(3):
            edges.setdefault((points[f[c]], points[f[(c + 1) % 3]]), []).append(t)
    parent = {}

    def find(x):
        while parent.setdefault(x, x) != x:
            x = parent[x]
        return x

    for (a, b), ts in edges.items():
        back = edges.get((b, a), [])
        if len(ts) != 1 or len(back) != 1 or angle_deg(normal[ts[0]], normal[back[0]]) > crease:
            continue
        for p in (a, b):
            # the corners of both triangles at each end of the edge join one fan
            parent[find((p, ts[0]))] = find((p, back[0]))
    sums = collections.defaultdict(lambda: [0.0, 0.0, 0.0])
    for t, f in enumerate(faces):
        for c in range(3):
            i, j, k = f[c], f[(c + 1) % 3], f[(c + 2) % 3]
            w = corner_angle(points[i], points[j], points[k])
            s = sums[find((points[i], t))]
            for d in range(3):
                s[d] += w * normal[t][d]
    return [[unit(tuple(sums[find((points[i], t))])) for i in f] for t, f in enumerate(faces)]


class Mesh:
    """What the tool wrote: `points`, their `normals` (None when the file has none) and triangles
    `faces` (indices into points)."""

    def __init__(self, points, normals, faces):
        self.points, self.normals, self.faces = points, normals, faces


def read_mesh(path):
    """A PLY or an OBJ file as a Mesh. An OBJ corner's point is its (v, vn) pair."""
    if path.endswith(".ply"):
        vertices, faces = read_ply(path)
        points = [(v["x"], v["y"], v["z"]) for v in vertices]
        normals = [(v["nx"], v["ny"], v["nz"]) for v in vertices] if vertices and "nx" in vertices[0] else None
        return Mesh(points, normals, [tuple(f) for f in faces])
    v, vn, obj_faces = read_obj(path)
    index, points, normals, faces = {}, [], [], []
    for corners in obj_faces:
        face = []
        for corner in corners:
            if corner not in index:
                index[corner] = len(points)
                points.append(v[corner[0]])
                normals.append(vn[corner[1]] if corner[1] is not None else None)
            face.append(index[corner])
        faces.append(tuple(face))
    return Mesh(points, normals if normals and all(n is not None for n in normals) else None, faces)
