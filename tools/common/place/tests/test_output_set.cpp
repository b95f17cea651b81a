#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "tools/common/place/OutputSet.h"

namespace {

namespace fs = std::filesystem;
using modelopt::place::OutputSet;

class OutputSetTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) / ("output_set_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const char* name) const { return (dir_ / name).string(); }
  std::set<std::string> Entries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename().string());
    return names;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Opens `name` in `set` and writes `text` to it.
  OutputSet::File* Stage(OutputSet& set, const char* name, const std::string& text) {
    OutputSet::File* file = nullptr;
    const modelopt::Error error = set.Open(Path(name), file);
    EXPECT_TRUE(error.empty()) << error;
    if (file != nullptr) {
      EXPECT_TRUE(file->Write(text.data(), text.size()));
    }
    return file;
  }

  fs::path dir_;
};

TEST_F(OutputSetTest, StagesUnderPidNamedTemporariesAndCommitsAll) {
  std::ofstream(Path("a.obj")) << "old";
  OutputSet set;
  Stage(set, "a.obj", "mesh");
  Stage(set, "a.mtl", "materials");
  // nothing is in place before the commit; the temporaries say whose they are
  // .a.<ext>.modelopt-<pid>-<8 hex>.tmp (std::regex is avoided: GCC 12 warns inside it under ASan)
  const auto isTemp = [](const std::string& name) {
    for (const char* ext : {"obj", "mtl"}) {
      const std::string head = std::string(".a.") + ext + ".modelopt-" + std::to_string(::getpid()) + "-";
      if (name.size() != head.size() + 12 || name.compare(0, head.size(), head) != 0) continue;
      const std::string hex = name.substr(head.size(), 8);
      if (hex.find_first_not_of("0123456789abcdef") == std::string::npos && name.substr(head.size() + 8) == ".tmp")
        return true;
    }
    return false;
  };
  int temporaries = 0;
  for (const std::string& name : Entries()) {
    if (name == "a.obj") continue;
    EXPECT_TRUE(isTemp(name)) << name;
    ++temporaries;
  }
  EXPECT_EQ(temporaries, 2);
  EXPECT_EQ(Read(Path("a.obj")), "old");

  const modelopt::Error error = set.Commit({Path("a.obj")});
  ASSERT_TRUE(error.empty()) << error;
  EXPECT_EQ(Entries(), (std::set<std::string>{"a.obj", "a.mtl"}));
  EXPECT_EQ(Read(Path("a.obj")), "mesh");
  EXPECT_EQ(Read(Path("a.mtl")), "materials");
}

TEST_F(OutputSetTest, AWriteErrorFailsTheWholeSet) {
  std::ofstream(Path("b.ply")) << "old";
  const std::set<std::string> before = Entries();
  OutputSet set;
  Stage(set, "a.ply", "fine");
  Stage(set, "b.ply", "cut short")->Fail(ENOSPC);
  const modelopt::Error error = set.Commit();
  EXPECT_NE(error.find(Path("b.ply")), std::string::npos) << error;
  EXPECT_NE(error.find(std::strerror(ENOSPC)), std::string::npos) << error;
  EXPECT_EQ(Entries(), before);
  EXPECT_EQ(Read(Path("b.ply")), "old");
}

TEST_F(OutputSetTest, NamedLastAreRenamedAfterTheOthers) {
  // the rename of "side" fails (its target became a directory that is not empty): "main", named
  // last, must not be in place then, although it was opened first
  OutputSet set;
  Stage(set, "main", "m");
  Stage(set, "side", "s");
  Stage(set, "other", "o");
  fs::create_directories(dir_ / "side" / "inner");
  const modelopt::Error error = set.Commit({Path("main")});
  EXPECT_NE(error.find("cannot rename into " + Path("side")), std::string::npos) << error;
  EXPECT_EQ(Entries(), (std::set<std::string>{"side"}));
}

