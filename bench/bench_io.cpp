// End-to-end benchmark: read a file, smooth it, write it, through the native readers and writers
// (tools/modelopt/io/native) and through the tool's Assimp path, against Optimize alone on the same
// mesh; the tool's whole job on an STL soup against the same mesh as PLY. Also OBJ parsing alone:
// the native reader against Debian's tinyobjloader.
//
// The generated meshes are written to files once (in a temporary directory, removed at the end):
// binary PLY (positions and triangles), binary STL soup (read with the weld) and OBJ (v and f).
// Names: <what>/<format>/<mesh>. After the run, a table of ratios to Optimize is printed (markdown);
// bench/README.md holds the last one. --small (or MODELOPT_BENCH_SMALL=1) runs ~10k-triangle meshes;
// --keep-files leaves the generated files (and the last outputs) in their directory.
#include <assimp/scene.h>
#include <benchmark/benchmark.h>
#include <tiny_obj_loader.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_args.h"
#include "bench/heap_count.h"
#include "bench/mesh_gen.h"
#include "optimizer/MeshOps.h"
#include "optimizer/ModelOptimizer.h"
#include "tools/modelopt/io/assimp/SceneIO.h"
#include "tools/modelopt/io/native/NativeIO.h"
#include "tools/modelopt/job/Job.h"

