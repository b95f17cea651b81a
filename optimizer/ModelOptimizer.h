// The exported optimizer. Include this one header to use the library.
#pragma once

#include <vector>

#include "hostapi/DataBatch.h"
#include "mathlib/VexoMathLib.h"
#include "modeloptimizer_export.h"
#include "optimizer/MeshOps.h"
#include "optimizer/NormalGroups.h"

// Rewrites vertex normals of mesh batches (see modelopt::SmoothNormals). One caller at a time.
class MODELOPTIMIZER_EXPORT CModelOptimizer {
 public:
  // `unionNormal` switches the smoothing pass on; `equalNormalAngle` is in degrees and kept with
  // its sign (a negative angle makes no two normals equal).
  CModelOptimizer(bool unionNormal, double equalNormalAngle);
  // Copies the settings and the normal groups of the last pass.
  CModelOptimizer(const CModelOptimizer& other);
  ~CModelOptimizer();
  // Copies the groups, then the settings. When copying the groups fails, the error passes through
  // and this optimizer keeps its settings with an empty map.
  CModelOptimizer& operator=(const CModelOptimizer& other);

  // Returns true; has no effect.
  bool Init();

  // Empties the normal groups; then returns false for a null batch, true without touching the batch
  // when smoothing is off (both release the groups' storage), and otherwise the result of the
  // smoothing pass, which reuses the storage of the last one. On false, or when an error passes
  // through, every point keeps the normal it had.
  bool Optimize(Qarn3DViewAPI::DataBatch* batch);
  // Optimize(DataBatch*) on every batch in order; a batch that returns false does not stop the
  // others. An error raised by a batch (std::out_of_range on an irregular batch, allocation
  // failure) passes through at once: the batches before it are optimized, it keeps its normals,
  // the batches after it are left untouched, and the groups hold what its pass left. False for a
  // null pointer or when any batch failed; true otherwise, also for an empty vector. With smoothing
  // off no batch is changed.
  bool Optimize(std::vector<Qarn3DViewAPI::DataBatch>* batches);

  // Stored only; has no effect on any operation.
  void SetReserveExistNormal(bool reserve);
  // Sets the equal-normal angle to |angle| degrees.
  void SetEqualNormalAngle(double angle);
  // Stored only; has no effect. The vector is stored only when `useUp` is true.
  void SetUseUp(bool useUp, Qarn3DViewAPI::AcGeVector3d up);
  // Sets the welding distance as given (sign included, no range test) and the flag. Both are
  // stored only: Optimize never welds, and the distance is read by the private UniteEqualPoint
  // alone, which no operation calls. modelopt::WeldPoints takes its distance as an argument.
  void SetUniteEqualPoint(bool unite, double distance);

  // Read access to the settings and to the groups of the last pass.
  bool GetUnionNormal() const { return m_bUnionNormal; }
  double GetEqualNormalAngle() const { return m_dEqualNormalAngle; }
  bool GetReserveExistNormal() const { return m_bReserveExistNormal; }
  bool GetUseUp() const { return m_bUseUp; }
  Qarn3DViewAPI::AcGeVector3d GetUp() const { return m_vUp; }
  bool GetUniteEqualPoint() const { return m_bUniteEqualPoint; }
  double GetEqualPointDistance() const { return m_dEqualPointDistance; }
  const modelopt::NormalGroupMap& GetNormalGroups() const { return m_normalGroups; }

 private:
  static double GetDefaultEqualPointDistance();
  bool Free();
  // modelopt::SmoothNormals with m_dEqualNormalAngle into m_normalGroups; false for a null batch.
  bool UnionNormal(Qarn3DViewAPI::DataBatch* batch);
  // modelopt::WeldPoints with m_dEqualPointDistance; false for a null batch.
  bool UniteEqualPoint(Qarn3DViewAPI::DataBatch* batch);
  // modelopt::AddNormalOverlay; nothing for a null batch.
  void DebugNormal(Qarn3DViewAPI::DataBatch* batch);
  // modelopt::NormalsEqual with m_dEqualNormalAngle.
  bool IsNormalEqual(const Qarn3DViewAPI::AcGeVector3d& a, const Qarn3DViewAPI::AcGeVector3d& b);
  // modelopt::FaceNormal of the three points' positions.
  Vexo_VertexXYZType GetFaceNormal(const Qarn3DViewAPI::DataPoint& p1, const Qarn3DViewAPI::DataPoint& p2,
                                   const Qarn3DViewAPI::DataPoint& p3, bool unit);

  modelopt::NormalGroupMap m_normalGroups;
  bool m_bReserveExistNormal;  // stored only
  double m_dEqualNormalAngle;  // degrees
  CVexo_MathLib m_mathLib;
  Qarn3DViewAPI::AcGeVector3d m_vUp;  // stored only
  bool m_bUseUp;                      // stored only
  bool m_bUniteEqualPoint;            // stored only
  double m_dEqualPointDistance;       // used by UniteEqualPoint
  bool m_bUnionNormal;
};