TEST_F(OutputSetTest, OpenRefusesADirectoryAndReopeningWritesAnew) {
  fs::create_directories(dir_ / "taken");
  OutputSet set;
  OutputSet::File* file = nullptr;
  const modelopt::Error error = set.Open(Path("taken"), file);
  EXPECT_EQ(file, nullptr);
  EXPECT_NE(error.find("Is a directory"), std::string::npos) << error;

  // an exporter that opens a name a second time, after closing it, replaces what it wrote
  Stage(set, "x.obj", "first")->Close();
  Stage(set, "x.obj", "second");
  ASSERT_EQ(set.Commit(), "");
  EXPECT_EQ(Entries(), (std::set<std::string>{"taken", "x.obj"}));
  EXPECT_EQ(Read(Path("x.obj")), "second");
}

TEST_F(OutputSetTest, DiscardAndUnlinkTemporariesLeaveTargetsAlone) {
  std::ofstream(Path("kept.stl")) << "old";
  {
    OutputSet set;
    Stage(set, "kept.stl", "new");
    Stage(set, "fresh.stl", "new");
    // what a signal handler does: the temporaries go, the set may still discard afterwards
    modelopt::place::UnlinkTemporaries();
    EXPECT_EQ(Entries(), (std::set<std::string>{"kept.stl"}));
  }
  EXPECT_EQ(Read(Path("kept.stl")), "old");

  // a set left uncommitted removes its files when it goes
  {
    OutputSet set;
    Stage(set, "fresh.stl", "new");
  }
  EXPECT_EQ(Entries(), (std::set<std::string>{"kept.stl"}));
  // renamed files are no longer anyone's temporaries
  OutputSet set;
  Stage(set, "fresh.stl", "new");
  ASSERT_EQ(set.Commit(), "");
  modelopt::place::UnlinkTemporaries();
  EXPECT_EQ(Entries(), (std::set<std::string>{"kept.stl", "fresh.stl"}));
}

// A whole file staged at once (what the preview's PNG and other ready-made bytes go through): a new
// file gets the usual permissions, a replaced one keeps its mode, and a target that cannot be made
// leaves the set and the directory as they were.
TEST_F(OutputSetTest, StageFileAddsWholeFilesAndFailsWithoutATrace) {
  const std::string bytes = "\x89PNG whole";
  std::ofstream(Path("old.png")) << "old contents";
  fs::permissions(Path("old.png"), fs::perms(0604));
  OutputSet set;
  const mode_t mask = umask(027);
  modelopt::Error error = modelopt::place::StageFile(set, Path("new.png"), bytes.data(), bytes.size());
  if (error.empty()) error = modelopt::place::StageFile(set, Path("old.png"), bytes.data(), bytes.size());
  umask(mask);
  ASSERT_EQ(error, "");

  fs::create_directories(dir_ / "taken.png");
  std::ofstream(Path("file")) << "x";
  struct Row {
    const char* name;
    std::string path;
    const char* cause;
  } rows[] = {
      {"missing_directory", Path("missing/out.png"), "No such file or directory"},
      {"path_is_a_directory", Path("taken.png"), "Is a directory"},
      {"parent_is_a_file", Path("file/out.png"), "Not a directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    error = modelopt::place::StageFile(set, row.path, bytes.data(), bytes.size());
    EXPECT_NE(error.find(row.path), std::string::npos) << error;
    EXPECT_NE(error.find(row.cause), std::string::npos) << error;
  }
  EXPECT_EQ(set.Targets(), (std::vector<std::string>{Path("new.png"), Path("old.png")}));
  ASSERT_EQ(set.Commit(), "");
  EXPECT_EQ(Entries(), (std::set<std::string>{"new.png", "old.png", "taken.png", "file"}));
  EXPECT_TRUE(fs::is_empty(dir_ / "taken.png"));
  EXPECT_EQ(Read(Path("new.png")), bytes);
  EXPECT_EQ(Read(Path("old.png")), bytes);
  EXPECT_EQ(fs::status(Path("new.png")).permissions(), fs::perms(0640));
  EXPECT_EQ(fs::status(Path("old.png")).permissions(), fs::perms(0604));
}

}  // namespace
