/*
 * Keeps the settings and the kept-normal groups between calls and hands the mesh work to the free
 * functions of MeshOps.h. Optimize smooths a batch only when m_bUnionNormal is set; welding and
 * the marker overlay are separate calls that it does not make. Setters just store values, so they
 * must run before the call they are to affect. Smoothing passes share m_normalGroups, so after
 * several batches it describes the last one, and one object must not run two passes at once.
 */
#include "optimizer/ModelOptimizer.h"

#include <cmath>

using Qarn3DViewAPI::AcGeVector3d;
using Qarn3DViewAPI::DataBatch;
using Qarn3DViewAPI::DataPoint;

CModelOptimizer::CModelOptimizer(bool unionNormal, double equalNormalAngle)
    : m_bReserveExistNormal(true),
      m_dEqualNormalAngle(equalNormalAngle),
      m_vUp{0.0, 0.0, 1.0},
      m_bUseUp(false),
      m_bUniteEqualPoint(false),
      m_dEqualPointDistance(GetDefaultEqualPointDistance()),
      m_bUnionNormal(unionNormal) {}

CModelOptimizer::CModelOptimizer(const CModelOptimizer& other)
    : m_normalGroups(other.m_normalGroups),
      m_bReserveExistNormal(other.m_bReserveExistNormal),
      m_dEqualNormalAngle(other.m_dEqualNormalAngle),
      m_vUp(other.m_vUp),
      m_bUseUp(other.m_bUseUp),
      m_bUniteEqualPoint(other.m_bUniteEqualPoint),
      m_dEqualPointDistance(other.m_dEqualPointDistance),
      m_bUnionNormal(other.m_bUnionNormal) {}

CModelOptimizer::~CModelOptimizer() { Free(); }

CModelOptimizer& CModelOptimizer::operator=(const CModelOptimizer& other) {
  // the map first: when its copy fails, the settings stay as they were
  m_normalGroups = other.m_normalGroups;
  m_bReserveExistNormal = other.m_bReserveExistNormal;
  m_dEqualNormalAngle = other.m_dEqualNormalAngle;
  m_vUp = other.m_vUp;
  m_bUseUp = other.m_bUseUp;
  m_bUniteEqualPoint = other.m_bUniteEqualPoint;
  m_dEqualPointDistance = other.m_dEqualPointDistance;
  m_bUnionNormal = other.m_bUnionNormal;
  return *this;
}

bool CModelOptimizer::Init() { return true; }

// With smoothing off, a non-null batch is left untouched and counts as success, but groups from an
// earlier pass are still dropped.
bool CModelOptimizer::Optimize(DataBatch* batch) {
  if (batch == nullptr || !m_bUnionNormal) {
    Free();
    return batch != nullptr;
  }
  // the pass empties the groups first itself, and reuses their storage for the new ones
  return UnionNormal(batch);
}

bool CModelOptimizer::Optimize(std::vector<DataBatch>* batches) {
  if (batches == nullptr) return false;
  bool all = true;
  // The call stands left of && so that a failed batch does not stop the later ones; an empty
  // vector gives true.
  for (DataBatch& batch : *batches) all = Optimize(&batch) && all;
  return all;
}

void CModelOptimizer::SetReserveExistNormal(bool reserve) { m_bReserveExistNormal = reserve; }

// The sign is dropped because a negative threshold would make every pair unequal: -30 is stored as
// 30. The constructor stores its angle as given.
void CModelOptimizer::SetEqualNormalAngle(double angle) { m_dEqualNormalAngle = std::fabs(angle); }

void CModelOptimizer::SetUseUp(bool useUp, AcGeVector3d up) {
  m_bUseUp = useUp;
  if (useUp) m_vUp = up;
}

void CModelOptimizer::SetUniteEqualPoint(bool unite, double distance) {
  m_dEqualPointDistance = distance;
  m_bUniteEqualPoint = unite;
}

double CModelOptimizer::GetDefaultEqualPointDistance() { return 0.01; }

bool CModelOptimizer::Free() {
  m_normalGroups.Clear();
  return true;
}

bool CModelOptimizer::UnionNormal(DataBatch* batch) {
  if (batch == nullptr) return false;
  return modelopt::SmoothNormals(*batch, m_dEqualNormalAngle, m_normalGroups);
}

bool CModelOptimizer::UniteEqualPoint(DataBatch* batch) {
  if (batch == nullptr) return false;
  return modelopt::WeldPoints(*batch, m_dEqualPointDistance);
}

void CModelOptimizer::DebugNormal(DataBatch* batch) {
  // Markers add points, so a second call marks those too: 1 point becomes 3, then 9.
  if (batch != nullptr) modelopt::AddNormalOverlay(*batch);
}

bool CModelOptimizer::IsNormalEqual(const AcGeVector3d& a, const AcGeVector3d& b) {
  return modelopt::NormalsEqual(a, b, m_dEqualNormalAngle);
}

Vexo_VertexXYZType CModelOptimizer::GetFaceNormal(const DataPoint& p1, const DataPoint& p2, const DataPoint& p3,
                                                  bool unit) {
  return modelopt::FaceNormal(p1.position, p2.position, p3.position, unit);
}
