// The files Assimp may open while it reads a model: the model itself, from memory (so that a pipe
// is read once and a file that changes meanwhile is read as it was checked), and the files it
// refers to (buffers, material libraries) only when they are regular files inside the model's
// folder tree (or in a further folder the caller allows). Anything else is refused and remembered,
// for the load to fail naming it.
#pragma once

#include <assimp/IOSystem.hpp>

struct aiScene;
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace modelopt::io {

// The real path of `folder` with a trailing '/'; empty when it cannot be resolved.
std::string FolderRoot(const std::string& folder);

// True when the real path `real` lies in one of `roots` (each as FolderRoot gives it).
bool InsideRoots(const std::string& real, const std::vector<std::string>& roots);

struct ConfinedRead {
  enum Status { kRead, kMissing, kRefused } status = kMissing;
  std::string reason;       // kRefused: "lies outside the model's folder" or "is not a regular file"
  std::vector<char> bytes;  // kRead: the whole file
};

// The one way a file that a model refers to is read: `path` is opened (links followed, as the
// kernel does) and read whole only when the descriptor opened is a regular file whose real path
// lies in one of `roots`. The check is made on what was opened, not on the name before opening,
// so a folder or link swapped in meanwhile cannot lead the read out. A FIFO is never waited on.
// kMissing when nothing can be opened there. Throws std::bad_alloc.
ConfinedRead ReadConfined(const std::string& path, const std::vector<std::string>& roots);

class ConfinedIO : public Assimp::IOSystem {
 public:
  // `name` is the path Assimp is given for the model, served from `data` (which must outlive this
  // object). `folder` is the directory whose tree other files must lie in; without one, no other
  // file may be opened (a model read from memory). `more` names further folders whose trees may be
  // read too (only with a folder).
  ConfinedIO(std::string name, const char* data, std::size_t size, std::optional<std::string> folder,
             const std::vector<std::string>& more = {});

  bool Exists(const char* path) const override;
  char getOsSeparator() const override { return '/'; }
  Assimp::IOStream* Open(const char* path, const char* mode = "rb") override;
  void Close(Assimp::IOStream* stream) override;

  // The first reference refused, with the reason ("the reference '../../etc/passwd' lies outside
  // the model's folder"); empty when none was. Assimp tries a reference under several names (as
  // written, then beside the model, then by parts of its path): a refusal counts only when no name
  // with the same file name was read afterwards, from inside the folder. A name outside the folder
  // that names no file is taken as missing, as it would be without the confinement.
  std::string Refused() const;

 private:
  // Empty when `path` may be read; otherwise why not. Sets `canonical` to the file's real path.
  std::string Judge(const std::string& path, std::string& canonical) const;
  void Refuse(const std::string& path, const std::string& reason) const;
  void Accept(const std::string& path) const;

  struct Refusal {
    std::string path, reason;
  };
  std::string name_;
  const char* data_;
  std::size_t size_;
  std::vector<std::string> roots_;  // real paths of the folders, with a trailing '/'; empty: none
  std::string main_;                // the model's real path, when it has a folder
  mutable std::vector<Refusal> refused_;
  mutable std::vector<std::string> accepted_;  // file names of what was found
};

// The texture files the materials of `scene` name, judged once the scene is read (Assimp stores
// their paths; the tool may embed the images in a .glb): a path that, read from `folder`, names
// something inside its tree (or one of `more`) that is not a regular file (a FIFO, a device) is
// refused, with the reason. Files outside are let be, as are embedded images, data: URIs and files
// that do not exist: none of them is read, and the output names them as they are (RewriteTextureRefs
// warns of those outside). Backslashes count as separators. Empty when all pass.
std::string CheckTextureReferences(const aiScene& scene, const std::string& folder,
                                   const std::vector<std::string>& more = {});

}  // namespace modelopt::io
