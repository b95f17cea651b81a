// Animations and morph targets of a scene: what Assimp's writers most often write in a form that
// its readers refuse. Internal; not installed.
#pragma once

struct aiScene;

namespace modelopt::io {

// True when `scene` holds an animation or a mesh with morph targets.
bool HasAnimationData(const aiScene& scene);

// Removes every animation and every morph target of `scene`; returns how many animations went.
unsigned LeaveOutAnimationData(aiScene& scene);

}  // namespace modelopt::io
