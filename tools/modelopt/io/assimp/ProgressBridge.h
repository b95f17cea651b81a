// Assimp's progress interface in front of a ProgressFn. Internal to modelopt_io.
#pragma once

#include <algorithm>
#include <assimp/ProgressHandler.hpp>
#include <utility>

#include "tools/modelopt/io/assimp/SceneIO.h"

namespace modelopt::io {

class ProgressBridge : public Assimp::ProgressHandler {
 public:
  explicit ProgressBridge(ProgressFn progress) : progress_(std::move(progress)) {}
  // never asks Assimp to stop
  bool Update(float fraction) override {
    if (fraction >= 0.0f) progress_(std::min(fraction, 1.0f));
    return true;
  }

 private:
  ProgressFn progress_;
};

}  // namespace modelopt::io
