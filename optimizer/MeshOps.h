// The optimizer's mesh operations as free functions. CModelOptimizer's members call these; hosts and
// tools may call them directly. None of them keeps a reference to the batch after it returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "hostapi/DataBatch.h"
#include "mathlib/VexoMathLib.h"
#include "modeloptimizer_export.h"
#include "optimizer/NormalGroups.h"

namespace modelopt {

using Qarn3DViewAPI::AcGeVector3d;
using Qarn3DViewAPI::DataBatch;
using Qarn3DViewAPI::DataFace;
using Qarn3DViewAPI::DataPoint;

// A parallel-for that a host lends to the passes that take one (the Executor overloads below), so
// that a host with its own thread pool keeps control of its threads. run(ctx, tasks, task, arg) must
// call task(arg, i) exactly once for every i in [0, tasks), on any threads and in any order, and
// return only when every call has returned; the tasks never throw. `threads` is how many tasks can
// run at once: the passes use at most that many threads, and at most one per 8,192 points and
// triangles; with 1 or less (or a null `run`, or a small batch) they run on the calling thread
// and never call `run`. Results never depend on the
// executor: every pass gives the same bits, report included, for every thread count and any order
// of the tasks, as its single-threaded form. The library starts no thread of its own unless given
// ThreadExecutor; everything without an Executor parameter, and CModelOptimizer, is single-threaded.
struct Executor {
  using Task = void (*)(void* arg, std::size_t index);
  void (*run)(void* ctx, std::size_t tasks, Task task, void* arg) = nullptr;
  void* ctx = nullptr;
  std::uint32_t threads = 1;
};

// An executor for hosts without a pool: a run uses up to `threads` threads, the calling thread
// and threads - 1 of one pool for the process, started at the first run that needs them (never
// before) and parked between runs until the process ends. 0 means
// std::thread::hardware_concurrency() (1 when unknown; at most 256). When a thread cannot be
// started (no memory, system limits), the others take its share, and a run that finds the pool
// busy with another host thread's run does its tasks on the calling thread: a run never fails for
// want of threads, and results are the same either way. The pool's threads block every signal, so
// the host's signal handlers run on its own threads.
MODELOPTIMIZER_EXPORT Executor ThreadExecutor(std::uint32_t threads);

// Normal of the triangle p1, p2, p3 (counter-clockwise seen from the side it points to), from the
// edges p2 - p1 and p3 - p1, each component a 64-bit difference rounded to 32-bit. The zero vector
// when any of the three edges rounds to zero in all components (a degenerate triangle). With
// `unit` the result is scaled to length 1 (collinear points then give the zero vector too);
// without, its length is twice the triangle's area.
MODELOPTIMIZER_EXPORT Vexo_VertexXYZType FaceNormal(const AcGeVector3d& p1, const AcGeVector3d& p2,
                                                    const AcGeVector3d& p3, bool unit);

// True when the angle between the directions of a and b (both rounded to 32-bit), in degrees, is
// not greater than `equalAngle` (degrees, used as given: a negative angle makes every pair
// unequal). A NaN angle or threshold compares as equal.
MODELOPTIMIZER_EXPORT bool NormalsEqual(const AcGeVector3d& a, const AcGeVector3d& b, double equalAngle);

// What a smoothing pass found, for reports.
struct SmoothReport {
  std::uint32_t skippedTriangles = 0;  // triangles with a zero-length edge or no direction
  // vertices left with the zero vector as their normal: those that keep no normal (no triangle
  // that is not skipped names them) and those whose kept normals cancel
  std::uint32_t verticesWithoutNormal = 0;
};

// Rewrites the normal of every point of `batch` to the unit vector of the sum of the distinct unit
// face normals around it: triangles are visited in index order, and a corner's normal is kept for
// its vertex unless a normal kept before is within `equalAngle` degrees of it (NormalsEqual).
// Degenerate triangles are skipped; a vertex that keeps no normal, or whose normals cancel, gets
// (0, 0, 0). `groups` is reset to one group per point and holds the kept normals afterwards; the
// storage it held before is reused (passing the same map pass after pass saves allocations).
// Returns false when a triangle that is not skipped names a point at or beyond the point count.
// When it returns false, or an error passes through it (std::out_of_range on an irregular batch,
// allocation failure), every point of the batch keeps the normal it had. `report` may be null.
MODELOPTIMIZER_EXPORT bool SmoothNormals(DataBatch& batch, double equalAngle, NormalGroupMap& groups,
                                         SmoothReport* report = nullptr);

// SmoothNormals with the work split over `executor`'s threads: the same result and report to the
// bit, the same errors, and on false or an error (from any thread) every point keeps its normal.
// Extra memory for threads: a few kilobytes of stack per task and a table of 1/32 byte a point per
// thread. `threadsUsed` (may be null) receives the number of threads it asked the executor for
// (1: it ran on the calling thread).
MODELOPTIMIZER_EXPORT bool SmoothNormals(DataBatch& batch, double equalAngle, NormalGroupMap& groups,
                                         SmoothReport* report, const Executor& executor,
                                         std::uint32_t* threadsUsed = nullptr);

// How SmoothNormalsCreased decides which triangle corners at a position are smoothed together.
enum class CreaseSource : std::uint8_t {
  // the batch's own normals when it brings smooth ones, otherwise the crease angle
  kAuto,
  // the crease angle everywhere, whatever normals the batch brings
  kAngle,
};

// What SmoothNormalsCreased went by.
enum class FanSource : std::uint8_t {
  kNone,         // nothing was smoothed (the call returned false or raised)
  kOff,          // crease angle 180 or more: all corners at a position smoothed together
  kAngle,        // triangles across an edge together unless their normals exceed the crease angle
  kFileNormals,  // corners together where the batch's own normals agree
};

// How SmoothNormalsCreased weighs the triangles of a fan in its normal.
enum class FaceWeights : std::uint8_t {
  // SmoothNormals' rule: the unit sum of the fan's distinct corner normals (within `equalAngle`
  // counts as one), each counted once however many triangles share it and whatever their size
  kEqualNormals,
  // each corner normal times the triangle's angle at the corner (radians): a flat face counts the
  // same however it is cut into triangles, and no threshold decides
  kCornerAngle,
  // each corner normal times sin(angle) / (|e1| |e2|), e1 and e2 the corner's two edges: the
  // normal is exact at a point whose neighbours lie on a sphere; long thin triangles count little.
  // The weight is kept within the normal floats (about 1e-38 to 3e38).
  kMax,
  // kCornerAngle, except where a fan meets a flat face, with fans found by the crease angle: a fan
  // with triangles of one plane (each with a corner at a point inside that plane, where every
  // triangle around lies in it, to 1e-5 radians, and their angles close 360 degrees) and all its
  // other triangles within 20 degrees of the plane takes the plane's normal. Where a curved face
  // runs into a flat one tangentially (a fillet), that is the true normal, which every mean of the
  // leaning curved triangles misses. Every other fan (none of a plane, all of one, two planes, a
  // triangle beyond 20 degrees) gets what kCornerAngle gives it, to the bit. Not the default: a
  // curved mesh whose tessellation leaves a point with all its triangles in one plane (a coarse
  // rounded cube) gets a flat spot there, told apart from a flat face only by its size.
  kCornerAngleFlat,
};

// The defaults are modelopt's (corner-angle weights, crease 40 degrees, equal-normal angle 1,
// apex 45), so that CreaseOptions{} smooths as the tool does.
struct CreaseOptions {
  // The equal-normal angle of kEqualNormals in degrees, as SmoothNormals' `equalAngle`: which of a
  // fan's face normals count as one direction. Not used by the other weights.
  double equalAngle = 1.0;
  // Two triangles that share an edge are smoothed across it unless their normals lie more than
  // this many degrees apart. 180 or more (or NaN) turns creases off; a negative angle keeps every
  // triangle apart.
  double creaseAngle = 40.0;
  CreaseSource source = CreaseSource::kAuto;
  // Incoming normals a and b agree when a . b >= |a| |b| cos(normalTolerance) (degrees, in
  // double): room for the rounding of text formats.
  double normalTolerance = 1.0;
  // Below 0 (the default) or NaN: points are at one position when their 32-bit positions are equal
  // (-0 equal to +0; a NaN coordinate is never equal). 0 or more: when WeldPoints at this distance
  // would weld them.
  double weldDistance = -1.0;
  // How a fan's triangles are weighed in its normal.
  FaceWeights weights = FaceWeights::kCornerAngle;
  // An apex: with weights other than kEqualNormals and fans found by the crease angle, a fan whose
  // corner normals lie on average more than this many degrees from their weighted mean (the
  // weighted sum is shorter than cos(apexAngle) times the sum of weights) is no fan: each of its
  // corners gets the weighted sum of its own triangle and the fan's triangles across its two
  // edges (those within the crease angle), and its point is copied as at a crease. Below 0 counts
  // as 0; 90 or more, or NaN, finds no apex.
  double apexAngle = 45.0;
};

struct CreaseReport {
  FanSource source = FanSource::kNone;
  std::uint32_t splitPoints = 0;          // copies appended: points whose corners fell in several fans
  std::vector<std::uint32_t> copiedFrom;  // for each copy, in the order appended, the point it copies
  std::uint32_t fans = 0;                 // fans over all positions, each apex corner counted as one
  std::uint32_t skippedTriangles = 0;     // triangles with a zero-length edge or no direction
  // points, copies included, whose normal is (0, 0, 0) after the call: those only skipped
  // triangles name at a position without a fan, those whose fan's normals cancel, and those no
  // triangle names that kept a zero normal (0 when the call returns false)
  std::uint32_t verticesWithoutNormal = 0;
  std::uint32_t apexCorners = 0;  // corners that took the normal of their own neighbourhood at an apex
};

// The working memory of SmoothNormalsCreased, kept between calls: a host that passes the same
// workspace (and report) batch after batch allocates nothing once it has grown to its largest
// batch, except for the weld's own table with a weld distance set and the batch's own growth by
// the copies. It then holds that memory (about 1.5x to 2x the largest batch) until Release or its
// end. Holds no reference to a batch between calls; one workspace serves one call at a time.
class MODELOPTIMIZER_EXPORT CreaseWorkspace {
 public:
  CreaseWorkspace();
  ~CreaseWorkspace();
  CreaseWorkspace(CreaseWorkspace&&) noexcept;
  CreaseWorkspace& operator=(CreaseWorkspace&&) noexcept;
  CreaseWorkspace(const CreaseWorkspace&) = delete;
  CreaseWorkspace& operator=(const CreaseWorkspace&) = delete;
  // Gives the memory back; the next call grows it again. A workspace moved from serves as a new one.
  void Release();

