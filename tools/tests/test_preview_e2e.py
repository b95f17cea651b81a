"""modelopt --preview end to end on files as users have them: zero facet normals, Z-up parts,
captions, the comparison panel, and coordinates that are not finite. The PNG is decoded here and
measured on its pixels."""

import math
import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest
import zlib

from meshfiles import CUBE_FACES, CUBE_POINTS, cylinder, sub, unit, without_creases, write_obj, write_ply

TOOL = os.environ.get("MODELOPT", "modelopt")
TIMEOUT = 60

BACKGROUND = (36, 38, 44)
WARNING = (255, 0, 255)
HEIGHT = 300  # every picture here is 300 pixels high: captions 11 pixels, their band 38 rows
BAND = 40  # rows from the top that hold the captions and no part of the model
CAPTION_ROWS = 25  # the first caption line lies within these


def read_png(path):
    """An 8-bit RGB PNG as (width, height, rows), each row a bytes object of 3 bytes a pixel."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert (depth, colour) == (8, 2), "not 8-bit RGB"
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw, stride = zlib.decompress(idat), width * 3
    rows, prev = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            a = line[i - 3] if i >= 3 else 0
            b = prev[i]
            c = prev[i - 3] if i >= 3 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return width, height, rows


class Picture:
    def __init__(self, path, panels):
        self.width, self.height, self.rows = read_png(path)
        self.panels = panels

    def columns(self, k):
        return range(self.width * k // self.panels, self.width * (k + 1) // self.panels)

    def pixel(self, x, y):
        return tuple(self.rows[y][3 * x:3 * x + 3])

    def pixels(self, k, rows):
        """(x, y, colour) of panel k over `rows`, x from the panel's left edge."""
        left = self.width * k // self.panels
        for y in rows:
            for x in self.columns(k):
                yield x - left, y, self.pixel(x, y)

    def model(self, k):
        """The covered pixels of panel k below the captions: {(x, y): colour}."""
        return {(x, y): c for x, y, c in self.pixels(k, range(BAND, self.height)) if c != BACKGROUND}

    def caption_pixels(self, k):
        return [c for _, _, c in self.pixels(k, range(CAPTION_ROWS)) if c != BACKGROUND]


def extent(covered):
    xs = [x for x, _ in covered]
    ys = [y for _, y in covered]
    return max(xs) - min(xs) + 1, max(ys) - min(ys) + 1


def write_stl_zero_normals(path, triangles):
    """Binary STL whose facet normals are all 0 0 0, as many exporters write them."""
    with open(path, "wb") as f:
        f.write(b"zero normals".ljust(80, b" "))
        f.write(struct.pack("<I", len(triangles)))
        for tri in triangles:
            f.write(struct.pack("<3f", 0.0, 0.0, 0.0))
            for p in tri:
                f.write(struct.pack("<3f", *p))
            f.write(b"\0\0")


def box(sx, sy, sz):
    return [(x * sx, y * sy, z * sz) for x, y, z in CUBE_POINTS], CUBE_FACES


class PreviewTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="modelopt-preview-")
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def run_tool(self, *args):
        result = subprocess.run([TOOL] + without_creases(args), cwd=self.dir, capture_output=True, text=True, timeout=TIMEOUT)
        return result.returncode, result.stderr

    def preview(self, source, *options, panels=2):
        """Runs the tool with a preview of HEIGHT rows and 300 columns a panel; the Picture."""
        png = self.path("p.png")
        if os.path.exists(png):
            os.remove(png)
        rc, err = self.run_tool(source, "-o", "out.obj", "--preview", "p.png", "--preview-size",
                                "%dx%d" % (300 * panels, HEIGHT), *options)
        self.assertEqual(rc, 0, err)
        return Picture(png, panels), err


