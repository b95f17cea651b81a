#!/usr/bin/env python3
# An OBJ's triangle corners as the quality benchmark's peers write them: one line
# "px py pz nx ny nz" per corner, triangles in file order (bench/peers/run.sh, for the files
# modelopt itself writes).
#   obj_corners.py IN.obj OUT.txt
import sys

points, normals, lines = [], [], []
for line in open(sys.argv[1]):
    word = line.split()
    if not word:
        continue
    if word[0] == "v":
        points.append(word[1:4])
    elif word[0] == "vn":
        normals.append(word[1:4])
    elif word[0] == "f":
        if len(word) != 4:
            sys.exit("%s: a face that is not a triangle" % sys.argv[1])
        for corner in word[1:]:
            v, _, n = corner.split("/")
            lines.append(" ".join(points[int(v) - 1] + normals[int(n) - 1]))
with open(sys.argv[2], "w") as out:
    out.write("\n".join(lines) + "\n")
