/*
 * Tests the helpers that keep file work inside a storage root: lexical path cleaning, the check
 * that a target stays under a base, name, extension and folder checks, and the file operations
 * built on them. The pure helpers are driven by tables of cases, each shown through SCOPED_TRACE
 * when it fails. The file tests run in the CoreFiles fixture, whose TempDir gives each test an
 * empty folder. Many of them also check the folder listing afterwards, so a temporary file left
 * behind by a write fails the test. The walk one folder at a time, used where openat2 is absent,
 * gets its own test of the same escapes.
 */
#include "files/core_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/fs.h"
#include "files/atomic_file.h"
#include "support/temp_dir.h"

namespace qm::files {
namespace {

using testing::TempDir;

// "/a/../../b" climbs past the root, where ".." stays at "/", giving "/b"; in a relative path the
// extra ".." is kept, so "a/../../x" gives "../x". "..a.yaml" is an ordinary name, not a parent
// step.
TEST(CleanPath, ResolvesElementsLexically) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", "."},           {"/", "/"},          {"a//b/./c/", "a/b/c"}, {"/a/../../b", "/b"},
      {"a/../../x", "../x"}, {"/srv/core/../etc", "/srv/etc"}, {"..a.yaml", "..a.yaml"}, {"./", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.out);
  }
}

