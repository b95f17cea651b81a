#include "tools/modelopt/job/SideFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "tools/modelopt/io/TextNames.h"

namespace modelopt::tool {
namespace {

bool EndsWith(const std::string& text, const std::string& end) {
  // The size test comes first, as the subtraction would wrap for a shorter text.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string FileName(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool ReadWhole(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return static_cast<bool>(in) || in.eof();
}

// Rewrites a staged temporary file whole, synced as the output set syncs what it closes.
Error WriteWhole(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  std::size_t done = 0;
  while (fd >= 0 && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool ok = fd >= 0 && done == text.size() && ::fsync(fd) == 0;
  const int error = errno;
  if (fd >= 0) ::close(fd);
  return ok ? Error() : Error("cannot write " + path + ": " + std::strerror(error));
}

// The blanks between the words of an OBJ line, as the readers take them.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// The offset of the text after the keyword `mtllib` when the line [at, end) of `text` is an mtllib
// line (blanks before and after the keyword, as the readers allow); npos otherwise.
std::size_t LibraryLine(const std::string& text, std::size_t at, std::size_t end) {
  while (at < end && IsBlank(text[at])) ++at;
  if (end - at < 7 || text.compare(at, 6, "mtllib") != 0 || !IsBlank(text[at + 6])) return std::string::npos;
  return at + 6;
}

// The mtllib lines of an OBJ file, each as "mtllib " and the names it gives.
std::vector<std::string> MaterialLibraries(const std::string& obj) {
  std::vector<std::string> lines;
  std::string text;
  if (!ReadWhole(obj, text)) return lines;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end;
    std::size_t rest = LibraryLine(text, at, end);
    if (rest != std::string::npos) {
      std::size_t last = end;
      while (rest < last && IsBlank(text[rest])) ++rest;
      while (last > rest && IsBlank(text[last - 1])) --last;
      if (last > rest) lines.push_back("mtllib " + text.substr(rest, last - rest));
    }
    at = end + 1;
  }
  return lines;
}

// Replaces the mtllib lines of the OBJ file at `path` by `libraries` (at the first one's place).
Error ReplaceMaterialLibraries(const std::string& path, const std::vector<std::string>& libraries) {
  std::string text;
  if (!ReadWhole(path, text)) return "cannot read back " + path;
  std::string out;
  out.reserve(text.size());
  bool placed = false;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    if (LibraryLine(text, at, end) != std::string::npos) {
      if (!placed) {
        for (const std::string& library : libraries) out += library + "\n";
        placed = true;
      }
    } else {
      out.append(text, at, end - at);
    }
    at = end;
  }
  return WriteWhole(path, out);
}

// The first line of every material library modelopt writes: what proves, on the bytes, that a
// library found at a side file's place is modelopt's own, written for this very output.
std::string LibraryMark(const std::string& output) {
  return "# modelopt material library of " + io::SafeName(FileName(output)) + "\n";
}

// What a glTF file of modelopt's names as its generator, in place of the exporter's alone.
constexpr const char* kGltfGenerator = "\"generator\": \"modelopt, through ";

// Puts modelopt's name in the generator of the glTF file at `path`, as the exporter writes it.
Error MarkGltf(const std::string& path) {
  std::string text;
  if (!ReadWhole(path, text)) return "cannot read back " + path;
  const std::string exporter = "\"generator\": \"";
  const std::size_t at = text.find(exporter);
  if (at == std::string::npos || at > 4096) return {};
  text.replace(at, exporter.size(), kGltfGenerator);
  return WriteWhole(path, text);
}

// True when `name` stands in `text` as a word of its own (a file name in a line or a JSON string).
bool Names(const std::string& text, const std::string& name) {
  auto part = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-'; };
  for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
    const std::size_t end = at + name.size();
    if ((at == 0 || !part(text[at - 1])) && (end == text.size() || !part(text[end]))) return true;
  }
  return false;
}

// True when the file at `side` is provably modelopt's earlier side file for `output`: a material
// library that starts with the mark for that output, or a file (a glTF's buffer, an image) that
// the earlier output itself, or its marked material library, names, where that output carries
// modelopt's mark. An output format that carries no mark proves nothing.
bool EarlierSideFile(const FileJob& job, const std::string& side, const std::vector<std::string>& sideFiles) {
  std::string text;
  if (EndsWith(side, ".mtl"))
    return ReadWhole(side, text) && text.compare(0, LibraryMark(job.output).size(), LibraryMark(job.output)) == 0;
  const std::string name = FileName(side);
  if (job.format.id == "gltf" && ReadWhole(job.output, text) && text.find(kGltfGenerator) < 4096 && Names(text, name))
    return true;
  for (const std::string& library : sideFiles) {
    if (library != side && EndsWith(library, ".mtl") && EarlierSideFile(job, library, sideFiles) &&
        ReadWhole(library, text) && Names(text, name))
      return true;
  }
  return false;
}

}  // namespace

Error SettleSideFiles(const ToolOptions& options, const FileJob& job, place::OutputSet& outputs,
                      std::vector<std::string>& sideFiles) {
  sideFiles.clear();
  for (const std::string& target : outputs.Targets()) {
    if (target != job.output && target != options.preview) sideFiles.push_back(target);
  }
  // the marks that let a later run over this output know its side files for modelopt's own
  for (const std::string& side : sideFiles) {
    place::OutputSet::File* library = EndsWith(side, ".mtl") ? outputs.Find(side) : nullptr;
    if (library == nullptr) continue;
    if (Error error = library->Close(); !error.empty()) return error;
    std::string text;
    if (!ReadWhole(library->Temp(), text)) return "cannot read back the material library for " + side;
    if (Error error = WriteWhole(library->Temp(), LibraryMark(job.output) + text); !error.empty()) return error;
  }
  if (job.format.id == "gltf" && !sideFiles.empty()) {
    if (place::OutputSet::File* gltf = outputs.Find(job.output)) {
      if (Error error = gltf->Close(); !error.empty()) return error;
      if (Error error = MarkGltf(gltf->Temp()); !error.empty()) return error;
    }
  }
  if (options.inPlace && job.format.id == "obj") {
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
  if (options.inPlace) return {};
  for (const std::string& side : sideFiles) {
    struct stat info {};
    if (::lstat(side.c_str(), &info) == 0 && !(S_ISREG(info.st_mode) && EarlierSideFile(job, side, sideFiles))) {
      return "the output's side file " + side + " would replace a file that is there already and is not " +
             "modelopt's earlier output for " + job.output + "; remove it, or give --in-place";
    }
  }
  return {};
}

}  // namespace modelopt::tool
