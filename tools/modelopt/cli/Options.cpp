#include "tools/modelopt/cli/Options.h"

#include <CLI/CLI.hpp>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

#include "tools/modelopt/cli/Parsers.h"
#include "tools/modelopt/io/OutputFormats.h"

namespace modelopt::tool {
namespace {

// A number from `low` to `high`, with a message that says so. (CLI11's Range lets NaN through, since
// it fails no comparison, and prints its bounds with six decimals.)
CLI::Validator Within(double low, double high, const char* range) {
  // The lambda keeps a copy of the pointer `range`, not of the text, so callers must pass a string
  // that lives as long as the validator, such as a literal.
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        double value = 0.0;
        // Both bounds are themselves allowed. The cast comes first, since `value` means nothing
        // for text that is not a number.
        if (!CLI::detail::lexical_cast(text, value) || !std::isfinite(value) || value < low || value > high) {
          return std::string("'") + text + "' is not " + range;
        }
        return {};
      },
      "");
}

// A size in bytes: a number with an optional K, M, G or T (powers of 1024; M when none is given).
bool ParseSize(const std::string& text, std::uint64_t& bytes) {
  // Receives the number of characters that stod used; the rest is the unit. In "1.5G" it is 3,
  // which leaves "G".
  std::size_t used = 0;
  double value = 0.0;
  try {
    value = std::stod(text, &used);
  } catch (const std::exception&) {
    // stod throws both for text that does not start with a number and for one too large for a
    // double. Either way `bytes` is left as it was.
    return false;
  }
  std::string unit = text.substr(used);
  double scale = 1024.0 * 1024.0;
  // Accepts a single letter or the letter with iB or ib, so "4G", "4g" and "4GiB" mean the same.
  // "4GB" and "4 G" leave two characters and are refused below.
  if (unit.size() == 1 || (unit.size() == 3 && (unit.substr(1) == "iB" || unit.substr(1) == "ib"))) {
    const char* const units = "KMGT";
    const char* found = std::strchr(units, std::toupper(static_cast<unsigned char>(unit[0])));
    // strchr also finds the terminator of `units`, so a null character in the text would otherwise
    // pass as a fifth unit.
    if (found == nullptr || unit[0] == '\0') return false;
    // The position in "KMGT" gives the power: G is at index 2, so its scale is 1024 to the third,
    // and "1.5G" comes to 1610612736 bytes.
    scale = std::pow(1024.0, static_cast<double>(found - units + 1));
  } else if (!unit.empty()) {
    return false;
  }
  const double total = value * scale;
  // Converting a double that does not fit the integer type is undefined. The limit lies a little
  // under 2 to the 64th, about 1.845e19, so whatever passes fits into 64 bits.
  if (!std::isfinite(total) || total < 0.0 || total >= 1.8e19) return false;
  // Drops a fraction of a byte.
  bytes = static_cast<std::uint64_t>(total);
  return true;
}

}  // namespace

// Returns false and leaves `setting` untouched when the text is not valid. The two words must be
// in lower case. This function serves both the check and the callback of --crease, so the two
// cannot disagree.
bool ParseCrease(const std::string& text, CreaseSetting& setting) {
  if (text == "auto") {
    // The mode is stored along with the angle, so auto remains distinct from the same angle typed
    // by the user, which gives kAngle.
    setting = {CreaseSetting::Mode::kAuto, kAutoCreaseAngle};
    return true;
  }
  if (text == "off") {
    setting = {CreaseSetting::Mode::kOff, 180.0};
    return true;
  }
  double angle = 0.0;
  // Both ends are valid: 0 and 180 are accepted as angles, and "180" is still kAngle, not kOff.
  if (!CLI::detail::lexical_cast(text, angle) || !std::isfinite(angle) || angle < 0.0 || angle > 180.0) return false;
  setting = {CreaseSetting::Mode::kAngle, angle};
  return true;
}

bool ParseWeights(const std::string& text, modelopt::FaceWeights& weights) {
  if (text == "angle")
    weights = modelopt::FaceWeights::kCornerAngle;
  else if (text == "max")
    weights = modelopt::FaceWeights::kMax;
  else if (text == "flat")
    weights = modelopt::FaceWeights::kCornerAngleFlat;
  else if (text == "equal")
    weights = modelopt::FaceWeights::kEqualNormals;
  else
    return false;
  return true;
}

