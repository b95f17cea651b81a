#include <gtest/gtest.h>

#include "optimizer/ModelOptimizer.h"

TEST(Smoke, TwoPlanes) {
  DataBatch batch;
  batch.m_pointChunkSize = 2;
  batch.m_faceChunkSize = 2;
  for (auto p : {AcGeVector3d{0, 0, 0}, AcGeVector3d{1, 0, 0}, AcGeVector3d{0, 1, 0}, AcGeVector3d{0, 0, 1}}) {
    DataPoint dp;
    dp.position = p;
    ASSERT_TRUE(batch.AddPoint(dp));
  }
  ASSERT_TRUE(batch.AddFace({0, 1, 2}));
  ASSERT_TRUE(batch.AddFace({0, 2, 3}));
  CModelOptimizer opt(true, 30);
  ASSERT_TRUE(opt.Optimize(&batch));
  EXPECT_FLOAT_EQ(batch.GetPoint(0).normal.x, 0.70710677f);
  EXPECT_FLOAT_EQ(batch.GetPoint(1).normal.z, 1.0f);
  EXPECT_EQ(opt.GetNormalGroups().NormalCount(0), 2u);
}
