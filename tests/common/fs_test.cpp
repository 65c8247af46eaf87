/*
 * Tests the file helpers in a fresh TempDir per test, with the umask pinned at 022 and restored in
 * TearDown. ReadFile returns the bytes or an error worded "step path: system text".
 * WriteFileAtomic writes through a temporary file beside the target and follows symbolic links. It
 * keeps an existing file's mode unless given ExistingMode::kReplace. IsTemporaryName and
 * RemoveTemporaryLeftovers recognise a dot, a non-empty name, ".tmp-" and exactly six letters or
 * digits. MakeDirs creates only the missing folders, with a mode the umask still narrows.
 */
#include "common/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type; lstat reports a
  // symbolic link itself, not its target.
  return st.st_mode & 07777;
}

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<testing::TempDir>();
    // A fixed umask makes the expected modes, such as 0640, independent of the environment running
    // the tests.
    oldMask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldMask_);
    dir_.reset();
  }
  std::string path(const std::string& name) const { return *dir_ / name; }
  void write(const std::string& name, const std::string& text) { std::ofstream(path(name)) << text; }

  std::unique_ptr<testing::TempDir> dir_;
  mode_t oldMask_ = 0;
};

TEST_F(FsTest, ReadFileGivesTheBytesOrAWordedError) {
  // An embedded NUL and a newline show that the read is byte-exact.
  const std::string data("a\0b\n", 4);
  std::ofstream(path("bin"), std::ios::binary) << data;
  auto read = ReadFile(path("bin"));
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(*read, data);

  auto missing = ReadFile(path("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + path("none") + ": No such file or directory");

  auto folder = ReadFile(dir_->path().string());
  ASSERT_FALSE(folder);
  // Opening the folder gets through, so the error is reported with the "read" step, not "open".
  EXPECT_EQ(folder.error().Text(), "read " + dir_->path().string() + ": Is a directory");
}

TEST_F(FsTest, WriteFileAtomicReplacesAndKeepsTheMode) {
  ASSERT_TRUE(WriteFileAtomic(path("new"), "one", 0640));
  EXPECT_EQ(modeOf(path("new")), 0640u);
  EXPECT_EQ(*ReadFile(path("new")), "one");

  ASSERT_EQ(::chmod(path("new").c_str(), 0604), 0);
  // The file already exists at 0604, so the 0640 argument is ignored and 0604 is kept.
  ASSERT_TRUE(WriteFileAtomic(path("new"), "two, longer", 0640));
  EXPECT_EQ(modeOf(path("new")), 0604u);
  EXPECT_EQ(*ReadFile(path("new")), "two, longer");
  ASSERT_TRUE(WriteFileAtomic(path("new"), "", 0640));
  EXPECT_EQ(*ReadFile(path("new")), "");

  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_->path())) ++entries;
  // Only "new" remains in the folder after three writes.
  EXPECT_EQ(entries, 1) << "no temporary file is left";
}

TEST_F(FsTest, WriteFileAtomicFollowsASymbolicLink) {
  write("target", "old");
  ASSERT_EQ(::chmod(path("target").c_str(), 0600), 0);
  fs::create_symlink("target", path("link"));  // relative, as users make them
  ASSERT_TRUE(WriteFileAtomic(path("link"), "new", 0644));
  EXPECT_TRUE(fs::is_symlink(path("link")));
  EXPECT_EQ(*ReadFile(path("target")), "new");
  // The replacement lands on the target, which keeps its 0600 mode, and the link stays a link.
  EXPECT_EQ(modeOf(path("target")), 0600u);
}

TEST_F(FsTest, WriteFileAtomicReportsAMissingFolder) {
  auto written = WriteFileAtomic(path("no/such/file"), "x", 0644);
  ASSERT_FALSE(written);
  // The error names the temporary file the write tried to create in the missing folder.
  EXPECT_TRUE(written.error().Text().starts_with("open " + path("no/such/.file.tmp-"))) << written.error().Text();
}

