#include "tools/modelopt/job/PointJoins.h"

#include <assimp/scene.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "mathlib/Pi.h"
#include "optimizer/MeshOps.h"
#include "tools/modelopt/io/native/Join.h"
#include "tools/modelopt/io/native/Layout.h"
#include "tools/modelopt/io/native/Threads.h"

namespace modelopt::tool {
namespace {

using Qarn3DViewAPI::AcGeVector3d;
using Qarn3DViewAPI::DataBatch;
using Qarn3DViewAPI::DataFace;
using Qarn3DViewAPI::DataPoint;
namespace native = io::native::detail;

const DataPoint& PointOf(const DataBatch& batch, std::uint32_t k) {
  return native::ElementAt(batch.m_points, batch.m_pointChunkSize, k);
}

bool SameUV(const DataPoint& a, const DataPoint& b) { return a.aux[0] == b.aux[0] && a.aux[1] == b.aux[1]; }

bool SameVector(const AcGeVector3d& a, const AcGeVector3d& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

bool Agree(const AcGeVector3d& a, const AcGeVector3d& b, double cosine) {
  const double dot = a.x * b.x + a.y * b.y + a.z * b.z;
  const double la = std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z), lb = std::sqrt(b.x * b.x + b.y * b.y + b.z * b.z);
  return SameVector(a, b) || dot >= la * lb * cosine;
}

// Redirects every corner of `batch` below the point count through `to`, the chunks on up to
// `threads` threads.
void Redirect(DataBatch& batch, const std::vector<std::uint32_t>& to, unsigned threads) {
  const auto n = static_cast<std::uint32_t>(to.size());
  auto& chunks = batch.m_faces.chunks;
  const std::size_t wanted = std::min<std::size_t>(batch.GetFaceCount() / 65536 + 1, chunks.size());
  const unsigned parts = static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(threads, wanted)));
  native::ParallelFor(chunks.size(), parts, [&](std::size_t begin, std::size_t end, unsigned) {
    for (std::size_t c = begin; c < end; ++c) {
      for (DataFace& face : chunks[c]) {
        if (face.i0 < n) face.i0 = to[face.i0];
        if (face.i1 < n) face.i1 = to[face.i1];
        if (face.i2 < n) face.i2 = to[face.i2];
      }
    }
  });
}

bool SameColour(const aiColor4D& p, const aiColor4D& q) { return p.r == q.r && p.g == q.g && p.b == q.b && p.a == q.a; }

}  // namespace

SameExtras SameExtrasOf(const aiScene& scene) {
  return [&scene](unsigned m, std::uint32_t a, std::uint32_t b) {
    if (a == b) return true;
    if (m >= scene.mNumMeshes) return false;
    const aiMesh& mesh = *scene.mMeshes[m];
    if (mesh.mNumBones > 0 || mesh.mNumAnimMeshes > 0) return false;
    if (a >= mesh.mNumVertices || b >= mesh.mNumVertices) return false;
    for (unsigned t = 1; t < AI_MAX_NUMBER_OF_TEXTURECOORDS; ++t) {
      if (mesh.mTextureCoords[t] && !(mesh.mTextureCoords[t][a] == mesh.mTextureCoords[t][b])) return false;
    }
    for (unsigned c = 0; c < AI_MAX_NUMBER_OF_COLOR_SETS; ++c) {
      if (mesh.mColors[c] && !SameColour(mesh.mColors[c][a], mesh.mColors[c][b])) return false;
    }
    return true;
  };
}

