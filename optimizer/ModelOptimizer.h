// The exported optimizer. Include this one header to use the library.
#pragma once

#include <vector>

#include "hostapi/DataBatch.h"
#include "mathlib/VexoMathLib.h"
#include "modeloptimizer_export.h"
#include "optimizer/MeshOps.h"
#include "optimizer/NormalGroups.h"

using Qarn3DViewAPI::AcGeVector3d;
using Qarn3DViewAPI::DataBatch;
using Qarn3DViewAPI::DataPoint;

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
  bool Optimize(DataBatch* batch);
  // Optimize(DataBatch*) on every batch in order (all are processed, also after a failure).
  // False for a null pointer or when any batch failed; true otherwise, also for an empty vector.
  // With smoothing off no batch is changed.
  bool Optimize(std::vector<DataBatch>* batches);

  // Stored only; has no effect on any operation.
  void SetReserveExistNormal(bool reserve);
  // Sets the equal-normal angle to |angle| degrees.
  void SetEqualNormalAngle(double angle);
  // Stored only; has no effect. The vector is stored only when `useUp` is true.
  void SetUseUp(bool useUp, AcGeVector3d up);
  // Sets the welding distance as given (sign included, no range test) and the flag. The flag has
  // no effect: Optimize never welds. The distance is used by UniteEqualPoint only.
  void SetUniteEqualPoint(bool unite, double distance);

  // Read access to the settings and to the groups of the last pass.
  bool GetUnionNormal() const { return m_bUnionNormal; }
  double GetEqualNormalAngle() const { return m_dEqualNormalAngle; }
  bool GetReserveExistNormal() const { return m_bReserveExistNormal; }
  bool GetUseUp() const { return m_bUseUp; }
  AcGeVector3d GetUp() const { return m_vUp; }
  bool GetUniteEqualPoint() const { return m_bUniteEqualPoint; }
  double GetEqualPointDistance() const { return m_dEqualPointDistance; }
  const modelopt::NormalGroupMap& GetNormalGroups() const { return m_normalGroups; }

 private:
  static double GetDefaultEqualPointDistance();
  bool Free();
  bool UnionNormal(DataBatch* batch);
  // modelopt::WeldPoints with m_dEqualPointDistance; false for a null batch.
  bool UniteEqualPoint(DataBatch* batch);
  // modelopt::AddNormalOverlay; nothing for a null batch.
  void DebugNormal(DataBatch* batch);
  bool IsNormalEqual(const AcGeVector3d& a, const AcGeVector3d& b);
  Vexo_VertexXYZType GetFaceNormal(const DataPoint& p1, const DataPoint& p2, const DataPoint& p3, bool unit);

  modelopt::NormalGroupMap m_normalGroups;
  bool m_bReserveExistNormal;  // stored only
  double m_dEqualNormalAngle;  // degrees
  CVexo_MathLib m_mathLib;
  AcGeVector3d m_vUp;            // stored only
  bool m_bUseUp;                 // stored only
  bool m_bUniteEqualPoint;       // stored only
  double m_dEqualPointDistance;  // used by UniteEqualPoint
  bool m_bUnionNormal;
};
