// Flags of our own that the benchmark binaries take before Google Benchmark reads the rest.
#pragma once

#include <cstring>

namespace modelopt_bench {

// Removes every `flag` from argv (shifting the rest down, argc adjusted) and says whether there
// was one.
inline bool TakeFlag(int& argc, char** argv, const char* flag) {
  bool found = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], flag) == 0)
      found = true;
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  return found;
}

}  // namespace modelopt_bench
