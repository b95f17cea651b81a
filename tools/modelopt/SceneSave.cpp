/*
 * Writes a scene through Assimp so that a target is replaced only by a finished file. SaveScene
 * installs PendingFiles as the exporter's file system, and whatever the exporter opens for writing
 * becomes a temporary file beside its target, entered in a list owned by SaveScene. The streams
 * record write errors in that list instead of throwing them. Once the exporter is gone, Commit
 * closes the files, looks for errors and renames them, while Discard deletes them after a failure.
 * The format lookups stand apart from this path and only consult Assimp's table of exporters.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <list>
#include <new>
#include <random>

#include <assimp/Exporter.hpp>
#include <assimp/IOStream.hpp>
#include <assimp/IOSystem.hpp>
#include <assimp/scene.h>

#include "tools/modelopt/ProgressBridge.h"
#include "tools/modelopt/SceneIO.h"

namespace modelopt::io {
namespace {

namespace fs = std::filesystem;

std::string Lower(std::string text) {
  // std::tolower is undefined for negative values other than EOF, and char may be signed, hence
  // the step through unsigned char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Describe(const std::string& what, const std::string& path, int error) {
  return what + " " + path + ": " + std::strerror(error);
}

// One file of an export: written to `temp`, renamed to `target` when the export is complete.
struct PendingFile {
  std::string target;
  std::string temp;
  // Null once closed, which is how PendingFiles::Open tells a finished file from one that a stream
  // still uses.
  std::FILE* file = nullptr;
  int error = 0;  // first errno of a failed write, flush or close

  void Fail(int e) {
    // Only the first error is kept, as later ones tend to follow from it. A failure that left
    // errno at 0 becomes EIO, because Commit takes 0 to mean that all went well.
    if (error == 0) error = e != 0 ? e : EIO;
  }
  // Flushes the file to the disk, so that the rename never exposes data still in flight.
  void Close() {
    // The stream's destructor, Commit and Discard may each close the same file; after the first
    // time this does nothing.
    if (file == nullptr) return;
    // The order matters: fsync covers only what the kernel already has, so the stdio buffer must
    // be emptied first. A failed step does not skip the next, so the file is closed in any case.
    if (std::fflush(file) != 0) Fail(errno);
    if (::fsync(fileno(file)) != 0) Fail(errno);
    if (std::fclose(file) != 0) Fail(errno);
    file = nullptr;
  }
};

// A name beside `target` that no other file has, created for writing with the mode the target
// should end up with.
std::FILE* CreateTemp(const std::string& target, std::string& temp, int& error) {
  // Shared by all threads, while each thread has its own random generator. Names therefore differ
  // within the process even if two generators give the same number.
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937 random{std::random_device{}()};
  const fs::path path(target);
  // The temporary file must be in the target's directory, since rename cannot move a file to
  // another file system.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  struct stat existing {};
  const bool replacing = ::stat(target.c_str(), &existing) == 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x%04x.tmp", static_cast<unsigned>(random()), counter++ & 0xFFFFu);
    // For target "out/a.obj", random value 0x1f and counter 2 this gives
    // "out/.a.obj.0000001f0002.tmp".
    temp = (dir / ("." + path.filename().string() + suffix)).string();
    // 0666 lets the umask decide, as for any new file; a replaced file keeps its own mode
    const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      // O_EXCL makes open fail on a name already taken, so another one is tried; any other error
      // would come back on each attempt and ends the search.
      if (errno == EEXIST) continue;
      error = errno;
      return nullptr;
    }
    // Set after opening, because the mode given to open is cut down by the umask and fchmod's is
    // not.
    if (replacing) ::fchmod(fd, existing.st_mode & 07777);
    std::FILE* file = ::fdopen(fd, "w+b");
    if (file == nullptr) {
      // Saved first, since close and unlink may change errno.
      error = errno;
      ::close(fd);
      ::unlink(temp.c_str());
    }
    return file;
  }
  error = EEXIST;
  return nullptr;
}

// Lets the exporter write to a PendingFile that it does not own. The entry outlives the stream, so
// an error found while closing is still there for Commit to see.
class PendingStream : public Assimp::IOStream {
 public:
  explicit PendingStream(PendingFile& file) : file_(file) {}
  ~PendingStream() override { file_.Close(); }

  size_t Read(void* buffer, size_t size, size_t count) override {
    return file_.file != nullptr && size > 0 ? std::fread(buffer, size, count, file_.file) : 0;
  }
  size_t Write(const void* buffer, size_t size, size_t count) override {
    // fwrite returns 0 for items of size 0, which the comparison below would record as a failed
    // write.
    if (file_.file == nullptr || size == 0 || count == 0) return 0;
    const size_t written = std::fwrite(buffer, size, count, file_.file);
    if (written != count) file_.Fail(errno);
    return written;
  }
  aiReturn Seek(size_t offset, aiOrigin origin) override {
    const int whence = origin == aiOrigin_SET ? SEEK_SET : origin == aiOrigin_CUR ? SEEK_CUR : SEEK_END;
    if (file_.file == nullptr || std::fseek(file_.file, static_cast<long>(offset), whence) != 0) return aiReturn_FAILURE;
    return aiReturn_SUCCESS;
  }
  size_t Tell() const override {
    const long at = file_.file != nullptr ? std::ftell(file_.file) : -1;
    // ftell reports failure as -1, which would turn into a huge size_t.
    return at < 0 ? 0 : static_cast<size_t>(at);
  }
  size_t FileSize() const override {
    if (file_.file == nullptr) return 0;
    // fstat sees only the bytes handed to the kernel, so buffered ones have to be flushed to be
    // counted.
    std::fflush(file_.file);
    struct stat info {};
    return ::fstat(fileno(file_.file), &info) == 0 ? static_cast<size_t>(info.st_size) : 0;
  }
  void Flush() override {
    if (file_.file != nullptr && std::fflush(file_.file) != 0) file_.Fail(errno);
  }

 private:
  PendingFile& file_;
};

// Reads what is there; a read-only stream for exporters that look at existing files.
class ReadStream : public Assimp::IOStream {
 public:
  // Takes over `file` and closes it in the destructor.
  explicit ReadStream(std::FILE* file) : file_(file) {}
  ~ReadStream() override { std::fclose(file_); }
  size_t Read(void* buffer, size_t size, size_t count) override {
    return size > 0 ? std::fread(buffer, size, count, file_) : 0;
  }
  size_t Write(const void*, size_t, size_t) override { return 0; }
  aiReturn Seek(size_t offset, aiOrigin origin) override {
    const int whence = origin == aiOrigin_SET ? SEEK_SET : origin == aiOrigin_CUR ? SEEK_CUR : SEEK_END;
    return std::fseek(file_, static_cast<long>(offset), whence) == 0 ? aiReturn_SUCCESS : aiReturn_FAILURE;
  }
  size_t Tell() const override {
    const long at = std::ftell(file_);
    return at < 0 ? 0 : static_cast<size_t>(at);
  }
  size_t FileSize() const override {
    struct stat info {};
    return ::fstat(fileno(file_), &info) == 0 ? static_cast<size_t>(info.st_size) : 0;
  }
  void Flush() override {}

 private:
  std::FILE* file_;
};

// Sends every file that an exporter opens for writing to a temporary file; Commit renames them.
class PendingFiles : public Assimp::IOSystem {
 public:
  explicit PendingFiles(std::list<PendingFile>& files) : files_(files) {}

  bool Exists(const char* path) const override {
    std::error_code ec;
    return fs::exists(path, ec);
  }
  char getOsSeparator() const override { return '/'; }

  Assimp::IOStream* Open(const char* path, const char* mode) override {
    if (path == nullptr || mode == nullptr) return nullptr;
    // A mode without w or a reads the real file, so an exporter sees what is on the disk under
    // that name and not a temporary file still waiting for its rename.
    if (std::strchr(mode, 'w') == nullptr && std::strchr(mode, 'a') == nullptr) {
      std::FILE* file = std::fopen(path, "rb");
      return file != nullptr ? new ReadStream(file) : nullptr;
    }
    // a file opened twice is written anew, as fopen would do
    for (auto it = files_.begin(); it != files_.end(); ++it) {
      // Only a closed entry may go, as an open one is still referenced by its stream. Without the
      // removal, the list would hold two files for one target.
      if (it->target == path && it->file == nullptr) {
        ::unlink(it->temp.c_str());
        files_.erase(it);
        break;
      }
    }
    PendingFile pending;
    pending.target = path;
    int error = 0;
    pending.file = CreateTemp(pending.target, pending.temp, error);
    if (pending.file == nullptr) {
      // Kept for SaveScene, since the exporter learns only that it got no stream.
      if (firstError_.empty()) firstError_ = Describe("cannot create a temporary file for", path, error);
      return nullptr;
    }
    // The stream must refer to the element in the list, not to the local `pending`. PendingFile
    // has no destructor, so the local copy of the file pointer closes nothing.
    files_.push_back(std::move(pending));
    return new PendingStream(files_.back());
  }

  void Close(Assimp::IOStream* stream) override { delete stream; }

  const std::string& FirstError() const { return firstError_; }

 private:
  std::list<PendingFile>& files_;  // std::list: streams hold references to its elements
  std::string firstError_;
};

void Discard(std::list<PendingFile>& files) {
  for (PendingFile& file : files) {
    file.Close();
    ::unlink(file.temp.c_str());
  }
  files.clear();
}

// Renames the main file last, so that it only appears once the files it names are in place.
std::string Commit(std::list<PendingFile>& files, const std::string& main) {
  // All files are closed and checked before the first rename, so a write error in one of them
  // leaves every target as it was.
  for (PendingFile& file : files) {
    file.Close();
    if (file.error != 0) {
      // Built before Discard, which clears the list and with it the entry that `file` refers to.
      const std::string error = Describe("cannot write", file.target, file.error);
      Discard(files);
      return error;
    }
  }
  // false sorts before true, so the main file ends up at the back; for "a.obj" and "a.mtl" with
  // main "a.obj" the order becomes a.mtl, a.obj. std::list::sort is stable and keeps the others in
  // the order they were opened.
  files.sort([&](const PendingFile& a, const PendingFile& b) { return (a.target == main) < (b.target == main); });
  if (files.empty() || files.back().target != main) {
    Discard(files);
    return "the exporter wrote no " + main;
  }
  for (auto it = files.begin(); it != files.end();) {
    if (std::rename(it->temp.c_str(), it->target.c_str()) != 0) {
      const std::string error = Describe("cannot rename into", it->target, errno);
      Discard(files);  // only the ones not renamed yet are left in the list
      return error;
    }
    // A renamed file leaves the list at once, and a later failure does not undo its rename.
    it = files.erase(it);
  }
  return {};
}

}  // namespace

std::vector<ExportFormat> ExportFormats() {
  std::vector<ExportFormat> formats;
  Assimp::Exporter exporter;
  for (size_t i = 0; i < exporter.GetExportFormatCount(); ++i) {
    const aiExportFormatDesc* desc = exporter.GetExportFormatDescription(i);
    if (desc == nullptr) continue;
    formats.push_back({desc->id, desc->fileExtension, desc->description});
  }
  return formats;
}

std::optional<ExportFormat> FindExportFormat(const std::string& path, const std::string& id) {
  const std::vector<ExportFormat> formats = ExportFormats();
  if (!id.empty()) {
    // A given id settles the matter: if it is unknown, the extension is not tried.
    const std::string wanted = Lower(id);
    for (const ExportFormat& format : formats) {
      if (Lower(format.id) == wanted) return format;
    }
    return std::nullopt;
  }
  std::string extension = fs::path(path).extension().string();
  // extension() includes the dot, so this turns away both no extension and a lone dot.
  if (extension.size() < 2) return std::nullopt;
  extension = Lower(extension.substr(1));
  for (const ExportFormat& format : formats) {
    // Where several formats share an extension, the first in Assimp's order wins; the others can
    // be reached by id.
    if (Lower(format.extension) == extension) return format;
  }
  return std::nullopt;
}

bool FormatHoldsVertexNormals(const std::string& id) {
  // STL keeps a normal per face; 3DS and Assimp's STEP output keep none
  static const char* const kWithout[] = {"stl", "stlb", "3ds", "stp"};
  const std::string lower = Lower(id);
  // An id outside the list, an empty one included, counts as holding normals.
  return std::none_of(std::begin(kWithout), std::end(kWithout), [&](const char* f) { return lower == f; });
}

// Returns an empty string on success and otherwise the message to show.
std::string SaveScene(const aiScene& scene, const std::string& path, const std::string& formatId,
                      const ProgressFn& progress) {
  if (scene.mNumMeshes == 0) return "no triangles left to write";
  const fs::path target(path);
  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return "cannot create " + target.parent_path().string() + ": " + ec.message();
  }
  // Declared outside the try block, so that the handlers can still discard the files after the
  // exporter has been destroyed.
  std::list<PendingFile> files;
  try {
    std::string openError;
    aiReturn result = aiReturn_FAILURE;
    std::string exportError;
    {
      // The exporter and the handler it owns end with this block, so both error texts are copied
      // out before that.
      Assimp::Exporter exporter;
      auto* io = new PendingFiles(files);
      exporter.SetIOHandler(io);  // the exporter owns it
      if (progress) exporter.SetProgressHandler(new ProgressBridge(progress));
      result = exporter.Export(&scene, formatId, path, 0u);
      exportError = exporter.GetErrorString() != nullptr ? exporter.GetErrorString() : "";
      openError = io->FirstError();
    }
    // Checked before the result: it names the file and the system's reason, and it also catches a
    // side file that could not be created although the export reported success.
    if (!openError.empty()) {
      Discard(files);
      return openError;
    }
    if (result != aiReturn_SUCCESS) {
      Discard(files);
      return exportError.empty() ? "Assimp could not write the file" : exportError;
    }
    return Commit(files, path);
  } catch (const std::bad_alloc&) {
    Discard(files);
    return "out of memory";
  } catch (const std::exception& e) {
    Discard(files);
    return e.what();
  }
}

}  // namespace modelopt::io