namespace {

namespace fs = std::filesystem;
namespace io = modelopt::io;
namespace native = modelopt::io::native;
using Clock = std::chrono::steady_clock;
using Qarn3DViewAPI::DataBatch;

bool g_small = false;
fs::path g_dir;
bool g_keep = false;  // --keep-files: leave the directory, to run the tool on its files

// The counts are those of the generated indexed mesh, not of the STL soup written from it;
// PrintTable derives its batch size from them.
struct MeshFiles {
  std::string name;
  std::uint64_t points = 0, triangles = 0;
  std::string ply, stl, obj;
};
// Filled by MakeFiles and not resized afterwards: Register hands the benchmarks pointers to the
// elements, which a reallocation would leave dangling.
std::vector<MeshFiles> g_meshes;

// Fastest time per benchmark name, in ms, and peak heap above the start, in bytes.
std::map<std::string, double> g_ms;
// Unlike g_ms, an entry is overwritten by each iteration, so it holds the peak of the last one and
// not the smallest.
std::map<std::string, double> g_peak;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// emplace leaves an existing entry alone and reports it through `added`, so the minimum is taken
// only from the second call on: 0.050 s and then 0.042 s stores 50.0 and then 42.0.
void Record(const std::string& name, double seconds) {
  auto [it, added] = g_ms.emplace(name, seconds * 1000.0);
  if (!added) it->second = std::min(it->second, seconds * 1000.0);
}

// Streams the scene through a callback that returns false on a short fwrite, which tells the
// writer that the data did not get out. True means that the file opened, the writer reported no
// error and the close succeeded.
bool WriteFile(const native::Scene& scene, native::Format format, const native::WriteOptions& options,
               const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const std::string error = native::Write(scene, format, options, [file](const char* data, std::size_t size) {
    return std::fwrite(data, 1, size, file) == size;
  });
  // fclose comes first in the condition so that the file is closed even when the writer failed.
  // Its result counts too, because buffered data may reach the disk only here.
  return std::fclose(file) == 0 && error.empty();
}

// Generates each mesh, turns it into a one-mesh scene and saves that in all three formats, so
// every benchmark of a mesh starts from the same geometry. Throws when a file cannot be made; main
// catches that and still cleans up.
void MakeFiles() {
  // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/modelopt-bench-io-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot make a temporary directory");
  // Stored before anything is written, so that main can remove the directory if a later step
  // throws.
  g_dir = pattern;
  const std::pair<const char*, std::function<modelopt_bench::Mesh()>> kinds[] = {
      {"height", [] { return modelopt_bench::MakeHeightField(g_small ? 71 : 1000, 0.3, 42); }},
      {"cad", [] { return modelopt_bench::MakeCadPart(g_small ? 2 : 196); }}};
  for (const auto& [name, make] : kinds) {
    const modelopt_bench::Mesh mesh = make();
    native::Scene scene;
    scene.meshes.emplace_back();
    scene.meshes[0].batch = modelopt_bench::FillBatch(mesh, 65536);
    MeshFiles files;
    files.name = name;
    files.points = mesh.VertexCount();
    files.triangles = mesh.TriangleCount();
    files.ply = (g_dir / (files.name + ".ply")).string();
    files.stl = (g_dir / (files.name + ".stl")).string();
    files.obj = (g_dir / (files.name + ".obj")).string();
    native::WriteOptions plain;
    plain.normals = false;
    if (!WriteFile(scene, native::Format::kPly, plain, files.ply) ||
        !WriteFile(scene, native::Format::kStl, plain, files.stl) ||
        !WriteFile(scene, native::Format::kObj, plain, files.obj))
      throw std::runtime_error("cannot write the input files");
    g_meshes.push_back(files);
  }
}

// The result is also part of the benchmark names and of the keys in g_ms and g_peak, so it must
// match the `ext` strings in PrintTable. Any format other than PLY and STL counts as OBJ.
const char* Extension(native::Format f) {
  return f == native::Format::kPly ? "ply" : f == native::Format::kStl ? "stl" : "obj";
}
const std::string& InputOf(const MeshFiles& m, native::Format f) {
  return f == native::Format::kPly ? m.ply : f == native::Format::kStl ? m.stl : m.obj;
}

// Optimize alone on the batch the mesh makes: a fresh optimizer each time, as the tool makes one
// per file.
void BM_Optimize(benchmark::State& state, const MeshFiles* mesh) {
  // Read once, outside the loop, so that no file access enters the baseline. The PLY file serves
  // here whichever format the result is later compared with.
  native::ReadResult read = native::ReadFile(mesh->ply, native::Format::kPly);
  if (read.status != native::ReadStatus::kOk) {
    state.SkipWithError(read.error.c_str());
    return;
  }
  DataBatch& batch = read.scene.meshes[0].batch;
  for (auto _ : state) {
    // Built before the clock starts, so only the Optimize call is timed. In BM_Native and
    // BM_Assimp the construction falls inside the timed span.
    CModelOptimizer optimizer(true, 30.0);
    const Clock::time_point start = Clock::now();
    if (!optimizer.Optimize(&batch)) state.SkipWithError("Optimize failed");
    const double s = Seconds(start);
    state.SetIterationTime(s);
    Record("Optimize/" + mesh->name, s);
  }
}

// Read, smooth, write through the native path. STL is read with the weld and written as STL.
void BM_Native(benchmark::State& state, const MeshFiles* mesh, native::Format format) {
  const std::string out = (g_dir / ("native-out." + std::string(Extension(format)))).string();
  const std::string name = std::string("Native/") + Extension(format) + "/" + mesh->name;
  for (auto _ : state) {
    fs::remove(out);  // a new file each time, as the tool writes one beside its target
    // The live size is taken and the peak reset before the read, so that what the process already
    // holds can be subtracted from the peak below.
    const std::size_t live = modelopt_bench::LiveHeapBytes();
    modelopt_bench::ResetHeapPeak();
    const Clock::time_point start = Clock::now();
    native::ReadOptions options;
    // STL stores three corners of its own for each triangle. Without the weld, neighbouring
    // triangles would share no points for Optimize to smooth across.
    options.weld = format == native::Format::kStl;
    native::ReadResult read = native::ReadFile(InputOf(*mesh, format), format, options);
    if (read.status != native::ReadStatus::kOk) {
      state.SkipWithError(read.error.c_str());
      return;
    }
    CModelOptimizer optimizer(true, 30.0);
    for (native::Mesh& m : read.scene.meshes) {
      if (!optimizer.Optimize(&m.batch)) state.SkipWithError("Optimize failed");
    }
    if (!WriteFile(read.scene, format, {}, out)) state.SkipWithError("write failed");
    // The clock is read before the bookkeeping and before `read` and `optimizer` are destroyed, so
    // freeing them is not part of the result.
    const double s = Seconds(start);
    state.SetIterationTime(s);
    Record(name, s);
    g_peak[name] = static_cast<double>(modelopt_bench::PeakHeapBytes() - live);
  }
}

// The same through Assimp: LoadScene, SceneToBatches, (the weld for STL), Optimize, WriteBack,
// SaveScene in the binary form of the format.
void BM_Assimp(benchmark::State& state, const MeshFiles* mesh, native::Format format) {
  const std::string ext = Extension(format);
  const std::string out = (g_dir / ("assimp-out." + ext)).string();
  // Assimp's export ids differ from the file extensions: "plyb" and "stlb" select the binary
  // writers, while OBJ is text and has one id for both uses.
  const std::string id = format == native::Format::kPly ? "plyb" : format == native::Format::kStl ? "stlb" : "obj";
  const std::string name = "Assimp/" + ext + "/" + mesh->name;
  for (auto _ : state) {
    fs::remove(out);
    const std::size_t live = modelopt_bench::LiveHeapBytes();
    modelopt_bench::ResetHeapPeak();
    const Clock::time_point start = Clock::now();
    io::LoadResult loaded = io::LoadScene(InputOf(*mesh, format));
    if (!loaded.scene) {
      state.SkipWithError(loaded.error.c_str());
      return;
    }
    io::ConvertResult converted = io::SceneToBatches(*loaded.scene);
    CModelOptimizer optimizer(true, 30.0);
    for (io::MeshBatch& m : converted.meshes) {
      // Does what the native reader's weld option does while reading. It has to precede Optimize,
      // and the clean-up has to follow the weld, since merging is what leaves points without a
      // triangle.
      if (format == native::Format::kStl) {
        modelopt::WeldPoints(m.batch, 0.0);
        io::RemoveUnreferencedPoints(m);
      }
      if (!optimizer.Optimize(&m.batch)) state.SkipWithError("Optimize failed");
    }
    io::WriteBack(*loaded.scene, converted.meshes);
    // Frees the batches once WriteBack has used them, so that they do not add to the heap peak
    // while the scene is saved.
    converted = {};
    const std::string error = io::SaveScene(*loaded.scene, out, id);
    if (!error.empty()) state.SkipWithError(error.c_str());
    const double s = Seconds(start);
    state.SetIterationTime(s);
    Record(name, s);
    g_peak[name] = static_cast<double>(modelopt_bench::PeakHeapBytes() - live);
  }
}

// The tool's whole job with its default options (-j 1): a binary STL soup and the same mesh as a
// binary PLY, each to a binary PLY. The soup is joined by position as it is read and written one
// point per position and normal after smoothing, so it should come out as the PLY does.
std::map<std::string, std::uint64_t> g_written;  // points written per benchmark name

void BM_Tool(benchmark::State& state, const MeshFiles* mesh, native::Format format) {
  const std::string out = (g_dir / ("tool-out-" + std::string(Extension(format)) + ".ply")).string();
  const std::string name = std::string("Tool/") + Extension(format) + "/" + mesh->name;
  modelopt::tool::ToolOptions options;
  modelopt::tool::FileJob job;
  job.input = InputOf(*mesh, format);
  job.output = out;
  std::string error;
  job.format = *io::FindOutputFormat(out, "", error);
  for (auto _ : state) {
    fs::remove(out);
    const Clock::time_point start = Clock::now();
    const modelopt::tool::FileReport report = modelopt::tool::ProcessFile(options, job);
    const double s = Seconds(start);
    if (report.status != modelopt::tool::kOk) state.SkipWithError(report.error.c_str());
    state.SetIterationTime(s);
    Record(name, s);
    g_written[name] = report.pointsWritten;
  }
}

// OBJ parsing alone: tinyobjloader into its attribute arrays, the native reader into batches
// (parse, join and fill), on one thread and on all.
void BM_ObjTinyobj(benchmark::State& state, const MeshFiles* mesh) {
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    // Declared inside the loop so that each iteration parses into empty containers and pays for
    // their allocation, as the native reader does for its result.
    tinyobj::attrib_t attrib;
    std::vector<tinyobj::shape_t> shapes;
    std::vector<tinyobj::material_t> materials;
    std::string warn, err;
    // The last argument turns triangulation off; the files hold triangles already.
    if (!tinyobj::LoadObj(&attrib, &shapes, &materials, &warn, &err, mesh->obj.c_str(), nullptr, false))
      state.SkipWithError(err.c_str());
    const double s = Seconds(start);
    state.SetIterationTime(s);
    Record("ObjParse/tinyobj/" + mesh->name, s);
  }
}