TEST_F(FsTest, WriteFileAtomicCanReplaceTheModeOfAnExistingFile) {
  write("f", "old");
  ASSERT_EQ(::chmod(path("f").c_str(), 0644), 0);
  ASSERT_TRUE(WriteFileAtomic(path("f"), "new", 0600, ExistingMode::kReplace));
  EXPECT_EQ(modeOf(path("f")), 0600u);
  EXPECT_EQ(*ReadFile(path("f")), "new");
}

TEST_F(FsTest, TemporaryNamesAreOnlyOurs) {
  struct Case {
    const char* name;
    bool ours;
  };
  const Case cases[] = {
      {".app.yaml.tmp-a1B2c3", true},  {".config.yaml.tmp-XXXXXX", true}, {".a.tmp-123456", true},
      {"app.yaml.tmp-a1B2c3", false},  {".app.yaml.tmp-a1B2c", false},   {".app.yaml.tmp-a1B2c3d", false},
      {".app.yaml.tmp-a1B2-3", false}, {".tmp-a1B2c3", false},            {".app.yaml", false},
      {"app.yaml", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsTemporaryName(c.name), c.ours) << c.name;
}

TEST_F(FsTest, RemoveTemporaryLeftoversRemovesOnlyOurFiles) {
  write(".app.yaml.tmp-a1B2c3", "hash");
  write(".config.yaml.tmp-Zz9900", "secret");
  write("app.yaml", "keep");
  write(".keep.tmp-short", "keep");
  fs::create_directory(path(".dir.tmp-abcdef"));
  fs::create_symlink(path("app.yaml"), path(".link.tmp-abcdef"));
  // Only the two regular files count. ".keep.tmp-short" has a five-character suffix, and the
  // directory and the symbolic link are skipped although their names match.
  EXPECT_EQ(RemoveTemporaryLeftovers(dir_->path().string()), 2u);
  EXPECT_FALSE(fs::exists(path(".app.yaml.tmp-a1B2c3")));
  EXPECT_FALSE(fs::exists(path(".config.yaml.tmp-Zz9900")));
  EXPECT_TRUE(fs::exists(path("app.yaml")));
  EXPECT_TRUE(fs::exists(path(".keep.tmp-short")));
  EXPECT_TRUE(fs::is_directory(path(".dir.tmp-abcdef")));
  EXPECT_TRUE(fs::is_symlink(path(".link.tmp-abcdef")));
  // A missing folder gives 0, not an error.
  EXPECT_EQ(RemoveTemporaryLeftovers(path("missing")), 0u);
}

TEST_F(FsTest, MakeDirsCreatesMissingFoldersOnly) {
  ASSERT_TRUE(MakeDirs(path("a/b/c"), 0750));
  EXPECT_EQ(modeOf(path("a")), 0750u);
  EXPECT_EQ(modeOf(path("a/b/c")), 0750u);

  // Existing folders keep their bits, and a trailing slash changes nothing.
  ASSERT_EQ(::chmod(path("a").c_str(), 0700), 0);
  ASSERT_TRUE(MakeDirs(path("a/b/d/"), 0755));
  EXPECT_EQ(modeOf(path("a")), 0700u);
  EXPECT_EQ(modeOf(path("a/b/d")), 0755u);
  ASSERT_TRUE(MakeDirs(path("a"), 0755));
  EXPECT_EQ(modeOf(path("a")), 0700u);

  // The umask still applies, as for any folder the process makes.
  ::umask(077);
  ASSERT_TRUE(MakeDirs(path("masked"), 0755));
  // 0755 with umask 077 leaves 0700.
  EXPECT_EQ(modeOf(path("masked")), 0700u);
}

TEST_F(FsTest, MakeDirsReportsAFileInTheWay) {
  write("plain", "x");
  for (const std::string& target : {path("plain"), path("plain/sub"), path("plain/sub/deeper")}) {
    SCOPED_TRACE(target);
    auto made = MakeDirs(target, 0755);
    ASSERT_FALSE(made);
    // Every target reports the same error, naming the plain file as the first component that is
    // not a folder.
    EXPECT_EQ(made.error().Text(), "mkdir " + path("plain") + ": Not a directory");
  }
}

}  // namespace
}  // namespace qm