Error WeldKeepingAttributes(io::MeshBatch& mesh, double distance, bool normalsMatter, double tolerance,
                            const SameExtras& sameExtras, WeldCounts& counts, const modelopt::Executor& threads,
                            std::uint32_t* threadsUsed) {
  counts = {};
  try {
    DataBatch& batch = mesh.batch;
    const std::uint32_t n = batch.GetPointCount();
    // the library's weld picks the pairs: on the points (lent, not copied: the weld reads them
    // only) with one triangle per point, each triangle names afterwards the point its own welds to
    DataBatch pairs;
    pairs.m_pointChunkSize = batch.m_pointChunkSize;
    pairs.m_faceChunkSize = batch.m_pointChunkSize;
    const unsigned parts = std::max<std::uint32_t>(1, threads.threads);
    native::Allocate(pairs.m_faces, pairs.m_faceChunkSize, n, parts);
    native::ParallelElements(n, parts, [&](std::size_t begin, std::size_t end, unsigned) {
      native::ForRange(pairs.m_faces, pairs.m_faceChunkSize, begin, end, [](DataFace& face, std::size_t k) {
        const auto point = static_cast<std::uint32_t>(k);
        face = {point, point, point};
      });
    });
    std::vector<std::uint32_t> to(n);
    {
      struct Lent {
        DataBatch& owner;
        DataBatch& borrower;
        ~Lent() { owner.m_points = std::move(borrower.m_points); }
      } lent{batch, pairs};
      pairs.m_points = std::move(batch.m_points);
      modelopt::WeldPoints(pairs, distance, nullptr, threads, threadsUsed);
    }
    native::ParallelElements(n, parts, [&](std::size_t begin, std::size_t end, unsigned) {
      native::ForRange(pairs.m_faces, pairs.m_faceChunkSize, begin, end,
                       [&to](const DataFace& face, std::size_t k) { to[k] = face.i0; });
    });
    pairs = {};

    const double cosine = std::cos(tolerance * vexo::kPiDouble / 180.0);
    for (std::uint32_t p = 0; p < n; ++p) {
      const std::uint32_t t = to[p];
      if (t == p) continue;
      const DataPoint& a = PointOf(batch, p);
      const DataPoint& b = PointOf(batch, t);
      const bool same = (!mesh.hasUV || SameUV(a, b)) && (!normalsMatter || Agree(a.normal, b.normal, cosine)) &&
                        (!sameExtras || sameExtras(mesh.mesh, mesh.source[p], mesh.source[t]));
      if (same) {
        ++counts.merged;
        continue;
      }
      ++counts.keptApart;
      to[p] = p;
      native::ElementAt(batch.m_points, batch.m_pointChunkSize, p).position = b.position;
    }
    // (no point merged: every corner names the point it named)
    if (counts.merged > 0) Redirect(batch, to, parts);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  }
  const io::RemoveResult removed = io::RemoveUnreferencedPoints(mesh, std::max<std::uint32_t>(1, threads.threads));
  if (!removed.error.empty()) return removed.error;
  counts.removed = removed.removed;
  return {};
}