void BM_ObjNative(benchmark::State& state, const MeshFiles* mesh, unsigned threads) {
  // A thread count of 0 is labelled "all". Register builds the same label for the benchmark name,
  // and PrintTable looks the time up under it.
  const std::string name = std::string("ObjParse/native-") + (threads == 1 ? "1" : "all") + "/" + mesh->name;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    native::ReadOptions options;
    options.threads = threads;
    const native::ReadResult read = native::ReadFile(mesh->obj, native::Format::kObj, options);
    if (read.status != native::ReadStatus::kOk) state.SkipWithError(read.error.c_str());
    const double s = Seconds(start);
    state.SetIterationTime(s);
    Record(name, s);
  }
}

void Register() {
  const int repeats = g_small ? 2 : 5;
  for (const MeshFiles& m : g_meshes) {
    benchmark::RegisterBenchmark(("Optimize/" + m.name).c_str(), BM_Optimize, &m)
        ->UseManualTime()
        ->Iterations(repeats)
        ->Unit(benchmark::kMillisecond);
    for (const native::Format f : {native::Format::kPly, native::Format::kStl, native::Format::kObj}) {
      const std::string ext = Extension(f);
      benchmark::RegisterBenchmark(("Native/" + ext + "/" + m.name).c_str(), BM_Native, &m, f)
          ->UseManualTime()
          ->Iterations(repeats)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("Assimp/" + ext + "/" + m.name).c_str(), BM_Assimp, &m, f)
          ->UseManualTime()
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
    for (const native::Format f : {native::Format::kPly, native::Format::kStl}) {
      benchmark::RegisterBenchmark(("Tool/" + std::string(Extension(f)) + "/" + m.name).c_str(), BM_Tool, &m, f)
          ->UseManualTime()
          ->Iterations(repeats)
          ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark(("ObjParse/tinyobj/" + m.name).c_str(), BM_ObjTinyobj, &m)
        ->UseManualTime()
        ->Iterations(repeats)
        ->Unit(benchmark::kMillisecond);
    for (const unsigned threads : {1u, 0u}) {
      benchmark::RegisterBenchmark(
          ("ObjParse/native-" + std::string(threads == 1 ? "1" : "all") + "/" + m.name).c_str(), BM_ObjNative, &m,
          threads)
          ->UseManualTime()
          ->Iterations(repeats)
          ->Unit(benchmark::kMillisecond);
    }
  }
}

std::string Fixed(double v, int digits) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", digits, v);
  return text;
}