// "/srv/corex/a.yaml" shares the base's text prefix yet is refused, so the base must match whole
// elements. "sub/..b.yaml" is allowed because only the start of the relative path is checked for
// "..".
TEST(IsPathSafe, KeepsTargetsInsideBase) {
  struct Case {
    std::string_view target;
    bool safe;
  };
  const Case cases[] = {
      {"/srv/core/a.yaml", true},         {"/srv/core/sub/a.yaml", true},  {"/srv/core", true},
      {"/srv/core/./a.yaml", true},       {"/srv/core/../etc/passwd", false}, {"/srv/other/a.yaml", false},
      {"/srv/core/..a.yaml", false},  // the relative path begins with ".."
      {"/srv/corex/a.yaml", false},       {"/srv/core/a/../../x", false},  {"/srv/core/sub/..b.yaml", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(isPathSafe(c.target, "/srv/core"), c.safe);
  }
  // A base of "/" accepts any absolute target.
  EXPECT_TRUE(isPathSafe("/x/a.yaml", "/"));
  // Relative paths are taken from the current directory.
  EXPECT_TRUE(isPathSafe("core/a.yaml", "core"));
  // "core/../a.yaml" cleans to "a.yaml", which lies beside "core", not in it.
  EXPECT_FALSE(isPathSafe("core/../a.yaml", "core"));
}

// Only a trailing ".yaml" or ".yml" in exact lower case counts. "a.yaml/" ends in a slash and
// "a.d/x" has no extension in its last element, so both fail, and so does the empty name.
TEST(NameCheck, LooksAtTheExtensionOnly) {
  struct Case {
    std::string_view name;
    bool yaml;
  };
  const Case cases[] = {
      {"a.yaml", true},  {"a.yml", true},       {".yaml", true},     {".yml", true},   {"sub/a.yaml", true},
      {"a.YAML", false}, {"a.json", false},     {"a", false},        {"a.yaml.bak", false},
      {"a.d/x", false},  {"..a.yaml", true},    {"a.yaml/", false},  {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hasYamlExtension(c.name), c.yaml);
  }
}

// The name must match exactly: a hyphen in place of the underscore, or a capital letter, is
// refused.
TEST(ValidateDir, AcceptsTheThreeFoldersOnly) {
  EXPECT_TRUE(validateDir("configs"));
  EXPECT_TRUE(validateDir("proxy_providers"));
  EXPECT_TRUE(validateDir("rule_providers"));
  EXPECT_FALSE(validateDir("proxy-providers"));
  EXPECT_FALSE(validateDir("Configs"));
  EXPECT_FALSE(validateDir(""));
}

// Only the "configs" folder can hold the active config, and the joined path is compared to the
// stored one as plain bytes, so the stored path must already be clean.
TEST(ActiveConfig, MatchesTheJoinedPathByteForByte) {
  EXPECT_TRUE(isActiveConfig("configs", "/w/configs/c.yaml", "/w/configs/c.yaml"));
  EXPECT_FALSE(isActiveConfig("proxy_providers", "/w/configs/c.yaml", "/w/configs/c.yaml"));
  // A stored path that is not clean never matches.
  EXPECT_FALSE(isActiveConfig("configs", "/w/configs/c.yaml", "/w//configs/c.yaml"));
  EXPECT_EQ(baseName("/w/configs/c.yaml"), "c.yaml");
  // An empty path has the base name ".".
  EXPECT_EQ(baseName(""), ".");
}

class CoreFiles : public ::testing::Test {
 protected:
  // Joins a name onto the test's temporary folder.
  std::string path(const std::string& name) const { return dir_ / name; }
  void put(const std::string& name, const std::string& text) { std::ofstream(path(name)) << text; }
  // The result of stat is not checked: on failure the zeroed struct gives mode 0. The 07777 mask
  // keeps the permission, setuid, setgid and sticky bits and drops the file type.
  static mode_t modeOf(const std::string& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  // Names in the folder, the temporary ones included.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) out.push_back(e.path().filename());
    // Sorted, so comparisons do not depend on the order the directory gives.
    std::sort(out.begin(), out.end());
    return out;
  }
  TempDir dir_;
};

// Only regular files are listed. The directory, both symlinks (even the one to the regular
// "a.txt"), the link to a device and the FIFO are skipped. The sort is by byte, so "B.yml" comes
// before "a.txt".
TEST_F(CoreFiles, ListsRegularFilesInByteOrder) {
  put("b.yaml", "");
  put("a.txt", "");
  put("B.yml", "");
  std::filesystem::create_directory(path("sub.yaml"));
  std::filesystem::create_symlink("a.txt", path("link"));
  std::filesystem::create_symlink("/dev/zero", path("zero.yaml"));
  ASSERT_EQ(::mkfifo(path("pipe.yaml").c_str(), 0600), 0);
  auto names = ListFiles(dir_.path());
  ASSERT_TRUE(names) << names.error().Text();
  EXPECT_EQ(*names, (std::vector<std::string>{"B.yml", "a.txt", "b.yaml"}));

  // A missing folder is an error whose text gives the call, the path and the system's message.
  auto missing = ListFiles(path("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + path("none") + ": No such file or directory");
}

TEST_F(CoreFiles, CreateRefusesAnExistingNameAndLeavesNoTemporaryFile) {
  ::umask(022);
  ASSERT_EQ(CreateFile(path("a.yaml"), "one"), true);
  EXPECT_EQ(ReadFile(path("a.yaml")).value(), "one");
  EXPECT_EQ(modeOf(path("a.yaml")), 0644u);
  // A second create on the same name returns false and leaves both the content and the listing as
  // they were, so no temporary file stays behind.
  EXPECT_EQ(CreateFile(path("a.yaml"), "two"), false);
  EXPECT_EQ(ReadFile(path("a.yaml")).value(), "one");
  EXPECT_EQ(entries(), std::vector<std::string>{"a.yaml"});
  // A missing parent folder makes the create fail.
  EXPECT_FALSE(CreateFile(path("none/a.yaml"), "x"));
}

TEST_F(CoreFiles, ReplaceKeepsModeAndNeverWritesThroughALink) {
  const std::string root = dir_.path();
  put("a.yaml", "old");
  ::chmod(path("a.yaml").c_str(), 0600);
  // The new content keeps the file's earlier 0600 mode rather than taking the umask default.
  ASSERT_TRUE(ReplaceContent(root, path("a.yaml"), "new"));
  EXPECT_EQ(ReadFile(path("a.yaml")).value(), "new");
  EXPECT_EQ(modeOf(path("a.yaml")), 0600u);

  // Replacing through a link fails with kInvalidInput. The link stays a link, its target keeps the
  // old text, and no temporary file is left in the folder.
  std::filesystem::create_symlink("a.yaml", path("l.yaml"));
  auto through = ReplaceContent(root, path("l.yaml"), "through");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().Code(), ErrorCode::kInvalidInput);
  EXPECT_TRUE(std::filesystem::is_symlink(path("l.yaml")));
  EXPECT_EQ(ReadFile(path("a.yaml")).value(), "new");
  EXPECT_EQ(entries(), (std::vector<std::string>{"a.yaml", "l.yaml"}));
}

// Links, pipes and devices are never opened as files, nor a path whose
// folder leads out of the root; a pipe without a writer does not hang.
TEST_F(CoreFiles, OpenRegularTakesRegularFilesBelowTheRootOnly) {
  // A second folder outside the root, reachable only through the "out" link.
  TempDir outside;
  std::ofstream(outside.path() / "secret.yaml") << "outside";
  const std::string root = path("work");
  std::filesystem::create_directories(root + "/configs");
  std::ofstream(root + "/configs/a.yaml") << "a";
  std::filesystem::create_symlink("a.yaml", root + "/configs/link.yaml");
  std::filesystem::create_symlink("/dev/zero", root + "/configs/zero.yaml");
  std::filesystem::create_symlink(outside.path(), root + "/out");
  ASSERT_EQ(::mkfifo((root + "/configs/pipe.yaml").c_str(), 0600), 0);
  struct Case {
    std::string name;
    bool opens;
  };
  const Case cases[] = {
      {"configs/a.yaml", true},   {"configs/link.yaml", false}, {"configs/zero.yaml", false},
      {"configs/pipe.yaml", false}, {"out/secret.yaml", false}, {"configs", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fd = OpenRegular(root, root + "/" + c.name, O_RDONLY);
    EXPECT_EQ(fd.has_value(), c.opens) << (fd ? "" : fd.error().Text());
    if (!c.opens) {
      EXPECT_EQ(fd.error().Code(), ErrorCode::kInvalidInput) << fd.error().Text();
    }
    // ReadContent with a root applies the same rules as OpenRegular.
    auto content = ReadContent(root, root + "/" + c.name);
    EXPECT_EQ(content.has_value(), c.opens);
  }
  EXPECT_EQ(ReadContent(root, root + "/configs/a.yaml").value(), "a");
  // A name that simply does not exist below the root gives kNotFound rather than kInvalidInput.
  EXPECT_EQ(OpenRegular(root, root + "/configs/none.yaml", O_RDONLY).error().Code(), ErrorCode::kNotFound);
}

// Kernels before 5.6 have no openat2: the walk one folder at a time must
// refuse the same escapes.
TEST_F(CoreFiles, OpenBeneathStepwiseNeverFollowsALinkOnTheWay) {
  TempDir outside;
  std::filesystem::create_directories(outside.path() / "deep");
  std::ofstream(outside.path() / "deep" / "secret.yaml") << "outside";
  const std::string root = path("work");
  std::filesystem::create_directories(root + "/configs/sub");
  std::ofstream(root + "/configs/sub/a.yaml") << "a";
  std::filesystem::create_symlink(outside.path(), root + "/out");
  std::filesystem::create_symlink("sub", root + "/configs/inner");
  std::filesystem::create_symlink("sub/a.yaml", root + "/configs/link.yaml");
  struct Case {
    std::string relative;
    int error;  // 0: opens
  };
  // Any link on the way or at the end gives ELOOP, and any ".." gives EXDEV even when it leads
  // back inside. A missing folder gives ENOENT. Doubled slashes and "." elements are accepted.
  const Case cases[] = {
      {"configs/sub/a.yaml", 0},        {"configs//sub/./a.yaml", 0},  {"out/deep/secret.yaml", ELOOP},
      {"configs/inner/a.yaml", ELOOP},  {"configs/link.yaml", ELOOP},  {"configs/../configs/sub/a.yaml", EXDEV},
      {"configs/none/a.yaml", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    // Cleared so that the errno read after a failed open comes from this call.
    errno = 0;
    UniqueFd fd(OpenBeneathStepwise(root, c.relative, O_RDONLY | O_CLOEXEC));
    const int error = fd.valid() ? 0 : errno;
    EXPECT_EQ(error, c.error) << std::strerror(error);
  }
}

// 250 letters plus ".yaml" is 255 bytes and is accepted; 256 bytes is refused. Control bytes (CR,
// LF, NUL, tab, DEL) are refused, while spaces, quotes, semicolons and bytes above 0x7f are
// accepted.
TEST(FileNames, ControlCharactersAndLongNamesAreRefused) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"config.yaml", true},
      {"caf\xc3\xa9 \"x\";.yaml", true},
      {std::string(250, 'n') + ".yaml", true},
      {std::string(251, 'n') + ".yaml", false},
      {"", false},
      {"x\r\nSet-Cookie: a=b.yaml", false},
      {std::string("act\0.yaml", 9), false},
      {"tab\t.yaml", false},
      {"del\x7f.yaml", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidName(c.name), c.valid) << c.name.size();
}

TEST_F(CoreFiles, LookUpRenameRemoveAndContentLimit) {
  put("a.yaml", "x");
  std::filesystem::create_symlink("gone", path("dangling.yaml"));
  // A dangling link counts as present, so LookUp looks at the entry itself, not at its target. A
  // path below a regular file counts as missing rather than as an error.
  EXPECT_EQ(LookUp(path("a.yaml")), Presence::kPresent);
  EXPECT_EQ(LookUp(path("dangling.yaml")), Presence::kPresent);
  EXPECT_EQ(LookUp(path("b.yaml")), Presence::kMissing);
  EXPECT_EQ(LookUp(path("a.yaml/b")), Presence::kMissing);

  put("b.yaml", "y");
  // An existing target is refused and keeps its content, as the read of b.yaml below shows.
  EXPECT_EQ(RenameNoReplace(path("a.yaml"), path("b.yaml")), false);
  ASSERT_EQ(RenameNoReplace(path("a.yaml"), path("c.yaml")), true);
  EXPECT_EQ(ReadFile(path("b.yaml")).value(), "y");
  ASSERT_TRUE(RemoveFile(path("c.yaml")));
  // Removing a name that is already gone gives kNotFound, with the call and path in the text.
  EXPECT_EQ(RemoveFile(path("c.yaml")).error().Text(), "remove " + path("c.yaml") + ": No such file or directory");
  EXPECT_EQ(RemoveFile(path("c.yaml")).error().Code(), ErrorCode::kNotFound);

  // truncate makes the file one byte over kMaxContentSize without writing it. ReadContent with
  // only a path refuses it with the system's file-too-large message.
  ASSERT_EQ(::truncate(path("b.yaml").c_str(), kMaxContentSize + 1), 0);
  auto big = ReadContent(path("b.yaml"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "read " + path("b.yaml") + ": File too large");
  // A missing file fails at the open step.
  EXPECT_EQ(ReadContent(path("none.yaml")).error().Text(),
            "open " + path("none.yaml") + ": No such file or directory");
}

TEST_F(CoreFiles, EnsureFoldersMakesTheThreeFolders) {
  // Making the folders a second time also succeeds. When the given path is a regular file, the
  // call fails.
  ASSERT_TRUE(EnsureFolders(path("work")));
  for (std::string_view f : kFolders) EXPECT_TRUE(std::filesystem::is_directory(path("work/" + std::string(f))));
  EXPECT_TRUE(EnsureFolders(path("work")));
  put("file", "");
  EXPECT_FALSE(EnsureFolders(path("file")));
}

// While it is written, the file is a hidden ".a.yaml.tmp-" entry with mode 0600, and "a.yaml"
// itself does not exist yet. Leaving the scope without committing removes the temporary entry.
TEST_F(CoreFiles, AtomicFileIsPrivateWhileWrittenAndGoneWhenAbandoned) {
  {
    auto file = AtomicFile::Create(path("a.yaml"));
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->Write("part"));
    auto names = entries();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with(".a.yaml.tmp-"));
    EXPECT_EQ(modeOf(path(names[0])), 0600u);
  }
  EXPECT_TRUE(entries().empty());
}

}  // namespace
}  // namespace qm::files