JoinCount JoinEqualPoints(io::MeshBatch& mesh, const SameExtras& sameExtras, unsigned threads,
                          const std::vector<std::uint32_t>* copiedFrom) {
  JoinCount result;
  try {
    DataBatch& batch = mesh.batch;
    const std::uint32_t n = batch.GetPointCount();
    auto equal = [&](std::uint32_t a, std::uint32_t b) {
      const DataPoint& p = PointOf(batch, a);
      const DataPoint& q = PointOf(batch, b);
      return SameVector(p.position, q.position) && SameVector(p.normal, q.normal) && SameUV(p, q) &&
             (!sameExtras || sameExtras(mesh.mesh, mesh.source[a], mesh.source[b]));
    };
    // each point's first of its kind
    std::vector<std::uint32_t> to;
    std::uint32_t joinedPoints = 0;
    if (copiedFrom != nullptr) {
      // a point and its copies, in index order: each joins the first of them equal to it
      const std::vector<std::uint32_t>& from = *copiedFrom;
      const auto firstCopy = static_cast<std::uint32_t>(n - from.size());
      std::vector<std::uint32_t> order(from.size());
      for (std::uint32_t c = 0; c < order.size(); ++c) order[c] = c;
      // (the copies of a pass come in the order of the points they copy: then nothing moves)
      if (!std::is_sorted(from.begin(), from.end()))
        std::stable_sort(order.begin(), order.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return from[a] < from[b]; });
      // the point each copy joins, itself when none: a point's copies are looked at together, and
      // apart from every other point's, so that slices of the copies go to threads of their own
      // (a slice takes the points whose first copy lies in it)
      std::vector<std::uint32_t> into(from.size());
      const std::size_t m = order.size();
      const unsigned parts = static_cast<unsigned>(std::min<std::size_t>(std::max(1u, threads), m / 8192 + 1));
      std::vector<std::uint32_t> joinedIn(parts, 0);
      native::ParallelFor(m, parts, [&](std::size_t sliceBegin, std::size_t sliceEnd, unsigned part) {
        std::size_t begin = sliceBegin;
        while (begin > 0 && begin < m && from[order[begin]] == from[order[begin - 1]]) ++begin;
        std::uint32_t joinedHere = 0;
        while (begin < sliceEnd) {
          std::size_t end = begin;
          const std::uint32_t original = from[order[begin]];
          while (end < m && from[order[end]] == original) ++end;
          for (std::size_t c = begin; c < end; ++c) {
            const std::uint32_t copy = firstCopy + order[c];
            std::uint32_t target = equal(original, copy) ? original : copy;
            for (std::size_t e = begin; e < c && target == copy; ++e) {
              const std::uint32_t earlier = firstCopy + order[e];
              if (into[order[e]] == earlier && equal(earlier, copy)) target = earlier;
            }
            into[order[c]] = target;
            joinedHere += target != copy;
          }
          begin = end;
        }
        joinedIn[part] = joinedHere;
      });
      for (const std::uint32_t j : joinedIn) joinedPoints += j;
      if (joinedPoints == 0) return result;
      to.resize(n);
      for (std::uint32_t k = 0; k < firstCopy; ++k) to[k] = k;
      for (std::size_t c = 0; c < into.size(); ++c) to[firstCopy + c] = into[c];
    } else {
      to.resize(n);
      auto hash = [&](std::uint32_t k) {
        const DataPoint& p = PointOf(batch, k);
        std::uint32_t h = 0x2545F491u;
        for (const double v :
             {p.position.x, p.position.y, p.position.z, p.normal.x, p.normal.y, p.normal.z, p.aux[0], p.aux[1]}) {
          // the bits of a double, -0 as +0 (they compare equal)
          std::uint64_t bits = 0;
          if (v != 0.0) std::memcpy(&bits, &v, sizeof bits);
          h = native::Mix(native::Mix(h, static_cast<std::uint32_t>(bits)), static_cast<std::uint32_t>(bits >> 32));
        }
        return native::Finish(h);
      };
      auto alone = [&](std::uint32_t k) {
        const DataPoint& p = PointOf(batch, k);
        for (const double v :
             {p.position.x, p.position.y, p.position.z, p.normal.x, p.normal.y, p.normal.z, p.aux[0], p.aux[1]}) {
          if (std::isnan(v)) return true;
        }
        return false;
      };
      const native::Joined joined = native::Join(n, hash, alone, equal, threads, true);
      for (std::uint32_t k = 0; k < n; ++k) to[k] = joined.first[joined.pointOf[k]];
      joinedPoints = static_cast<std::uint32_t>(n - joined.first.size());
    }
    if (joinedPoints == 0) return result;
    // the firsts keep their order
    std::vector<std::uint32_t> renumbered(n);
    DataBatch compact;
    compact.m_pointChunkSize = batch.m_pointChunkSize;
    compact.m_faceChunkSize = batch.m_faceChunkSize;
    std::vector<std::uint32_t> source;
    source.reserve(n - joinedPoints);
    native::Appender<DataPoint> points(compact.m_points, compact.m_pointChunkSize);
    std::uint32_t kept = 0;
    for (std::uint32_t k = 0; k < n; ++k) {
      if (to[k] != k) continue;
      renumbered[k] = kept++;
      points.Add(PointOf(batch, k));
      source.push_back(mesh.source[k]);
    }
    for (std::uint32_t k = 0; k < n; ++k) to[k] = renumbered[to[k]];
    Redirect(batch, to, threads);
    compact.m_faces = std::move(batch.m_faces);
    result.joined = n - kept;
    mesh.batch = std::move(compact);
    mesh.source = std::move(source);
  } catch (const std::bad_alloc&) {
    result.error = "out of memory";
  }
  return result;
}

}  // namespace modelopt::tool