// The table of bench/README.md: each format end to end, as a ratio to Optimize alone.
void PrintTable() {
  struct Row {
    const char* ext;
    const char* what;
    double target;
  };
  const Row rows[] = {{"ply", "binary PLY -> binary PLY", 4.0},
                      {"stl", "binary STL soup, weld on reading -> binary STL", 8.0},
                      {"obj", "OBJ -> OBJ", 8.0}};
  std::printf(
      "\n| mesh | triangles | in -> out | Optimize ms | native ms | native ÷ Optimize | target | Assimp ms | "
      "Assimp ÷ Optimize | native peak heap × batch | Assimp peak heap × batch |\n");
  std::printf("|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const MeshFiles& m : g_meshes) {
    const double optimize = g_ms["Optimize/" + m.name];
    const double batch = 64.0 * static_cast<double>(m.points) + 12.0 * static_cast<double>(m.triangles);
    for (const Row& row : rows) {
      const std::string key = std::string(row.ext) + "/" + m.name;
      const double mine = g_ms["Native/" + key], theirs = g_ms["Assimp/" + key];
      const double ratio = mine / optimize;
      std::printf("| %s | %llu | %s | %s | %s | %s | %s %s | %s | %s | %s | %s |\n", m.name.c_str(),
                  static_cast<unsigned long long>(m.triangles), row.what, Fixed(optimize, 1).c_str(),
                  Fixed(mine, 1).c_str(), Fixed(ratio, 2).c_str(), ratio <= row.target ? "met" : "missed",
                  ("(<= " + Fixed(row.target, 0) + ")").c_str(), Fixed(theirs, 0).c_str(),
                  Fixed(theirs / optimize, 1).c_str(), Fixed(g_peak["Native/" + key] / batch, 2).c_str(),
                  Fixed(g_peak["Assimp/" + key] / batch, 2).c_str());
    }
  }
  std::printf(
      "\n| mesh | triangles | tool, PLY -> PLY ms | tool, STL soup -> PLY ms | STL ÷ PLY time | target | points "
      "written from PLY | from STL | STL ÷ PLY points | target |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const MeshFiles& m : g_meshes) {
    const double ply = g_ms["Tool/ply/" + m.name], stl = g_ms["Tool/stl/" + m.name];
    const double plyPoints = static_cast<double>(g_written["Tool/ply/" + m.name]);
    const double stlPoints = static_cast<double>(g_written["Tool/stl/" + m.name]);
    std::printf("| %s | %llu | %s | %s | %s | %s | %.0f | %.0f | %s | %s |\n", m.name.c_str(),
                static_cast<unsigned long long>(m.triangles), Fixed(ply, 1).c_str(), Fixed(stl, 1).c_str(),
                Fixed(stl / ply, 2).c_str(), stl <= 1.25 * ply ? "met (<= 1.25)" : "missed (<= 1.25)", plyPoints,
                stlPoints, Fixed(stlPoints / plyPoints, 3).c_str(),
                stlPoints <= 1.1 * plyPoints ? "met (<= 1.1)" : "missed (<= 1.1)");
  }
  std::printf("\n| mesh | OBJ parse: tinyobjloader ms | native, 1 thread ms | native, all threads ms |\n");
  std::printf("|---|---:|---:|---:|\n");
  for (const MeshFiles& m : g_meshes) {
    std::printf("| %s | %s | %s | %s |\n", m.name.c_str(), Fixed(g_ms["ObjParse/tinyobj/" + m.name], 1).c_str(),
                Fixed(g_ms["ObjParse/native-1/" + m.name], 1).c_str(),
                Fixed(g_ms["ObjParse/native-all/" + m.name], 1).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* env = std::getenv("MODELOPT_BENCH_SMALL"))
    g_small = std::strcmp(env, "") != 0 && std::strcmp(env, "0") != 0;
  if (modelopt_bench::TakeFlag(argc, argv, "--small")) g_small = true;
  g_keep = modelopt_bench::TakeFlag(argc, argv, "--keep-files");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  int status = 0;
  try {
    MakeFiles();
    Register();
    benchmark::RunSpecifiedBenchmarks();
    PrintTable();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_io: %s\n", e.what());
    status = 1;
  }
  benchmark::Shutdown();
  std::error_code ec;
  if (g_keep) {
    std::printf("\nfiles kept in %s\n", g_dir.c_str());
  } else if (!g_dir.empty()) {
    fs::remove_all(g_dir, ec);
  }
  return status;
}