class FlatFallbackTest(PreviewTest):
    def test_zero_facet_normals_show_shaded_facets(self):
        points, faces = cylinder(16, caps=True)
        write_stl_zero_normals(self.path("part.stl"), [tuple(points[i] for i in f) for f in faces])
        picture, _ = self.preview("part.stl")
        left = picture.model(0)
        self.assertGreater(len(left), 3000)
        self.assertNotIn(WARNING, left.values())
        # facets at different angles to the light: many shades, where magenta would be one
        self.assertGreater(len(set(left.values())), 20)
        # the caption says what the left panel shows
        self.assertGreater(len(picture.caption_pixels(0)), 100)


class UpAxisTest(PreviewTest):
    def column_file(self, name, axis):
        size = [1.0, 1.0, 1.0]
        size["xyz".index(axis)] = 5.0
        points, faces = box(*size)
        path = self.path(name)
        if name.endswith(".stl"):
            write_stl_zero_normals(path, [tuple(points[i] for i in f) for f in faces])
        elif name.endswith(".obj"):
            write_obj(path, points, faces)
        else:
            write_ply(path, points, faces)
        return name

    def fbx_with_up_axis(self, name, axis_number):
        """An ASCII FBX of a z column written by the tool itself, its up axis then edited in."""
        source = self.column_file("column.ply", "z")
        rc, err = self.run_tool(source, "-o", name, "--format", "fbxa", "-q")
        self.assertEqual(rc, 0, err)
        with open(self.path(name)) as f:
            text = f.read()
        text, count = re.subn(r'("UpAxis", "int", "Integer", "", )\d', r"\g<1>%d" % axis_number, text)
        self.assertEqual(count, 1, "no UpAxis in the FBX file")
        with open(self.path(name), "w") as f:
            f.write(text)
        return name

    def test_up_axis(self):
        cases = [
            ("STL: z up", lambda: self.column_file("z.stl", "z"), [], True),
            ("STL: y lies down", lambda: self.column_file("y.stl", "y"), [], False),
            ("STL with --up y", lambda: self.column_file("z.stl", "z"), ["--up", "y"], False),
            ("OBJ: y up", lambda: self.column_file("y.obj", "y"), [], True),
            ("OBJ: z lies down", lambda: self.column_file("z.obj", "z"), [], False),
            ("OBJ with --up +z", lambda: self.column_file("z.obj", "z"), ["--up", "+z"], True),
            ("OBJ with --up -Z", lambda: self.column_file("z.obj", "z"), ["--up", "-Z"], True),
            ("FBX that says z up", lambda: self.fbx_with_up_axis("z.fbx", 2), [], True),
            ("FBX that says y up", lambda: self.fbx_with_up_axis("y.fbx", 1), [], False),
            ("FBX overridden by --up", lambda: self.fbx_with_up_axis("z.fbx", 2), ["--up", "+y"], False),
        ]
        for name, make, options, upright in cases:
            with self.subTest(name):
                picture, _ = self.preview(make(), *options)
                w, h = extent(picture.model(0))
                if upright:
                    self.assertGreater(h, 2 * w, (w, h))
                else:
                    self.assertLess(h, 1.5 * w, (w, h))

    def test_bad_up_axis_is_refused_before_reading(self):
        for options, said in ((["--preview", "p.png", "--up", "up"], "'up'"), (["--up", "up"], "'up'")):
            with self.subTest(options=options):
                rc, err = self.run_tool("missing.obj", "-o", "out.obj", *options)
                self.assertEqual(rc, 2)
                self.assertIn(said, err)
                self.assertNotIn("missing.obj", err)


