# Blender's auto smooth on the quality shapes: for each FILE (.obj or .stl), read by Blender's
# importers into an empty scene (axes as in the file), the objects joined into one, every face
# smooth, auto smooth at the crease angle, and FILE.blender.txt written: one line
# "px py pz nx ny nz" per triangle corner (its split normal), in file order. An OBJ is also
# scored after Merge by Distance (FILE.blender_merged.txt): Blender keeps the points each OBJ
# group repeats on its edges apart, so the groups do not smooth into each other until merged.
#   blender -b --factory-startup --python blender_normals.py -- ANGLE_DEGREES FILE...
import math
import sys

import bpy
import bmesh

args = sys.argv[sys.argv.index("--") + 1 :]
angle, files = float(args[0]), args[1:]


def load(path):
    bpy.ops.wm.read_factory_settings(use_empty=True)
    if path.endswith(".stl"):
        bpy.ops.import_mesh.stl(filepath=path, axis_forward="Y", axis_up="Z")
    else:
        bpy.ops.wm.obj_import(filepath=path, forward_axis="Y", up_axis="Z")
    meshes = [o for o in bpy.context.scene.objects if o.type == "MESH"]
    for o in meshes:
        o.select_set(True)
    bpy.context.view_layer.objects.active = meshes[0]
    if len(meshes) > 1:
        bpy.ops.object.join()
    obj = bpy.context.view_layer.objects.active
    # the import's object transform, if any, into the points
    obj.data.transform(obj.matrix_world)
    obj.matrix_world.identity()
    return obj


def write(obj, path):
    mesh = obj.data
    for p in mesh.polygons:
        p.use_smooth = True
    mesh.use_auto_smooth = True
    mesh.auto_smooth_angle = math.radians(angle)
    mesh.calc_normals_split()
    with open(path, "w") as out:
        for p in mesh.polygons:
            for li in p.loop_indices:
                loop = mesh.loops[li]
                v = mesh.vertices[loop.vertex_index].co
                n = loop.normal
                out.write("%.9g %.9g %.9g %.9g %.9g %.9g\n" % (v.x, v.y, v.z, n.x, n.y, n.z))


for path in files:
    obj = load(path)
    print("%s: %d points, %d faces" % (path, len(obj.data.vertices), len(obj.data.polygons)))
    write(obj, path + ".blender.txt")
    if path.endswith(".obj"):
        bm = bmesh.new()
        bm.from_mesh(obj.data)
        bmesh.ops.remove_doubles(bm, verts=bm.verts, dist=1e-6)
        bm.to_mesh(obj.data)
        bm.free()
        print("%s merged: %d points" % (path, len(obj.data.vertices)))
        write(obj, path + ".blender_merged.txt")
