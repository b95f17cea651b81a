#include "tools/modelopt/job/SideFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace modelopt::tool {
namespace {

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The mtllib lines of an OBJ file, as written there.
std::vector<std::string> MaterialLibraries(const std::string& obj) {
  std::vector<std::string> lines;
  std::ifstream in(obj, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    std::size_t at = line.find_first_not_of(" \t");
    if (at != std::string::npos && line.compare(at, 7, "mtllib ") == 0) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line.substr(at));
    }
  }
  return lines;
}

// Replaces the mtllib lines of the OBJ file at `path` by `libraries` (at the first one's place).
Error ReplaceMaterialLibraries(const std::string& path, const std::vector<std::string>& libraries) {
  std::string text;
  {
    std::ifstream in(path, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) return "cannot read back " + path;
  }
  std::string out;
  out.reserve(text.size());
  bool placed = false;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    if (text.compare(at, 7, "mtllib ") == 0) {
      if (!placed) {
        for (const std::string& library : libraries) out += library + "\n";
        placed = true;
      }
    } else {
      out.append(text, at, end - at);
    }
    at = end;
  }
  std::ofstream rewrite(path, std::ios::binary | std::ios::trunc);
  rewrite.write(out.data(), static_cast<std::streamsize>(out.size()));
  rewrite.close();
  if (!rewrite) return "cannot write " + path;
  return {};
}

}  // namespace

Error SettleSideFiles(const ToolOptions& options, const FileJob& job, place::OutputSet& outputs,
                      std::vector<std::string>& sideFiles) {
  sideFiles.clear();
  for (const std::string& target : outputs.Targets()) {
    if (target != job.output && target != options.preview) sideFiles.push_back(target);
  }
  if (options.inPlace && job.format.materialLibrary) {
    place::OutputSet::File* obj = outputs.Find(job.output);
    for (auto it = sideFiles.begin(); it != sideFiles.end();) {
      if (EndsWith(*it, ".mtl")) {
        outputs.Drop(*it);
        it = sideFiles.erase(it);
      } else {
        ++it;
      }
    }
    if (obj != nullptr) {
      // a writer may have left it open: what it wrote is read back whole
      if (Error error = obj->Close(); !error.empty()) return error;
      const Error error = ReplaceMaterialLibraries(obj->Temp(), MaterialLibraries(job.input));
      if (!error.empty()) return error;
    }
  }
  return {};
}

Error CheckSideFiles(const ToolOptions& options, const FileJob& job, const std::vector<std::string>& sideFiles) {
  struct stat output {};
  if (options.inPlace || sideFiles.empty() || ::lstat(job.output.c_str(), &output) == 0) return {};
  for (const std::string& side : sideFiles) {
    struct stat info {};
    if (::lstat(side.c_str(), &info) == 0) {
      return "the output's side file " + side + " would replace a file that is there already; remove it, or " +
             "give --in-place";
    }
  }
  return {};
}

}  // namespace modelopt::tool