class CaptionTest(PreviewTest):
    def test_captions_show_the_settings(self):
        points, faces = box(1.0, 1.0, 1.0)
        write_ply(self.path("cube.ply"), points, faces)
        one, _ = self.preview("cube.ply", "--angle", "1")
        thirty, _ = self.preview("cube.ply", "--angle", "30", "--weld", "0.5")
        for picture in (one, thirty):
            for k in range(2):
                self.assertGreater(len(picture.caption_pixels(k)), 100, "panel %d has no caption" % k)
        # the result's caption follows the settings; the left one does not
        self.assertNotEqual(one.caption_pixels(1), thirty.caption_pixels(1))
        self.assertEqual(one.caption_pixels(0), thirty.caption_pixels(0))
        # and names the weights where creases are on: the equal-normal angle only where it is what
        # smooths
        weighted, _ = self.preview("cube.ply", "--angle", "1", "--crease", "auto")
        equal, _ = self.preview("cube.ply", "--angle", "1", "--crease", "auto", "--weights", "equal")
        self.assertNotEqual(equal.caption_pixels(1), weighted.caption_pixels(1))
        self.assertEqual(equal.caption_pixels(0), weighted.caption_pixels(0))
        # the left one says what it shows: the file's normals, or flat facets where it has none
        write_ply(self.path("smooth.ply"), points, faces, normals=[unit(sub(p, (0.5, 0.5, 0.5))) for p in points])
        smooth, _ = self.preview("smooth.ply", "--angle", "1")
        self.assertNotEqual(smooth.caption_pixels(0), one.caption_pixels(0))


class CompareTest(PreviewTest):
    def test_area_weighted_panel_differs_from_the_result(self):
        # quads split with alternating diagonals: a vertex meets one triangle of one quad and two of
        # the next, so weighting by area tilts its normal where counting each direction once does not
        points, faces = cylinder(12, rows=3, caps=True)
        write_obj(self.path("part.obj"), points, faces)
        picture, _ = self.preview("part.obj", panels=3, *["--preview-compare", "--up", "z"])
        left, middle, right = picture.model(0), picture.model(1), picture.model(2)
        # the same geometry, so the same silhouette
        self.assertEqual(set(middle), set(right))
        self.assertGreater(len(right), 3000)
        differ = sum(1 for p in right if sum(abs(a - b) for a, b in zip(middle[p], right[p])) > 12)
        self.assertGreater(differ, len(right) // 20)
        for k in range(3):
            self.assertGreater(len(picture.caption_pixels(k)), 100, "panel %d has no caption" % k)

    def test_default_size_grows_with_the_panel(self):
        points, faces = box(1.0, 1.0, 1.0)
        write_ply(self.path("cube.ply"), points, faces)
        for options, width in (([], 1200), (["--preview-compare"], 1800)):
            with self.subTest(options=options):
                rc, err = self.run_tool("cube.ply", "-o", "out.obj", "--preview", "p.png", *options)
                self.assertEqual(rc, 0, err)
                with open(self.path("p.png"), "rb") as f:
                    self.assertEqual(struct.unpack(">II", f.read(24)[16:24]), (width, 600))


class NonFiniteTest(PreviewTest):
    def test_points_that_are_not_finite_are_left_out_with_a_warning(self):
        nan, inf = float("nan"), float("inf")
        points, faces = box(1.0, 1.0, 1.0)
        write_ply(self.path("clean.ply"), points, faces, binary=True)
        write_ply(self.path("some.ply"), points + [(nan, 0.0, 0.0), (0.0, inf, 0.0), (1.0, 1.0, -inf)],
                  faces + [(8, 9, 10), (0, 1, 8)], binary=True)
        clean, err = self.preview("clean.ply")
        self.assertNotIn("finite", err)
        some, err = self.preview("some.ply")
        self.assertIn("warning: left 2 triangles with coordinates that are not finite out of the preview", err)
        # left out of the framing too: the part is drawn as if they were not there
        self.assertEqual(some.model(0), clean.model(0))

    def test_nothing_finite_to_draw_fails(self):
        nan = float("nan")
        points, faces = box(1.0, 1.0, 1.0)
        write_ply(self.path("all.ply"), [(nan, p[1], p[2]) for p in points], faces, binary=True)
        rc, err = self.run_tool("all.ply", "-o", "out.obj", "--preview", "p.png")
        self.assertEqual(rc, 2, err)
        self.assertIn("all.ply: nothing to draw in the preview", err)
        self.assertEqual(err.count("\n"), 1, err)
        self.assertEqual(sorted(os.listdir(self.dir)), ["all.ply"])
        # without a preview there is nothing to draw and nothing fails
        rc, err = self.run_tool("all.ply", "-o", "out.obj", "-q")
        self.assertEqual(rc, 0, err)


if __name__ == "__main__":
    unittest.main()
