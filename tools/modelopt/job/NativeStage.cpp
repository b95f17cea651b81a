#include "tools/modelopt/job/NativeStage.h"

#include <assimp/scene.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <thread>

#include "tools/common/place/OutputSet.h"
#include "tools/modelopt/io/assimp/SceneNames.h"
#include "tools/modelopt/io/assimp/TextureRefs.h"
#include "tools/modelopt/job/OutputRules.h"
#include "tools/modelopt/job/SceneJob.h"
#include "tools/modelopt/job/SideFiles.h"
#include "tools/modelopt/job/WrittenCounts.h"

namespace modelopt::tool {
namespace {

namespace native = io::native;
using Qarn3DViewAPI::DataBatch;
using Qarn3DViewAPI::DataFace;
using Qarn3DViewAPI::DataPoint;

// What Assimp needs of an OBJ to make its materials: the mtllib and usemtl lines in file order, and
// one triangle (a file without one is refused).
std::string MaterialLines(const io::InputBytes& bytes) {
  std::string kept;
  const char* at = bytes.Data();
  const char* const end = at + bytes.Size();
  while (at < end) {
    const char* eol = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
    if (eol == nullptr) eol = end;
    const char* word = at;
    while (word < eol && (*word == ' ' || *word == '\t')) ++word;
    const std::size_t length = static_cast<std::size_t>(eol - word);
    if (length > 7 && (std::memcmp(word, "mtllib", 6) == 0 || std::memcmp(word, "usemtl", 6) == 0) &&
        (word[6] == ' ' || word[6] == '\t')) {
      kept.append(word, length);
      kept += '\n';
    }
    at = eol + (eol < end);
  }
  kept += "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
  return kept;
}

// The material library of an OBJ output as Assimp's writer makes it from `materials` (their texture
// references already rewritten for the output), into `outputs`. `library` is set to its target.
Error StageMaterialLibrary(const aiScene& materials, const FileJob& job, place::OutputSet& outputs,
                           std::string& library) {
  place::OutputSet exported;
  if (Error error = io::StageScene(materials, job.output, job.format.exporterId, exported); !error.empty())
    return error;
  std::string text;
  for (const std::string& target : exported.Targets()) {
    if (target == job.output) continue;
    std::ifstream in(exported.Find(target)->Temp(), std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) return "cannot read back the material library for " + target;
    library = target;
  }
  exported.Discard();
  if (library.empty()) return "Assimp wrote no material library";
  place::OutputSet::File* file = nullptr;
  if (Error error = outputs.Open(library, file); !error.empty()) return error;
  file->Write(text.data(), text.size());
  return {};
}

// Whether a triangle of `scene` names three points its mesh has.
bool HasWholeTriangle(const native::Scene& scene) {
  for (const native::Mesh& mesh : scene.meshes) {
    const std::uint32_t n = mesh.batch.GetPointCount();
    for (const auto& chunk : mesh.batch.m_faces.chunks) {
      for (const DataFace& face : chunk)
        if (face.i0 < n && face.i1 < n && face.i2 < n) return true;
    }
  }
  return false;
}

// Writes `scene` to the job's output through `outputs`, and reports what was written and left out.
Error StageWritten(const native::Scene& scene, const FileJob& job, const NativeOutput& output,
                   place::OutputSet& outputs, FileReport& report) {
  if (!HasWholeTriangle(scene)) return "no triangles left to write";
  place::OutputSet::File* file = nullptr;
  if (Error error = outputs.Open(job.output, file); !error.empty()) return error;
  std::uint64_t skipped = 0;
  const std::string error = native::Write(
      scene, output.format, output.options,
      [file](const char* data, std::size_t size) { return file->Write(data, size); }, &skipped);
  if (!error.empty()) {
    // a refused write has its cause recorded on the file
    const Error closed = file->Close();
    return closed.empty() ? Error(error) : closed;
  }
  WarnOfMissingPointTriangles(skipped, report);
  for (const native::Mesh& mesh : scene.meshes)
    CountWrittenBatch(job.format, mesh.batch, output.options.threads, report);
  return {};
}

}  // namespace

// The threads one file's reading and writing may use: the machine's, shared by the jobs that run
// at once.
unsigned ThreadsPerJob(const ToolOptions& options) {
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  // With 16 hardware threads and 3 jobs each job gets 5; with 4 threads and 8 jobs the quotient is
  // 0 and is raised to 1. A job count of 0 divides as 1.
  return std::max(1u, hardware / std::max(1u, options.jobs));
}

std::optional<NativeOutput> NativeOutputOf(const io::OutputFormat& format, const ToolOptions& options) {
  NativeOutput out;
  out.options.threads = ThreadsPerJob(options);
  if (!format.nativeFormat) return std::nullopt;
  out.format = *format.nativeFormat;
  out.options.ascii = format.text;
  return out;
}

std::optional<NativeRead> ReadNative(const ToolOptions& options, const FileJob& job, const io::InputBytes& bytes,
                                     FileReport& report) {
  const std::optional<native::Format> input = native::FormatOfPath(job.ReadName());
  const std::optional<NativeOutput> output = NativeOutputOf(job.format, options);
  if (!input || (!output && !job.output.empty()) || (job.output.empty() && options.preview.empty()))
    return std::nullopt;

  native::ReadOptions read;
  read.pointChunk = options.pointChunk;
  read.faceChunk = options.faceChunk;
  read.threads = ThreadsPerJob(options);
  // an STL soup is joined by position as it is read: its corners carry nothing but their position
  // (the facet normal is the facet's), so the corners at one position are one vertex, and smoothing
  // and the join after it make one point of each position and normal. With --crease off every
  // point is smoothed alone over the triangles that name it, so they stay the file's corners, joined
  // by position and facet normal, unless a --weld follows: it merges them by position anyway (their
  // normals are computed, and no crease comes from them), and merging the equal positions first
  // leaves it the same welds on a sixth of the points. A preview draws the corners as read.
  read.weld = *input == native::Format::kStl && options.preview.empty() &&
              (options.crease.mode != CreaseSetting::Mode::kOff || options.weld);
  read.countBeforeWeld = false;
  native::ReadResult loaded;
  {
    StageTimes::Scope timed(report.ms, Stage::kLoad);
    loaded = native::ReadMemory(bytes.Data(), bytes.Size(), *input, read);
  }
  if (loaded.status != native::ReadStatus::kOk) return std::nullopt;
  NativeRead out;
  if (!loaded.scene.materialLibraries.empty()) {
    StageTimes::Scope timed(report.ms, Stage::kLoad);
    const std::string lines = MaterialLines(bytes);
    io::LoadResult materials = io::LoadSceneFromBytes(job.ReadName(), lines.data(), lines.size(), options.textureDirs);
    if (!materials.scene) return std::nullopt;
    out.materials = std::move(materials.scene);
  }

  for (std::size_t k = 0; k < loaded.scene.meshes.size(); ++k) {
    native::Mesh& mesh = loaded.scene.meshes[k];
    io::MeshBatch m;
    m.mesh = static_cast<unsigned>(k);
    m.name = mesh.name;
    m.hadNormals = mesh.hadNormals;
    m.facetNormals = read.weld;
    // an STL soup welded as read; a PLY whose rows hold x, y and z alone, joined by their values
    m.distinctPositions = read.weld || (*input == native::Format::kPly && !mesh.hadNormals && !mesh.hasUV);
    m.hasUV = mesh.hasUV;
    out.asRead.emplace_back();
    if (NamesMissingPoint(mesh.batch, read.threads)) out.asRead.back() = mesh.batch;
    m.batch = std::move(mesh.batch);
    m.source.resize(m.batch.GetPointCount());
    std::iota(m.source.begin(), m.source.end(), 0u);
    out.meshes.push_back(std::move(m));
  }
  out.scene = std::move(loaded.scene);
  return out;
}

Error StageNativeMeshes(const ToolOptions& options, NativeRead& read, ProcessedScene& processed, const FileJob& job,
                        place::OutputSet& outputs, FileReport& report) {
  const std::optional<NativeOutput> output = NativeOutputOf(job.format, options);
  if (!output) return "no native writer for the " + job.format.id + " format";
  native::Scene written;
  for (std::size_t k = 0; k < processed.meshes.size(); ++k) {
    io::MeshBatch& mesh = processed.meshes[k];
    native::Mesh out;
    out.name = mesh.name;
    out.material = read.scene.meshes[k].material;
    out.hadNormals = true;
    out.hasUV = mesh.hasUV;
    out.batch = mesh.writeOriginal && read.asRead[k] ? std::move(*read.asRead[k]) : std::move(mesh.batch);
    written.meshes.push_back(std::move(out));
  }
  for (io::MeshBatch& marker : processed.markers) {
    native::Mesh out;
    out.name = marker.name;
    out.material = marker.mesh < read.scene.meshes.size() ? read.scene.meshes[marker.mesh].material : "";
    out.hadNormals = true;
    out.batch = std::move(marker.batch);
    written.meshes.push_back(std::move(out));
  }
  processed = {};
  // an OBJ names the material library that Assimp's writer makes of the libraries it read
  if (job.format.materialLibrary && read.materials) {
    io::SanitiseNames(*read.materials);
    const io::TextureReport textures =
        io::RewriteTextureRefs(*read.materials, job.input, job.output, false, options.textureDirs);
    report.warnings.insert(report.warnings.end(), textures.warnings.begin(), textures.warnings.end());
    place::OutputSet staged;
    std::string mtl;
    if (Error error = StageMaterialLibrary(*read.materials, job, staged, mtl); !error.empty()) return error;
    written.materialLibraries.push_back(std::filesystem::path(mtl).filename().string());
    if (Error error = StageWritten(written, job, *output, staged, report); !error.empty()) return error;
    if (Error error = SettleSideFiles(options, job, staged, report.sideFiles); !error.empty()) return error;
    outputs.Adopt(staged);
    return {};
  }
  // otherwise one beside it, as Assimp's writer makes one: the materials by name; an input that
  // names none gets no library (a grey default would only draw it darker)
  std::vector<std::string> names;
  for (const native::Mesh& mesh : written.meshes) {
    if (!mesh.material.empty() && std::find(names.begin(), names.end(), mesh.material) == names.end())
      names.push_back(mesh.material);
  }
  std::string library;
  if (job.format.materialLibrary && !names.empty()) {
    const std::filesystem::path mtl = std::filesystem::path(job.output).replace_extension(".mtl");
    written.materialLibraries.push_back(mtl.filename().string());
    for (const std::string& name : names) library += "newmtl " + name + "\nKd 0.6 0.6 0.6\n";
    library += "\n";
    place::OutputSet::File* file = nullptr;
    place::OutputSet staged;
    if (Error error = StageWritten(written, job, *output, staged, report); !error.empty()) return error;
    if (Error error = staged.Open(mtl.string(), file); !error.empty()) return error;
    file->Write(library.data(), library.size());
    if (Error error = SettleSideFiles(options, job, staged, report.sideFiles); !error.empty()) return error;
    outputs.Adopt(staged);
    return {};
  }
  return StageWritten(written, job, *output, outputs, report);
}

// Three results: no value when the scene is declined, before `outputs` is touched; an empty Error
// when it is staged; a filled one when staging failed. Save returns at once on the last two.
std::optional<Error> StageNative(const aiScene& scene, const FileJob& job, const NativeOutput& output,
                                 place::OutputSet& outputs) {
  for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
    const aiMesh& mesh = *scene.mMeshes[m];
    // Starts at 1 because the first set of texture coordinates is carried over below. Further sets
    // and vertex colours are not, so a PLY with them is declined; an STL is taken regardless.
    for (unsigned t = 1; t < AI_MAX_NUMBER_OF_TEXTURECOORDS; ++t) {
      if (mesh.mTextureCoords[t] != nullptr && output.format != native::Format::kStl) return std::nullopt;
    }
    for (const auto* colors : mesh.mColors) {
      if (colors != nullptr && output.format != native::Format::kStl) return std::nullopt;
    }
  }
  // OBJ from Assimp's scene keeps Assimp's writer, which writes the materials it holds
  if (output.format == native::Format::kObj) return std::nullopt;
  native::Scene out;
  for (unsigned m = 0; m < scene.mNumMeshes; ++m) {
    const aiMesh& mesh = *scene.mMeshes[m];
    native::Mesh n;
    n.name = mesh.mName.C_Str();
    n.hadNormals = mesh.mNormals != nullptr;
    n.hasUV = mesh.mTextureCoords[0] != nullptr;
    for (unsigned v = 0; v < mesh.mNumVertices; ++v) {
      DataPoint p;
      p.position = {mesh.mVertices[v].x, mesh.mVertices[v].y, mesh.mVertices[v].z};
      if (n.hadNormals) p.normal = {mesh.mNormals[v].x, mesh.mNormals[v].y, mesh.mNormals[v].z};
      if (n.hasUV) p.aux[0] = mesh.mTextureCoords[0][v].x, p.aux[1] = mesh.mTextureCoords[0][v].y;
      if (!n.batch.AddPoint(p)) return Error("out of memory");
    }
    for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
      const aiFace& face = mesh.mFaces[f];
      // A batch holds triangles only, so points, lines and larger polygons are passed over.
      if (face.mNumIndices != 3) continue;
      if (!n.batch.AddFace({face.mIndices[0], face.mIndices[1], face.mIndices[2]})) return Error("out of memory");
    }
    out.meshes.push_back(std::move(n));
  }
  // WriteBack counted the written points and triangles and named what it left out
  FileReport unused;
  // Save has also given the warning about vertex normals, which the job's own report would
  // otherwise carry twice.
  return StageWritten(out, job, output, outputs, unused);
}

}  // namespace modelopt::tool
