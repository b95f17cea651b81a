// The command line of modelopt: what it accepts, bound to the run's settings.
#pragma once

#include <string>

#include "tools/modelopt/Settings.h"

namespace CLI {
class App;
}

namespace modelopt::tool {

// "auto", "off" or an angle in degrees from 0 to 180; false (and `setting` unchanged) otherwise.
bool ParseCrease(const std::string& text, CreaseSetting& setting);

// --weights: "flat", "angle", "max" or "equal"; false (and `weights` unchanged) otherwise.
bool ParseWeights(const std::string& text, modelopt::FaceWeights& weights);

// Declares every option on `app`, each bound to its field of `options`, with its unit, default and
// range; values out of range make the parse fail. Further options go here too.
void AddOptions(CLI::App& app, ToolOptions& options);

}  // namespace modelopt::tool
