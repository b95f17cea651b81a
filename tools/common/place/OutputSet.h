// The one way modelopt puts files on disk: every output (a mesh file, the side files its exporter
// writes, the preview PNG) is first written in full under a temporary name beside its target,
// synced, and renamed onto the target only when the whole set is complete. An existing target is
// therefore replaced by a complete file or not at all, and a failure leaves no file behind.
//
// Temporary names: `.<target's file name>.modelopt-<process id>-<8 hex digits>.tmp`, in the
// target's directory (so the rename never crosses a file system). The process id lets a later run
// tell whose leftovers a temporary file is; every temporary file that is open or written but not
// yet renamed is also held in a process-wide registry, which UnlinkTemporaries empties (for
// clean-up on a signal).
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "tools/common/Error.h"
#include "tools/common/place/Target.h"

namespace modelopt::place {

struct Registration;

class OutputSet {
 public:
  // The cached pages of the file a target replaces, dropped on a thread of its own while the new
  // file is written: the file stays as it is on disk, and the rename that replaces it no longer
  // frees its pages on the way to the result. Waited for before the rename and when destroyed.
  class CacheDrop {
   public:
    CacheDrop() = default;
    CacheDrop(CacheDrop&&) = default;
    CacheDrop& operator=(CacheDrop&&) = delete;
    ~CacheDrop() { Wait(); }
    // Starts dropping the pages of the regular file `path`; does nothing where no thread starts.
    // Call with the stop signals blocked: the thread inherits the mask and never runs a handler.
    void Start(const std::string& path);
    void Wait();

   private:
    std::thread thread_;
  };

  // One file of the set, open for writing (and reading back) under its temporary name.
  class File {
   public:
    const std::string& Target() const { return target_; }
    const std::string& Temp() const { return temp_; }
    // The open stream; null once the file is closed.
    std::FILE* Stream() const { return stream_; }
    // Records a failed write, flush or seek (errno; 0 counts as EIO). Only the first one is kept;
    // Commit reports it.
    void Fail(int error);
    // Writes `size` bytes; a short write is recorded through Fail. False once any write failed.
    bool Write(const void* data, std::size_t size);
    // Flushes the stream, syncs the file to the disk and closes it; later writes fail. Returns the
    // first error recorded on the file, now or before, as "cannot write TARGET: cause".
    Error Close();

   private:
    friend class OutputSet;
    std::string target_;
    std::string real_;  // where the file goes: the target with its symbolic links resolved
    TargetKind kind_ = TargetKind::kNew;
    std::string temp_;
    std::FILE* stream_ = nullptr;
    int error_ = 0;
    std::size_t unstarted_ = 0;  // bytes written since the disk write was last started
    Registration* registration_ = nullptr;
    CacheDrop replaced_;  // the pages of the file this one replaces
  };

  OutputSet() = default;
  OutputSet(const OutputSet&) = delete;
  OutputSet& operator=(const OutputSet&) = delete;
  // Discards whatever was not committed.
  ~OutputSet();

  // Creates an empty temporary file for `target` and sets `file` to it (valid until Commit or
  // Discard). A symbolic link is resolved, and the temporary file made beside the real file, which
  // is the one replaced. A device, FIFO or socket, and "-" (standard output), are never replaced:
  // their temporary file lies in $TMPDIR (or /tmp), and Commit copies it to them. A new target gets
  // the usual permissions (the umask applies), a regular file being replaced keeps its mode. A
  // target already in the set whose file is closed is dropped first, so that opening a name twice
  // writes it anew. Does not create directories. Fails, with `file` null, for a target that
  // ResolveTarget refuses and when the temporary file cannot be made.
  Error Open(const std::string& target, File*& file);

  // Moves every file of `other` to the end of this set; pointers to them stay valid.
  void Adopt(OutputSet& other) { files_.splice(files_.end(), other.files_); }

  // True when the set holds a file for `target`, spelled the same.
  bool Has(const std::string& target) const;
  // The file for `target`, spelled the same, or null.
  File* Find(const std::string& target);
  // The targets of the set, in the order they were opened.
  std::vector<std::string> Targets() const;
  // Removes the file for `target` from the set (its temporary file goes); false when there is none.
  bool Drop(const std::string& target);

  // Closes every file, then renames each onto its target: the others first, then those named in
  // `last`, in that order (a name that is not in the set is passed over). The renames are made
  // holding an exclusive lock (flock) on each directory they go to, so that two runs writing the
  // same files never mix their sets, and with SIGINT, SIGTERM and SIGHUP held back, so that a
  // signal finds the set in place whole or not at all. Files for devices, FIFOs and standard output
  // are copied to them afterwards. A write error of any file fails the whole set before anything
  // is renamed. A failed rename or copy stops there: the files placed before it stay, the rest are
  // removed. The set is empty afterwards either way.
  // `underLock`, when given, runs once the locks are held and before anything is renamed: a check of
  // what is on disk then (an error from it fails the set, and nothing is renamed).
  Error Commit(const std::vector<std::string>& last = {}, const std::function<Error()>& underLock = {});

  // Closes and removes every temporary file; the targets stay as they were.
  void Discard();

 private:
  std::list<File> files_;  // a list: callers hold pointers to its elements
};

// Where the temporary files of devices, FIFOs and standard output lie: $TMPDIR, or /tmp.
std::string TemporaryDirectory();

// Adds `target` to `set` holding `size` bytes, written, synced and closed under its temporary name;
// committing the set puts it in place. Fails, with `set` as it was, where Open or the write fails.
Error StageFile(OutputSet& set, const std::string& target, const void* data, std::size_t size);

// Writes `size` bytes to `target` through an output set of its own and commits it.
Error WriteFile(const std::string& target, const void* data, std::size_t size);

// Removes every temporary file of this process that no set has renamed or removed yet. Safe to call
// from a signal handler (it only reads the registry and calls unlink); the files stay registered,
// so the sets that own them may still discard them later.
void UnlinkTemporaries() noexcept;

}  // namespace modelopt::place
