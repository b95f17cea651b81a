#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: small valid meshes, generated here.

    python3 fuzz/make_seeds.py OUTDIR

creates OUTDIR/batch, OUTDIR/optimize, OUTDIR/weld, OUTDIR/crease, OUTDIR/overlay (batches in the byte format that
fuzz/FuzzBatch.h decodes) and OUTDIR/import (the same meshes as OBJ, PLY and STL files, behind the two bytes that
fuzz/fuzz_import.cpp reads first), OUTDIR/native (OBJ, PLY and STL files behind the byte fuzz/fuzz_native.cpp reads
first) and OUTDIR/tool (files of every format for fuzz/fuzz_tool.cpp).
"""
import math
import os
import struct
import sys

# ---------------------------------------------------------------- meshes


def tetrahedron():
    pts = [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)]
    tris = [(0, 2, 1), (0, 1, 3), (0, 3, 2), (1, 2, 3)]
    return pts, tris


def two_planes():
    # two planes at 90 degrees sharing the edge 0-2
    return [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)], [(0, 1, 2), (0, 2, 3)]


def fan_four_to_one():
    # four triangles of one plane and one of a plane at 90 degrees around vertex 0
    pts = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (-1, 1, 0), (-1, 0, 0), (0, 0, 1)]
    tris = [(0, 1, 2), (0, 2, 3), (0, 3, 4), (0, 4, 5), (0, 6, 1)]
    return pts, tris


def cube():
    pts = [(x, y, z) for z in (0, 1) for y in (0, 1) for x in (0, 1)]
    quads = [(0, 2, 3, 1), (4, 5, 7, 6), (0, 1, 5, 4), (2, 6, 7, 3), (0, 4, 6, 2), (1, 3, 7, 5)]
    tris = []
    for a, b, c, d in quads:
        tris += [(a, b, c), (a, c, d)]
    return pts, tris


def grid(n=5, height=lambda x, y: 0.0):
    pts = [(x * 0.5, y * 0.5, height(x, y)) for y in range(n) for x in range(n)]
    tris = []
    for y in range(n - 1):
        for x in range(n - 1):
            a = y * n + x
            tris += [(a, a + 1, a + n + 1), (a, a + n + 1, a + n)]
    return pts, tris


def cylinder(sides=8):
    pts = [(0, 0, 0), (0, 0, 2)]
    for z in (0, 2):
        for k in range(sides):
            t = 2 * math.pi * k / sides
            pts.append((round(math.cos(t) * 8) / 8, round(math.sin(t) * 8) / 8, z))
    tris = []
    for k in range(sides):
        a, b = 2 + k, 2 + (k + 1) % sides
        tris += [(0, b, a), (1, a + sides, b + sides), (a, b, b + sides), (a, b + sides, a + sides)]
    return pts, tris


def soup(mesh):
    # every triangle with its own three points, as an STL file gives them
    pts, tris = mesh
    out_pts, out_tris = [], []
    for t in tris:
        out_tris.append(tuple(len(out_pts) + k for k in range(3)))
        out_pts += [pts[i] for i in t]
    return out_pts, out_tris


MESHES = {
    "tetra": tetrahedron(),
    "planes": two_planes(),
    "fan": fan_four_to_one(),
    "cube": cube(),
    "grid": grid(),
    "wavy": grid(6, lambda x, y: ((x * y) % 3) * 0.25),
    "cylinder": cylinder(),
    "cubesoup": soup(cube()),
}

# ---------------------------------------------------------------- the batch byte format


def coord(v, step=0.125):
    s = v / step + 96
    if s == int(s) and 0 <= s < 0xC0:
        return bytes([int(s)])
    return b"\xf8" + struct.pack("<d", v)


def index(i, n):
    if i < 0xF0 and i < n + 2:
        return bytes([i])
    return b"\xf0" + struct.pack("<H", i)


def normal_of(p):
    length = math.sqrt(sum(c * c for c in p)) or 1.0
    return tuple(round(c / length * 8) / 8 for c in p)


def layout(count, chunk, explicit):
    if not explicit:
        return struct.pack("<H", count)
    step = chunk or 1
    lengths = [step] * (count // step) + ([count % step] if count % step else [])
    assert len(lengths) <= 64 and all(l < 256 for l in lengths)
    return bytes([len(lengths)] + lengths)


def batch(mesh, point_chunk=3, face_chunk=2, explicit=0, step=0.125):
    pts, tris = mesh
    out = bytes([point_chunk, face_chunk, explicit])
    out += layout(len(pts), point_chunk, explicit & 1)
    for p in pts:
        out += b"".join(coord(c, step) for c in p) + b"".join(coord(c, step) for c in normal_of(p))
    out += layout(len(tris), face_chunk, explicit & 2)
    for t in tris:
        out += b"".join(index(i, len(pts)) for i in t)
    return out


# chunk size codes: < 0xF0 literal; 0xF0 is 256, 0xF2 is 1024
CHUNKINGS = [(3, 2, 0), (1, 1, 0), (0, 0, 0), (4, 7, 3), (0xF0, 0xF2, 0), (2, 5, 3)]


def batch_seeds():
    for name, mesh in MESHES.items():
        for k, (pc, fc, explicit) in enumerate(CHUNKINGS):
            yield f"{name}-{k}", batch(mesh, pc, fc, explicit)


def irregular():
    # point chunk size 2 with chunks of 1 and 2 points, and faces that reach past the count
    out = bytes([2, 2, 3]) + bytes([2, 1, 2])
    for p in [(0, 0, 0), (1, 0, 0), (0, 1, 0)]:
        out += b"".join(coord(c) for c in p) * 2
    out += bytes([2, 2, 1]) + bytes([0, 2, 3]) + bytes([0, 4, 5]) + bytes([2, 3, 0])
    return out


# ---------------------------------------------------------------- per target


def write(directory, name, data):
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def batch_target(out):
    # reads of every index up to two beyond the count, writes, appends of new points and of
    # copies, and layout checks
    for name, data in batch_seeds():
        n = len(MESHES[name.split("-")[0]][0])
        ops = b""
        for i in range(n + 2):
            ops += bytes([0]) + index(i, n) + bytes([1]) + index(i, n)
        ops += bytes([4, 0]) + coord(0.5) * 6 + bytes([4, 1, 0, 5, 1, 0, 2, 1]) + coord(2) * 6 + bytes([6])
        write(out, name, data + ops)
    write(out, "irregular", irregular() + bytes([0, 1, 0, 2, 4, 1, 1, 6]))


def optimize_target(out):
    # flags: bit 0 smoothing on, bit 1 vector overload, bit 2 stored-only settings, bit 3 setter
    # angle codes: 0x02 is 30 degrees, 0x0E 360, 0x10 -30, 0x12 NaN
    for name, data in batch_seeds():
        for flags, angle in [(1, 0x02), (3, 0x02), (9, 0x10), (1, 0x0E)]:
            write(out, f"{name}-{flags}-{angle}", bytes([flags, angle]) + data)
    write(out, "irregular", bytes([1, 0x02]) + irregular())
    write(out, "nan-angle", bytes([1, 0x12]) + batch(MESHES["cube"]))
    write(out, "stored-only", bytes([5, 0x02, 7]) + struct.pack("<ddd", 1, 0, 0) + bytes([0]) +
          batch(MESHES["fan"]))


def crease_target(out):
    # flags: bit 0 the crease angle forced, bit 1 a weld distance, bit 2 a normal tolerance, bit 3
    # flat normals, bits 4-5 the face weights (1 corner angles, 2 Max's, 3 corner angles with flat
    # faces), bit 6 an apex angle;
    # angle codes: 0x03 is 40 degrees, 0x02 30, 0x00 0, 0x0C 180, 0x0F -1, 0x12 NaN, 0x05 60
    for name, data in batch_seeds():
        for head in [bytes([0, 0x03, 0x02]), bytes([1, 0x03, 0x02]), bytes([8, 0x03, 0x02]),
                     bytes([0, 0x0C, 0x02]), bytes([1, 0x00, 0x01]), bytes([3, 0x03, 0x02, 0x00]),
                     bytes([0x10, 0x03, 0x01]), bytes([0x21, 0x03, 0x01]), bytes([0x51, 0x05, 0x01, 0x02]),
                     bytes([0x61, 0x03, 0x01, 0x00]), bytes([0x31, 0x03, 0x01]), bytes([0x71, 0x05, 0x01, 0x02])]:
            write(out, f"{name}-{head.hex()}", head + data)
    for name in ("cube", "cylinder"):
        write(out, f"{name}-soup-flat", bytes([8, 0x03, 0x02]) + batch(soup(MESHES[name])))
    write(out, "irregular", bytes([0, 0x03, 0x02]) + irregular())
    write(out, "nan-crease", bytes([1, 0x12, 0x02]) + batch(MESHES["cube"]))


def weld_target(out):
    # distance code 0 is 0.01, 7 is 0.5, 1 is 0; step code 1 scales the grid to distance / 8;
    # offset code 1 moves everything to x = 1e6
    for name in ["cubesoup", "tetra", "grid", "cylinder"]:
        mesh = MESHES[name]
        for dist, step, offset in [(0, 0, 0), (7, 0, 0), (1, 0, 0), (0, 0, 1)]:
            write(out, f"{name}-{dist}-{step}-{offset}", bytes([dist, step, offset]) + batch(mesh))
    # chains at just under the distance: points 0, 7/8 d, 14/8 d, ... on the scaled grid
    chain = [(k * 7 * 0.01 / 8, 0, 0) for k in range(8)], [(0, 1, 2), (3, 4, 5), (5, 6, 7)]
    write(out, "chain", bytes([0, 1, 0]) + batch(chain, step=0.01 / 8))
    nudged = [(0.0, 0.0, 0.0), (0.01, 0.0, 0.0), (0.01 + 1e-9, 0.0, 0.0), (-0.01, 0.0, 0.0)], [(0, 1, 2), (1, 2, 3)]
    write(out, "boundary", bytes([0, 0, 0]) + batch(nudged))
    write(out, "irregular", bytes([0, 0, 0]) + irregular())


def overlay_target(out):
    for name, data in batch_seeds():
        write(out, name, data)
    write(out, "irregular", irregular())


# ---------------------------------------------------------------- files for the tool


def obj(mesh, style):
    pts, tris = mesh
    lines = ["# generated", "o part"]
    lines += ["v %g %g %g" % p for p in pts]
    if style == "normals":
        lines += ["vn %g %g %g" % normal_of(p) for p in pts]
        lines += ["f %d//%d %d//%d %d//%d" % (a + 1, a + 1, b + 1, b + 1, c + 1, c + 1) for a, b, c in tris]
    elif style == "negative":
        n = len(pts)
        lines += ["f %d %d %d" % (a - n, b - n, c - n) for a, b, c in tris]
    else:
        lines += ["f %d %d %d" % (a + 1, b + 1, c + 1) for a, b, c in tris]
    return ("\n".join(lines) + "\n").encode()


def ply_ascii(mesh):
    pts, tris = mesh
    head = ["ply", "format ascii 1.0", "element vertex %d" % len(pts), "property float x", "property float y",
            "property float z", "element face %d" % len(tris), "property list uchar int vertex_indices", "end_header"]
    body = ["%g %g %g" % p for p in pts] + ["3 %d %d %d" % t for t in tris]
    return ("\n".join(head + body) + "\n").encode()


def ply_binary(mesh):
    pts, tris = mesh
    head = ("ply\nformat binary_little_endian 1.0\nelement vertex %d\nproperty float x\nproperty float y\n"
            "property float z\nelement face %d\nproperty list uchar int vertex_indices\nend_header\n"
            % (len(pts), len(tris))).encode()
    body = b"".join(struct.pack("<fff", *p) for p in pts)
    body += b"".join(struct.pack("<Biii", 3, *t) for t in tris)
    return head + body


def facet_normal(a, b, c):
    u = [b[k] - a[k] for k in range(3)]
    v = [c[k] - a[k] for k in range(3)]
    n = (u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0])
    length = math.sqrt(sum(x * x for x in n)) or 1.0
    return tuple(x / length for x in n)


def stl_ascii(mesh):
    pts, tris = mesh
    lines = ["solid part"]
    for t in tris:
        a, b, c = (pts[i] for i in t)
        lines.append("  facet normal %g %g %g" % facet_normal(a, b, c))
        lines.append("    outer loop")
        lines += ["      vertex %g %g %g" % p for p in (a, b, c)]
        lines.append("    endloop")
        lines.append("  endfacet")
    lines.append("endsolid part")
    return ("\n".join(lines) + "\n").encode()


def stl_binary(mesh):
    pts, tris = mesh
    out = b"generated".ljust(80, b" ") + struct.pack("<I", len(tris))
    for t in tris:
        a, b, c = (pts[i] for i in t)
        out += struct.pack("<fff", *facet_normal(a, b, c))
        out += b"".join(struct.pack("<fff", *p) for p in (a, b, c)) + b"\0\0"
    return out


def import_target(out):
    # fuzz_import input: flags (bits 0-1 format, 2-4 chunk sizes, 5 weld, 6 weld at 0.01, 7 overlay),
    # an angle code (0.75 degrees a step: 40 is 30 degrees), then the file
    obj_, ply_, stl_, all_ = 0, 1, 2, 3
    files = []
    for name in ["tetra", "cube", "cylinder", "fan"]:
        mesh = MESHES[name]
        files += [
            (f"{name}-plain.obj", obj_, obj(mesh, "plain")),
            (f"{name}-normals.obj", obj_, obj(mesh, "normals")),
            (f"{name}-negative.obj", obj_, obj(mesh, "negative")),
            (f"{name}-ascii.ply", ply_, ply_ascii(mesh)),
            (f"{name}-binary.ply", ply_, ply_binary(mesh)),
            (f"{name}-ascii.stl", stl_, stl_ascii(mesh)),
            (f"{name}-binary.stl", stl_, stl_binary(mesh)),
        ]
    # chunkings and steps spread over the files: each format meets each setting somewhere
    settings = [(0, 40), (1 << 2, 40), (3 << 2 | 0x20, 40), (5 << 2 | 0x80, 60), (2 << 2 | 0x60, 240),
                (7 << 2 | 0xA0, 0), (4 << 2, 120)]
    for k, (name, fmt, data) in enumerate(files):
        flags, angle = settings[k % len(settings)]
        write(out, name, bytes([flags | fmt, angle]) + data)
    # the same bytes read as each of the three formats
    write(out, "cube-all.obj", bytes([all_ | 0x20, 40]) + obj(MESHES["cube"], "normals"))
    write(out, "grid-all.stl", bytes([all_ | 0xE0, 40]) + stl_binary(MESHES["grid"]))
    # the corners the conversion must carry through: a missing vertex, a polygon, points and lines
    # (OBJ refuses an index beyond its vertices, PLY passes it on)
    mixed = b"v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nvt 0 0\nvt 1 0\nvt 0 1\nf 1/1 2/2 3/3\nf 1 2 4 3\nf 3 2 1 3 4\np 1\nl 1 2\n"
    write(out, "corners.obj", bytes([obj_, 40]) + mixed)
    ply_missing = (b"ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
                   b"property float nx\nproperty float ny\nproperty float nz\n"
                   b"element face 3\nproperty list uchar int vertex_indices\nend_header\n"
                   b"0 0 0 0 0 1\n1 0 0 0 0 1\n0 1 0 0 0 1\n3 0 1 2\n3 0 1 7\n4 0 1 2 0\n")
    write(out, "corners.ply", bytes([ply_ | 0x20, 40]) + ply_missing)


def native_target(out):
    # fuzz_native input: a selector (bits 0-1 format, 2-3 threads less one), then the file: the
    # meshes as OBJ, PLY and STL, and the files on which the two paths once differed
    obj_, ply_, stl_, all_ = 0, 1, 2, 3
    k = 0
    for name in ["tetra", "cube", "cylinder", "grid"]:
        mesh = MESHES[name]
        for suffix, fmt, data in [("plain.obj", obj_, obj(mesh, "plain")), ("normals.obj", obj_, obj(mesh, "normals")),
                                  ("negative.obj", obj_, obj(mesh, "negative")), ("ascii.ply", ply_, ply_ascii(mesh)),
                                  ("binary.ply", ply_, ply_binary(mesh)), ("ascii.stl", stl_, stl_ascii(mesh)),
                                  ("binary.stl", stl_, stl_binary(mesh))]:
            write(out, f"{name}-{suffix}", bytes([fmt | (k % 4) << 2]) + data)
            k += 1
    quad = b"v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\n"
    # a binary body whose first byte is a line feed
    feed = ply_binary(MESHES["tetra"])
    body = feed.index(b"end_header\n") + 11
    feed = feed[:body] + b"\n" + feed[body + 1:]
    cases = [
        ("object-then-group.obj", obj_, quad + b"o a\nf 1 2 3\ng a\nf 2 4 3\n"),
        ("signed-indices.obj", obj_, quad + b"f +1 +2 +3\nf 01 2 004\n"),
        ("groups-and-materials.obj", obj_,
         quad + b"f 1 2 3\ng defaultobject\nusemtl red\nf 2 4 3\nusemtl blue\nf 1 2 4\ng b\nusemtl blue\nf 1 2 3\n"),
        ("huge-number.obj", obj_, quad + b"v 1e999 0 0\nf 1 2 5\n"),
        ("solid-names.stl", stl_, stl_ascii(MESHES["tetra"]).replace(b"solid part", b"solid my part", 1)),
        ("late-comment.ply", ply_, ply_ascii(MESHES["tetra"]).replace(b"property float y", b"comment c\nproperty float y")),
        ("index-past-32-bits.ply", ply_, ply_ascii(MESHES["tetra"]).replace(b"\n3 0 1 2", b"\n3 0 4294967297 2")),
        ("line-feed-first.ply", ply_, feed),
        ("all-three.obj", all_, obj(MESHES["cube"], "normals")),
    ]
    for name, fmt, data in cases:
        write(out, name, bytes([fmt]) + data)


def tool_target(out):
    # fuzz_tool input: the input's extension, NUL, the output format, NUL, then the file. The
    # meshes above in the formats written here, and the small sample models of every format that
    # Debian's assimp-testmodels installs, when they are there.
    outputs = ["ply", "obj", "stl", "glb2", "gltf2", "fbx", "collada", "x", "3ds", "x3d"]
    seeds = []
    for name in ["tetra", "cube", "fan"]:
        mesh = MESHES[name]
        seeds += [(f"{name}.obj", "obj", obj(mesh, "normals")), (f"{name}.ply", "ply", ply_ascii(mesh)),
                  (f"{name}-binary.ply", "ply", ply_binary(mesh)), (f"{name}.stl", "stl", stl_binary(mesh))]
        pts, tris = mesh
        off = "OFF\n%d %d 0\n" % (len(pts), len(tris)) + "".join("%r %r %r\n" % p for p in pts) + "".join(
            "3 %d %d %d\n" % t for t in tris)
        seeds.append((f"{name}.off", "off", off.encode()))
    models = "/usr/share/assimp/models"
    if os.path.isdir(models):
        for root, _, names in sorted(os.walk(models)):
            if "invalid" in root:
                continue
            for name in sorted(names):
                path = os.path.join(root, name)
                ext = os.path.splitext(name)[1][1:].lower()
                if ext and ext.isalnum() and len(ext) <= 8 and os.path.getsize(path) <= 16384:
                    with open(path, "rb") as f:
                        seeds.append((os.path.relpath(path, models).replace("/", "_"), ext, f.read()))
    for k, (name, ext, data) in enumerate(seeds):
        write(out, name, ext.encode() + b"\0" + outputs[k % len(outputs)].encode() + b"\0" + data)


def main():
    if len(sys.argv) != 2 or sys.argv[1].startswith("-"):
        sys.exit(__doc__)
    root = sys.argv[1]
    batch_target(os.path.join(root, "batch"))
    optimize_target(os.path.join(root, "optimize"))
    weld_target(os.path.join(root, "weld"))
    crease_target(os.path.join(root, "crease"))
    overlay_target(os.path.join(root, "overlay"))
    import_target(os.path.join(root, "import"))
    native_target(os.path.join(root, "native"))
    tool_target(os.path.join(root, "tool"))


if __name__ == "__main__":
    main()
