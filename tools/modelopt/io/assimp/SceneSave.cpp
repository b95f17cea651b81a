#include <assimp/scene.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <assimp/Exporter.hpp>
#include <assimp/IOStream.hpp>
#include <assimp/IOSystem.hpp>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>

#include "tools/common/place/OutputSet.h"
#include "tools/modelopt/io/OutputFormats.h"
#include "tools/modelopt/io/assimp/ProgressBridge.h"
#include "tools/modelopt/io/assimp/SceneIO.h"

namespace modelopt::io {
namespace {

namespace fs = std::filesystem;

// An exporter's stream into one file of the output set.
class PendingStream : public Assimp::IOStream {
 public:
  explicit PendingStream(place::OutputSet::File& file) : file_(file) {}
  ~PendingStream() override { file_.Close(); }

  size_t Read(void* buffer, size_t size, size_t count) override {
    return file_.Stream() != nullptr && size > 0 ? std::fread(buffer, size, count, file_.Stream()) : 0;
  }
  size_t Write(const void* buffer, size_t size, size_t count) override {
    if (file_.Stream() == nullptr || size == 0 || count == 0) return 0;
    const size_t written = std::fwrite(buffer, size, count, file_.Stream());
    if (written != count) file_.Fail(errno);
    return written;
  }
  aiReturn Seek(size_t offset, aiOrigin origin) override {
    const int whence = origin == aiOrigin_SET ? SEEK_SET : origin == aiOrigin_CUR ? SEEK_CUR : SEEK_END;
    if (file_.Stream() == nullptr || std::fseek(file_.Stream(), static_cast<long>(offset), whence) != 0)
      return aiReturn_FAILURE;
    return aiReturn_SUCCESS;
  }
  size_t Tell() const override {
    const long at = file_.Stream() != nullptr ? std::ftell(file_.Stream()) : -1;
    return at < 0 ? 0 : static_cast<size_t>(at);
  }
  size_t FileSize() const override {
    if (file_.Stream() == nullptr) return 0;
    std::fflush(file_.Stream());
    struct stat info {};
    return ::fstat(fileno(file_.Stream()), &info) == 0 ? static_cast<size_t>(info.st_size) : 0;
  }
  void Flush() override {
    if (file_.Stream() != nullptr && std::fflush(file_.Stream()) != 0) file_.Fail(errno);
  }

 private:
  place::OutputSet::File& file_;
};

// Reads what is there; a read-only stream for exporters that look at existing files.
class ReadStream : public Assimp::IOStream {
 public:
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

// Sends every file that an exporter opens for writing into the output set.
class PendingFiles : public Assimp::IOSystem {
 public:
  explicit PendingFiles(place::OutputSet& files) : files_(files) {}

  bool Exists(const char* path) const override {
    std::error_code ec;
    return fs::exists(path, ec);
  }
  char getOsSeparator() const override { return '/'; }

  Assimp::IOStream* Open(const char* path, const char* mode) override {
    if (path == nullptr || mode == nullptr) return nullptr;
    if (std::strchr(mode, 'w') == nullptr && std::strchr(mode, 'a') == nullptr) {
      std::FILE* file = std::fopen(path, "rb");
      return file != nullptr ? new ReadStream(file) : nullptr;
    }
    place::OutputSet::File* file = nullptr;
    const Error error = files_.Open(path, file);
    if (!error.empty()) {
      if (firstError_.empty()) firstError_ = error;
      return nullptr;
    }
    return new PendingStream(*file);
  }

  void Close(Assimp::IOStream* stream) override { delete stream; }

  const Error& FirstError() const { return firstError_; }

 private:
  place::OutputSet& files_;
  Error firstError_;
};

// Flushes a file that another writer made to the disk, so that the rename never exposes data still
// in flight. An empty file counts as not written.
Error SyncFile(const std::string& path, const std::string& target) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0 || ::fsync(fd) != 0) {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    return "cannot write " + target + ": " + std::strerror(error);
  }
  ::close(fd);
  return info.st_size > 0 ? Error() : Error("the exporter wrote nothing");
}

}  // namespace

Error StageScene(const aiScene& scene, const std::string& path, const std::string& formatId, place::OutputSet& set,
                 const ProgressFn& progress) {
  if (scene.mNumMeshes == 0) return "no triangles left to write";
  try {
    // the exporter's files join a set of their own first, so that a failed export leaves the
    // caller's set as it was
    place::OutputSet files;
    std::string openError;
    aiReturn result = aiReturn_FAILURE;
    std::string exportError;
    {
      Assimp::Exporter exporter;
      auto* io = new PendingFiles(files);
      exporter.SetIOHandler(io);  // the exporter owns it
      if (progress) exporter.SetProgressHandler(new ProgressBridge(progress));
      const OutputFormat* format = OutputFormatOfExporter(formatId);
      if (format != nullptr && format->writesByName) {
        // an exporter that writes past the IO handler gets the name of a temporary file of the
        // set, emptied and closed for it
        place::OutputSet::File* file = nullptr;
        openError = files.Open(path, file);
        if (openError.empty()) openError = file->Close();
        if (openError.empty()) result = exporter.Export(&scene, formatId, file->Temp(), 0u);
        if (openError.empty() && result == aiReturn_SUCCESS) openError = SyncFile(file->Temp(), path);
      } else {
        result = exporter.Export(&scene, formatId, path, 0u);
      }
      exportError = exporter.GetErrorString() != nullptr ? exporter.GetErrorString() : "";
      if (openError.empty()) openError = io->FirstError();
    }
    if (!openError.empty()) return openError;
    if (result != aiReturn_SUCCESS) return exportError.empty() ? "Assimp could not write the file" : exportError;
    if (!files.Has(path)) return "the exporter wrote no " + path;
    set.Adopt(files);
    return {};
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return e.what();
  }
}

Error SaveScene(const aiScene& scene, const std::string& path, const std::string& formatId,
                const ProgressFn& progress) {
  place::OutputSet set;
  const Error error = StageScene(scene, path, formatId, set, progress);
  // the main file last, so that it only appears once the files it names are in place
  return error.empty() ? set.Commit({path}) : error;
}

}  // namespace modelopt::io
