// Where a target path leads, and the directory lock an output set is renamed in under.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tools/modelopt/place/OutputSet.h"
#include "tools/modelopt/place/Target.h"

namespace {

namespace fs = std::filesystem;
using modelopt::place::ResolveTarget;
using modelopt::place::TargetKind;

// Each test works in a small tree of files, links and a fifo built afresh. The directory name
// holds only the process id, so the tests of one process share one path; SetUp therefore clears
// what is there before it builds, and TearDown removes the tree again.
class PlacingTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) / ("placing_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "real");
    std::ofstream(dir_ / "real" / "file.ply") << "x";
    std::ofstream(dir_ / "plain") << "x";
    // Link texts are relative, and a relative link is followed from the directory that holds it:
    // "real/file.ply" leads to dir_/real/file.ply whatever the working directory is.
    fs::create_symlink("real/file.ply", dir_ / "link");
    fs::create_symlink("link", dir_ / "link2");
    fs::create_symlink("real/new.ply", dir_ / "dangling");
    // These two links name each other, so following either one never reaches a file.
    fs::create_symlink("loop_b", dir_ / "loop_a");
    fs::create_symlink("loop_a", dir_ / "loop_b");
    ::mkfifo((dir_ / "fifo").c_str(), 0644);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

TEST_F(PlacingTest, TargetsResolveToWhatTheBytesReplace) {
  struct Case {
    const char* name;
    std::string path;
    TargetKind kind;
    std::string real;   // empty: not checked
    const char* error;  // part of the message; null when the path can be written
  };
  // In the rows with an error text, the kind and the empty real path are fillers: the loop moves
  // on before it compares them.
  const Case cases[] = {
      {"new file", Path("new.ply"), TargetKind::kNew, Path("new.ply"), nullptr},
      {"regular file", Path("plain"), TargetKind::kRegular, Path("plain"), nullptr},
      {"link", Path("link"), TargetKind::kRegular, Path("real/file.ply"), nullptr},
      {"link to a link", Path("link2"), TargetKind::kRegular, Path("real/file.ply"), nullptr},
      {"dangling link", Path("dangling"), TargetKind::kNew, Path("real/new.ply"), nullptr},
      {"fifo", Path("fifo"), TargetKind::kStream, Path("fifo"), nullptr},
      {"device", "/dev/null", TargetKind::kStream, "/dev/null", nullptr},
      {"standard output", "-", TargetKind::kStdout, "-", nullptr},
      {"loop", Path("loop_a"), TargetKind::kNew, "", "Too many levels of symbolic links"},
      {"directory", Path("real"), TargetKind::kNew, "", "a file name is needed"},
      {"trailing slash", Path("nothing/"), TargetKind::kNew, "", "a file name is needed"},
      {"missing parent", Path("no/such/x.ply"), TargetKind::kNew, "", "does not exist"},
      {"parent is a file", Path("plain/x.ply"), TargetKind::kNew, "", "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const modelopt::place::Target target = ResolveTarget(c.path);
    if (c.error != nullptr) {
      // Matching a part leaves the rest of the message free to change. A path that is accepted by
      // mistake fails here too, as an empty error contains none of these texts.
      EXPECT_NE(target.error.find(c.error), std::string::npos) << target.error;
      continue;
    }
    EXPECT_EQ(target.error, "");
    EXPECT_EQ(target.kind, c.kind);
    // Normalising goes by the text alone and asks the file system nothing, so "a/./b" equals "a/b"
    // while a link left unresolved still shows as a difference.
    EXPECT_EQ(fs::path(target.real).lexically_normal(), fs::path(c.real).lexically_normal());
  }
}

// Another user's link, or a link of one's own to another user's file, is not followed: in a shared
// folder such as /tmp it would steer the write onto any file the runner may write.
TEST_F(PlacingTest, LinksAreFollowedOnlyWhenTheyAndTheirFileBelongToTheRunnerOrRoot) {
  const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
  std::ofstream(dir_ / "real" / "theirs.ply") << "x";
  fs::create_symlink("real/theirs.ply", dir_ / "to_theirs");
  fs::create_symlink("real/file.ply", dir_ / "their_link");
  fs::create_symlink("their_link", dir_ / "to_their_link");
  fs::create_symlink("real/none.ply", dir_ / "their_dangling");
  if (::chown((dir_ / "real" / "theirs.ply").c_str(), other, static_cast<gid_t>(-1)) != 0 ||
      ::lchown((dir_ / "their_link").c_str(), other, static_cast<gid_t>(-1)) != 0 ||
      ::lchown((dir_ / "their_dangling").c_str(), other, static_cast<gid_t>(-1)) != 0) {
    GTEST_SKIP() << "giving a file to another user needs root";
  }
  struct Case {
    const char* name;
    std::string path;
    const char* error;  // part of the message; null when the path can be written
  } cases[] = {
      {"own link to own file", Path("link"), nullptr},
      {"own link to another user's file", Path("to_theirs"), "leads to a file of user"},
      {"another user's link to own file", Path("their_link"), "their_link belongs to user"},
      {"own link to another user's link", Path("to_their_link"), "their_link belongs to user"},
      {"another user's dangling link", Path("their_dangling"), "their_dangling belongs to user"},
      {"another user's file, named itself", Path("real/theirs.ply"), nullptr},
      {"root's link to a device", "/dev/stdout", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const modelopt::place::Target target = ResolveTarget(c.path);
    if (c.error == nullptr) {
      EXPECT_EQ(target.error, "");
    } else {
      EXPECT_NE(target.error.find(c.error), std::string::npos) << target.error;
    }
  }
}

TEST_F(PlacingTest, CommitRenamesUnderTheDirectoryLock) {
  modelopt::place::OutputSet set;
  for (const char* name : {"a.gltf", "a.bin"}) {
    modelopt::place::OutputSet::File* file = nullptr;
    ASSERT_EQ(set.Open(Path(name), file), "");
    // Five bytes fit both names: "a.bin" has exactly five characters and "a.gltf" six.
    ASSERT_TRUE(file->Write(name, 5));
  }
  // another run's lock on the directory, through a descriptor of its own
  const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  // flock ties the lock to the open file description, not to the process, so this second open of
  // the directory shuts out the commit thread although both run in one process.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // The main thread reads this flag while the commit thread may be writing it, hence the atomic.
  // The plain `error` is read only after join().
  std::atomic<bool> done{false};
  modelopt::Error error = "not run";
  std::thread commit([&] {
    error = set.Commit({Path("a.gltf")});
    done = true;
  });
  // The wait gives Commit time to reach the lock. From here to join() only EXPECT checks are used:
  // a failing ASSERT would return and destroy a joinable thread, which ends the program.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load());
  EXPECT_FALSE(fs::exists(dir_ / "a.gltf"));
  EXPECT_FALSE(fs::exists(dir_ / "a.bin"));
  ::flock(fd, LOCK_UN);
  ::close(fd);
  commit.join();
  EXPECT_EQ(error, "");
  EXPECT_TRUE(fs::exists(dir_ / "a.gltf"));
  EXPECT_TRUE(fs::exists(dir_ / "a.bin"));
}

TEST_F(PlacingTest, ALinkKeepsPointingAtTheFileThatWasReplaced) {
  modelopt::place::OutputSet set;
  modelopt::place::OutputSet::File* file = nullptr;
  ASSERT_EQ(set.Open(Path("link2"), file), "");
  // the temporary file lies beside the real file, so that the rename stays on its file system
  EXPECT_EQ(fs::path(file->Temp()).parent_path(), dir_ / "real");
  ASSERT_TRUE(file->Write("new", 3));
  ASSERT_EQ(set.Commit(), "");
  // A rename onto the path of link2 itself would put a regular file in the link's place; both
  // links must survive and only the file at their end change.
  EXPECT_TRUE(fs::is_symlink(dir_ / "link2"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
  std::ifstream in(dir_ / "real" / "file.ply");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "new");
}

}  // namespace
