// modelopt: smooths, welds and marks the normals of the meshes in 3D files.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>

#include "tools/modelopt/cli/Options.h"
#include "tools/modelopt/cli/Run.h"
#include "tools/modelopt/io/OutputFormats.h"
#include "tools/modelopt/place/Signals.h"
#include "tools/modelopt/report/Report.h"

int main(int argc, char** argv) {
  modelopt::tool::ToolOptions options;
  CLI::App app;
  app.name("modelopt");
  modelopt::tool::AddOptions(app, options);
  app.set_version_flag("--version", "modelopt " MODELOPT_VERSION ", Assimp " + modelopt::io::AssimpVersion());
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    // one line, and the same status as any other error
    std::fprintf(stderr, "modelopt: %s (see modelopt --help)\n", e.what());
    return modelopt::tool::kFailed;
  }
  // a temporary file is removed whatever stops the run; a closed standard output is an error to
  // report, not a reason to die without cleaning up
  modelopt::place::InstallSignalCleanup();
  std::signal(SIGPIPE, SIG_IGN);
  return modelopt::tool::Run(options);
}