  struct State;  // defined with the operation

 private:
  friend bool SmoothNormalsCreased(DataBatch&, const CreaseOptions&, CreaseWorkspace&, CreaseReport*);
  friend bool SmoothNormalsCreased(DataBatch&, const CreaseOptions&, CreaseWorkspace&, CreaseReport*, const Executor&,
                                   std::uint32_t*);
  State* state_;
};

// Smoothing that keeps sharp edges and smooths over seams: the corners of the triangles around
// each position (points count as one position as CreaseOptions::weldDistance says; nothing is
// merged) split into fans, and every fan gets the normal that SmoothNormals would give a vertex
// with the fan's triangles: the unit sum of their distinct corner normals, offered in triangle
// order with `equalAngle`, bit for bit (kEqualNormals); with the other weights, the unit vector of
// the weighted sum, in double in triangle order, of the fan's corner normals (with
// kCornerAngleFlat, of their plane's normal times the sum of their weights where it says). Corner normals are taken
// from the positions of the first point (by index) at each position, as a weld would see them.
//
// Fans: with the crease angle 180 or more, all corners at a position are one fan. Otherwise, with
// kAuto and a batch whose normals are smooth (every corner of a kept triangle names a point with a
// finite, non-zero normal, and some triangle's corners carry normals that do not agree), corners
// at a position are one fan when their points' normals agree: at each position, points are taken
// in the order of their first corner, and each joins the first earlier point's fan whose normal
// it agrees with, or starts one. Otherwise (kAngle, or normals that are flat, zero, missing or not
// finite) two triangles across an edge are in one fan unless their corner normals at that
// position are more than `creaseAngle` apart (the equal-normal test at that angle). An edge is
// shared when both its ends are at the same positions; an edge of three or more triangles is
// sharp; windings are taken as they are, so a flipped triangle stays apart from its neighbours; a
// triangle with two corners at one position (kept only when a coordinate is not finite) shares no
// edge.
// Degenerate triangles (as SmoothNormals skips them) belong to no fan.
//
// Write-back: every corner gets its fan's normal. A point whose corners fall in more than one fan
// keeps its place for the fan of its first corner; each further fan gets a copy of the point
// (every field copied, its own normal) appended with AddPoint, and those corners name the copy.
// Copies are appended position by position, in the order of each position's first point, fan by
// fan in the order of their first corners. A point that only skipped triangles name gets the
// normal of its position's first fan, or (0, 0, 0) when there is none; a point that no triangle
// names keeps its normal. Only normals and the redirected corners change, and copies are
// appended; nothing is merged, moved or dropped.
//
// Returns false when a triangle that is not skipped names a point at or beyond the point count,
// and when appending a copy fails. On false, and when an error passes through (std::out_of_range
// on an irregular batch, std::bad_alloc, std::length_error for more than 1,431,655,764
// triangles), the batch is exactly as it was. Expected linear time: from 64 corners at a position
// on, its distinct normals (and its points' leading normals, with the batch's normals) are looked
// up among their neighbours in direction rather than all (above 60 degrees only a few fit on the
// sphere). `report` may be null.
MODELOPTIMIZER_EXPORT bool SmoothNormalsCreased(DataBatch& batch, const CreaseOptions& options,
                                                CreaseReport* report = nullptr);

// The same, in `workspace`'s memory (grown as needed and kept for the next call).
MODELOPTIMIZER_EXPORT bool SmoothNormalsCreased(DataBatch& batch, const CreaseOptions& options,
                                                CreaseWorkspace& workspace, CreaseReport* report = nullptr);

// SmoothNormalsCreased with the work split over `executor`'s threads: the same batch to the bit
// (normals, copies appended in the same order, redirected corners), the same report and the same
// errors for every thread count, 1 included; on false or an error (from any thread) the batch is
// exactly as it was. A batch with a triangle naming a point at or beyond the count, or an
// irregular face array, runs on the calling thread. Extra memory for threads: a few kilobytes of
// stack per task, a byte per point, a table of 8 bytes per 1,024 points per part (4 parts a
// thread) and a planner's scratch per part, sized by its largest position. With `workspace` that memory is kept too,
// and a call that has run before on as many threads allocates nothing more. `threadsUsed` (may be null) receives the
// number of threads it asked the executor for (1: it ran on the calling thread).
MODELOPTIMIZER_EXPORT bool SmoothNormalsCreased(DataBatch& batch, const CreaseOptions& options, CreaseReport* report,
                                                const Executor& executor, std::uint32_t* threadsUsed = nullptr);
MODELOPTIMIZER_EXPORT bool SmoothNormalsCreased(DataBatch& batch, const CreaseOptions& options,
                                                CreaseWorkspace& workspace, CreaseReport* report,
                                                const Executor& executor, std::uint32_t* threadsUsed = nullptr);

// Welds near-coincident points: in index order, each point is welded to the first earlier point
// (not the nearest) that is not itself welded and whose Ogre::Vector3::distance to it, between the
// positions rounded to 32-bit, is not greater than `distance` (same units as the positions; the
// 32-bit distance is widened and compared with the 64-bit setting). Welds do not chain. Every
// triangle corner that names a welded point is redirected to the point it welded to; corners at or
// beyond the point count stay as they are, and points themselves are not changed or removed. A
// negative or NaN distance welds nothing; 0 welds points whose 32-bit distance is 0: equal
// positions (-0 equal to +0), or ones so close (below about 1e-22) that their squares underflow. A
// point with a NaN coordinate never welds, one with an infinite coordinate only at an infinite
// distance.
// Returns true; `welded` (may be null) receives the number of welded points. Expected linear time.
// std::out_of_range on an irregular batch and std::bad_alloc pass through before any triangle is
// changed.
MODELOPTIMIZER_EXPORT bool WeldPoints(DataBatch& batch, double distance, std::uint32_t* welded = nullptr);

// WeldPoints with the work split over `executor`'s threads: the same welds to the bit, the same
// errors, and no face changed when an error passes through (from any thread). The points are split
// into slabs along the longest axis at gaps wider than the distance, and each slab is welded on its
// own; where no such gaps exist (or at an infinite distance), the weld runs on the calling thread
// and only the corner rewrite is split. Extra heap for threads: a byte per point and, per thread,
// a small table of recent copies and a few kilobytes of counts. `threadsUsed` (may be null)
// receives the number of slabs welded at once (1: the weld itself ran on the calling thread).
MODELOPTIMIZER_EXPORT bool WeldPoints(DataBatch& batch, double distance, std::uint32_t* welded,
                                      const Executor& executor, std::uint32_t* threadsUsed = nullptr);

// Appends to `batch` one marker triangle per existing point i: the points (x + 0.01, y, z) and
// position + 0.5 * normal (normal as stored, not normalised), and the face (i, a, b) naming them.
// The face of a point is appended only when both of its marker points were appended. Points that
// this call appends are not visited. Returns the number of marker faces appended. On an irregular
// batch, std::out_of_range (the batch's subscript error) is raised at the first point it lacks,
// after the markers of the points before it have been appended.
MODELOPTIMIZER_EXPORT std::uint32_t AddNormalOverlay(DataBatch& batch);

// AddNormalOverlay with the marker's size given: the points (x + width, y, z) and
// position + length * normal (normal as stored: with unit normals the marker is `length` long, in
// the positions' units). AddNormalOverlay(batch) is AddNormalOverlay(batch, 0.5, 0.01), to the
// bit. Both are used as given: a negative length points the markers backwards, 0 collapses them.
MODELOPTIMIZER_EXPORT std::uint32_t AddNormalOverlay(DataBatch& batch, double length, double width);

}  // namespace modelopt