void AddOptions(CLI::App& app, ToolOptions& o) {
  app.description(
      "Rewrites the vertex normals of the triangle meshes in a 3D file: every vertex gets the mean of the\n"
      "face normals around it, weighted by their angles there (--weights). Reads any format Assimp\n"
      "imports, writes the formats listed below. A mesh whose file gives plausible normals keeps them\n"
      "(--normals). Stages, in this order: --weld, smoothing, --overlay.");
  app.footer(
      "The two angles and the weights: --crease decides which triangles around a corner are smoothed\n"
      "together at all (an edge sharper than it stays a hard edge); --weights decides how much each of\n"
      "them counts in the corner's normal; with --weights equal, --angle decides which of their face\n"
      "normals count as one direction.\n"
      "--weights angle (the default): each face normal counts by the triangle's angle at the corner, so a\n"
      "flat face counts the same however finely and unevenly it is split; at the tip of a cone (the face\n"
      "normals around a point more than 45 degrees from their mean on average) each corner takes its own\n"
      "triangle and its two neighbours, and the point is written once per corner. flat: angle, except\n"
      "where a curved face meets a flat face (a plane with a point inside it) and leans less than 20\n"
      "degrees from it, as a fillet does: that edge takes the flat face's normal, the true one there (for\n"
      "CAD exports; a coarse curved mesh with a point whose triangles all lie in one plane gets a flat\n"
      "spot). max: Max's weights, exact on spheres and tori, but thin slivers of a flat face count\n"
      "little (worse at fillets).\n"
      "equal: the smoothing pass's rule, each distinct face normal once (--angle), no tip handling.\n"
      "Measured on CAD-like shapes with known normals in bench/README.md (\"Quality\").\n"
      "--angle: for --weights equal and --crease off, a face normal within this angle of one already\n"
      "counted at a vertex counts once. The default of 1 degree makes the many coplanar facets of a flat\n"
      "CAD face count as one direction, while the facets of a curved tessellation, a few degrees apart,\n"
      "are all averaged. 0 merges only equal directions.\n"
      "--normals: auto (the default) keeps a mesh's own normals, made unit and carried through node\n"
      "transforms, unless, judged as read before any weld, they are missing, not finite or zero at a\n"
      "corner of a triangle, flat (at most 1% of the triangles have corners whose normals differ:\n"
      "faceted, as STL always is; on Debian's Assimp test models a mesh has 0% or at least 10%) or\n"
      "inverted (more than 20% of the corners point away from their triangle; plausible test models\n"
      "reach 3%); those are computed. A mesh of planar faces alone with exact normals (a box) counts as\n"
      "flat. compute computes every mesh. The summary and --json say how many meshes kept their\n"
      "normals and why the others were computed.\n"
      "--crease: corners at the same position are smoothed together, over UV seams and split vertices\n"
      "alike, unless a sharp edge parts them; nothing is merged, and a point on a sharp edge is written\n"
      "once for each side. auto (the default) keeps the file's own hard edges where it gives smooth vertex\n"
      "normals (corners whose normals agree within 1 degree are smoothed together), and otherwise takes a\n"
      "crease angle of 40 degrees (that choice is made on the normals as read, before any weld). The angle\n"
      "is measured on examples/bracket.obj and Debian's Assimp test models: the facets of curved CAD faces\n"
      "lie under 20 degrees apart and machined edges at 45 to 90, while organic meshes have about a tenth\n"
      "of their edges beyond 40 (a thirtieth beyond 60). DEG takes that angle everywhere, whatever normals\n"
      "the file has; off runs the smoothing pass alone, every point smoothed over all the triangles that\n"
      "name it, as modelopt did before it had creases, mesh by mesh.\n"
      "Where the crease angle decides, the meshes of a file that lie in one frame (under the same node\n"
      "transforms, or baked by the output format) are smoothed as one surface: an OBJ with a group per\n"
      "CAD face, its points repeated along the edges between faces, is smoothed across those edges\n"
      "unless they are sharp. Each mesh is still written on its own, with its own points; a mesh that\n"
      "keeps its normals, or takes its hard edges from them, is smoothed alone.\n"
      "--weld: each point is welded to the first earlier point within DIST (0: only coincident points), and\n"
      "triangles then share it, before anything else: for exports whose neighbouring faces disagree in the\n"
      "last digits. A point that differs from it in texture coordinates or colours (or in normal, where the\n"
      "file's normals are kept or give the hard edges) is moved onto its position instead and kept, so no\n"
      "UV and no hard edge is lost. Points that no triangle uses after the weld are not written. DIST is in\n"
      "the file's units; for the formats that bake node transforms (below), in the scene's as assembled.\n"
      "After smoothing, points equal in position, normal and attributes are written once (an STL soup is\n"
      "joined by position as it is read, and comes out one point per position and normal).\n"
      "--overlay: each vertex gets a thin triangle from it along its normal, 4% of the model's bounding-box\n"
      "diagonal long (or --overlay-length), in a mesh of its own named <mesh>_normals, so that a viewer\n"
      "can show or hide the normals. Formats that hold a single mesh (PLY, STL) merge it with the rest.\n"
      "--preview: draws the meshes side by side, left as read (the file's normals, flat facets where it\n"
      "had none or gave zero ones), right as written (with --overlay, its markers too), each panel under\n"
      "a caption with its settings and triangle count; --preview-compare adds a middle panel with the\n"
      "area-weighted normals most tools compute, on the written geometry. Seen from the front, right and\n"
      "above, lit from the eye, with up as --up says, else as the file says (FBX), z for STL (the\n"
      "3D-printing convention) and y for every other file. Points with coordinates that are not finite\n"
      "are left out of the picture with a warning; a file with nothing left to draw fails. One input\n"
      "only: for several, run modelopt once per file. Missing directories are created; like the output,\n"
      "the PNG is put in place only when complete.\n"
      "Up axis: where the input's is known (--up, the file's own for FBX, z for STL, y for glTF) and\n"
      "the output's format defines one (glTF y, STL z), the scene is turned so that up stays up, and\n"
      "the summary says so. Other formats are written in the input's own axes.\n"
      "Formats without vertex normals (STL, 3DS, 3MF) keep none of the smoothed normals; modelopt warns.\n"
      "Memory for a batch is reserved one chunk at a time, of the chunk sizes given; a mesh smaller than a\n"
      "chunk gets chunks of the least power of two from 64 that holds it.\n"
      "\n"
      "Exit status: 0 when every file was written and reads back; 1 when a mesh was refused by the smoothing pass (a\n"
      "triangle names a missing vertex: that mesh is written as it was read, the others are processed);\n"
      "2 when a file could not be read or written or an option is wrong (no output file is written);\n"
      "128 + the signal's number after SIGINT, SIGTERM or SIGHUP, which remove the temporary files.\n"
      "Where the output goes: -o needs its directory to exist, --out-dir creates DIR (not its parents),\n"
      "and every target is checked before any input is read. A regular file is replaced whole: the\n"
      "output and its side files (.mtl, .bin, named in the summary) are written beside their targets\n"
      "and renamed in together under a lock on the directory; a symbolic link is followed and the file\n"
      "it names replaced, but only when the link and that file belong to you or to root. Side files\n"
      "never replace a file that is there, except modelopt's own earlier side files for that output (a\n"
      ".mtl's first line says so) or with --in-place (an OBJ's .mtl then stays as it was). A device or\n"
      "FIFO is written to, never replaced; -o - writes formats of one file to standard output.\n"
      "--preview alone writes the PNG only.\n"
      "\n"
      "Each file is read, processed and written in a worker process of its own, within --max-memory\n"
      "(default: 1 GiB plus 32 times the file's size, at most three quarters of the machine's memory)\n"
      "and --timeout: a reader or writer that crashes, reaches the limit or hangs fails that file (exit\n"
      "2) and the others go on. Files that a model refers to (glTF buffers, OBJ material libraries,\n"
      "textures) are read only when they are regular files inside the model's folder tree or a\n"
      "--texture-dir; a buffer or library elsewhere fails the file. A texture elsewhere is never read or\n"
      "embedded: the output names it from where it is written, with a warning.\n"
      "STL, PLY and OBJ are read and written by modelopt itself, on several threads, and their text forms\n"
      "give every number in the fewest digits that read back the same; .ply and .stl are written binary\n"
      "unless --ascii is given. STL keeps each triangle's own facet normal, computed from its corners.\n"
      "An OBJ's material libraries are read through Assimp, the geometry by modelopt. Files these readers\n"
      "leave aside (vertex colours, polygons, lines) and every other format go through Assimp; -v names\n"
      "the reader.\n"
      "\n" +
      io::OutputFormatHelp() +
      "OBJ, PLY, STL, 3DS and 3MF keep no node hierarchy: each placed copy of a mesh is written in scene\n"
      "coordinates (smoothed there) under identity nodes. The others keep the nodes and the meshes as\n"
      "they are. glTF gets a unit normal on every vertex and no vertex that no triangle uses, holds its\n"
      "images (as PNG where they were another kind), and leaves out, with a warning, what the Khronos\n"
      "validator refuses (morph targets, broken animations, unreadable textures). An OBJ of a model\n"
      "without materials of its own gets no material library.");

  app.add_option("input", o.inputs, "Mesh files to read (- for standard input, with -o)")
      ->required()
      ->type_name("FILE");
  app.add_option("--input-format", o.inputFormat,
                 "Read the input as this extension's format (stl, obj, dae, ...); default: its\n"
                 "own, or its content's where the name has none or names another")
      ->type_name("EXT");
  app.add_option("-o,--output", o.output, "File to write (- for standard output); its extension picks the format")
      ->type_name("FILE");
  app.add_option("--out-dir", o.outDir,
                 "Write each input to DIR under its own name, in its folder below the one that holds\n"
                 "all the inputs (for several inputs)")
      ->type_name("DIR");
  app.add_option("--format", o.format, "Output format, overriding the extension (see the list below)")->type_name("ID");
  app.add_flag("--in-place", o.inPlace, "Allow writing over the input (alone: each input is replaced)");
  app.add_flag("-f,--force", o.force, "Replace outputs that are read-only too (as cp -f does)");
  app.add_flag("--ascii", o.ascii, "Write .ply and .stl as text instead of binary");

  app.add_option("--angle", o.angle, "Equal-normal angle in degrees, 0 to 180 (see below)")
      ->type_name("DEG")
      ->capture_default_str()
      ->check(Within(0.0, 180.0, "an angle from 0 to 180 degrees"));
  app.add_option_function<std::string>(
         "--crease", [&o](const std::string& text) { ParseCrease(text, o.crease); },  // the check has passed
         "Sharp edges: auto, off, or a crease angle in degrees, 0 to 180 (default auto; see below)")
      ->type_name("auto|off|DEG")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            CreaseSetting setting;
            return ParseCrease(text, setting) ? std::string()
                                              : "'" + text + "' is not auto, off or an angle from 0 to 180 degrees";
          },
          ""));
  app.add_option_function<std::string>(
         "--weights", [&o](const std::string& text) { ParseWeights(text, o.weights); },  // the check has passed
         "How the triangles around a corner count where creases are on: angle, flat, max or equal (default angle)")
      ->type_name("angle|flat|max|equal")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            modelopt::FaceWeights weights;
            return ParseWeights(text, weights) ? std::string() : "'" + text + "' is not angle, flat, max or equal";
          },
          ""));
  app.add_option_function<std::string>(
         "--normals", [&o](const std::string& text) { o.computeNormals = text == "compute"; },
         "auto: a mesh keeps plausible normals of its own; compute: every mesh is smoothed (default auto)")
      ->type_name("auto|compute")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            return text == "auto" || text == "compute" ? std::string() : "'" + text + "' is not auto or compute";
          },
          ""));
  app.add_option("--weld", o.weld, "Weld points within DIST (file units) before smoothing; off by default")
      ->type_name("DIST")
      ->check(Within(0.0, std::numeric_limits<double>::max(), "a distance of 0 or more"));
  CLI::Option* overlay =
      app.add_flag("--overlay", o.overlay, "Add a mesh of marker triangles, one per vertex along its normal");
  app.add_option("--overlay-length", o.overlayLength, "Length of the --overlay markers in file units")
      ->type_name("L")
      ->check(Within(std::numeric_limits<double>::min(), std::numeric_limits<double>::max(), "a length above 0"))
      ->needs(overlay);

  CLI::Option* preview =
      app.add_option("--preview", o.preview, "Write a PNG of the mesh before (left) and after (right); one input only")
          ->type_name("FILE.png");
  const CLI::Validator imageSize(
      [](std::string& text) {
        preview::ImageSize size;
        return ParseImageSize(text, size);
      },
      "");
  app.add_option_function<std::string>(
         "--preview-size",
         [&o](const std::string& text) {
           preview::ImageSize size;
           ParseImageSize(text, size);  // the check has passed
           o.previewWidth = size.width;
           o.previewHeight = size.height;
         },
         "Size of the --preview image in pixels, all panels together; default 600x600 a panel")
      ->type_name("WxH")
      ->check(imageSize)
      ->needs(preview);
  app.add_flag("--preview-compare", o.previewCompare,
               "Add a middle panel to --preview: area-weighted normals on the same geometry")
      ->needs(preview);
  app.add_option_function<std::string>(
         "--up",
         [&o](const std::string& text) {
           preview::UpAxis up = preview::UpAxis::kPlusY;
           ParseUpAxis(text, up);  // the check has passed
           o.previewUp = up;
         },
         "Up axis of the input (+x, -x, +y, -y, +z, -z), for --preview and the outputs\n"
         "that define one: glTF +y, STL +z (default: see below)")
      ->type_name("AXIS")
      ->check(CLI::Validator(
          [](std::string& text) {
            preview::UpAxis up = preview::UpAxis::kPlusY;
            return ParseUpAxis(text, up);
          },
          ""));

  const double maxChunk = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
  // how a batch holds its memory: for hosts that tune it, not for everyday use
  app.add_option("--point-chunk", o.pointChunk, "Points per chunk of a batch")
      ->type_name("N")
      ->capture_default_str()
      ->group("Advanced")
      ->check(Within(1.0, maxChunk, "a chunk size from 1 to 4294967295"));
  app.add_option("--face-chunk", o.faceChunk, "Triangles per chunk of a batch")
      ->type_name("N")
      ->capture_default_str()
      ->group("Advanced")
      ->check(Within(1.0, maxChunk, "a chunk size from 1 to 4294967295"));

  app.add_option("-j,--jobs", o.jobs,
                 "Files processed at once, one worker process each; each file's weld, smoothing, reading and "
                 "writing share out the cores that the others leave (all of them for -j 1)")
      ->type_name("N")
      ->capture_default_str()
      ->check(Within(1.0, 1024.0, "a job count from 1 to 1024"));
  app.add_option_function<std::string>(
         "--max-memory",
         [&o](const std::string& text) {
           std::uint64_t bytes = 0;
           ParseSize(text, bytes);  // the check has passed
           o.maxMemory = bytes;
         },
         "Memory each file's worker may take, e.g. 800M or 4G; 0: no limit (default: see below)")
      ->type_name("SIZE")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            std::uint64_t bytes = 0;
            return ParseSize(text, bytes) ? std::string() : "'" + text + "' is not a size such as 800M or 4G";
          },
          ""));
  app.add_option("--timeout", o.timeout, "Seconds each file may take, in wall-clock and in CPU time; 0: no limit")
      ->type_name("SEC")
      ->capture_default_str()
      ->check(Within(0.0, 1e9, "a number of seconds, 0 or more"));
  app.add_option("--texture-dir", o.textureDirs,
                 "A folder besides the model's own whose files (textures, material libraries) its references "
                 "may read; repeatable")
      ->type_name("DIR")
      ->allow_extra_args(false)
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            std::error_code ec;
            return std::filesystem::is_directory(text, ec) ? std::string() : "'" + text + "' is not a directory";
          },
          ""));
  app.add_flag("--json", o.json, "Print one JSON object per file on stdout");
  app.add_flag("-q,--quiet", o.quiet, "Print errors only: no summary, warnings or progress");
  app.add_flag("-v,--verbose", o.verbose, "Also print a line per mesh and per stage, with its time")->excludes("-q");
}

}  // namespace modelopt::tool
