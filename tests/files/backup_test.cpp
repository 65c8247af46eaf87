/*
 * Tests WriteBackup, RestoreBackup, RecoverRestore, backupFileName and the temp-file helpers, each
 * test using a fresh folder. The Backup fixture puts files under work_ inside a TempDir and writes
 * archives to backup.tar.gz beside it. Restores read from a file written from bytes, so every
 * restore goes through a real descriptor. Archives come either from WriteBackup, read back with
 * ReadTarGz, or from MakeTarGz and the other builders for crafted, hostile or cut inputs. Failures
 * are matched by RestoreFailure kind and by error text, and failing cases also check that the
 * folder is left unchanged.
 */
#include "files/backup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stop_token>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "common/fs.h"
#include "files/archive_helpers.h"
#include "files/atomic_file.h"
#include "support/temp_dir.h"

namespace qm::files {
namespace {

namespace fs = std::filesystem;
using testing::MakeTarGz;
using testing::ReadTarGz;
using testing::TarEntry;
using testing::TempDir;

class Backup : public ::testing::Test {
 protected:
  // With umask 022, new files are 0644 and new folders 0755, which the mode checks in the restore
  // tests rely on.
  void SetUp() override {
    ::umask(022);
    work_ = dir_ / "work";
    fs::create_directories(work_);
  }
  // Creates the parent folders, writes the text, then chmods. The mode is therefore exact whatever
  // the umask, including setuid bits such as 04755.
  void put(const std::string& name, const std::string& text, mode_t mode = 0644) {
    const std::string path = work_ + "/" + name;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
  }
  // The archive sits outside work_, so a backup never walks into its own output.
  std::string archivePath() const { return dir_ / "backup.tar.gz"; }
  Result<> backup() {
    // O_TRUNC lets a test reuse the path and still start from an empty file.
    UniqueFd fd(::open(archivePath().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    return WriteBackup(work_, fd.get());
  }
  // Writes the bytes to upload.tar.gz, outside work_, and restores from it. Each call overwrites
  // the same upload file.
  std::expected<RestoreCount, RestoreError> restoreBytes(const std::string& bytes) {
    const std::string path = dir_ / "upload.tar.gz";
    std::ofstream(path, std::ios::binary) << bytes;
    return restoreFile(path);
  }
  // Defaults to no limits set by the test and no staged check.
  std::expected<RestoreCount, RestoreError> restoreFile(const std::string& path, const ArchiveOptions& options = {},
                                                       const StagedCheck& check = nullptr) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return RestoreBackup(fd.get(), work_, options, check);
  }
  std::expected<RestoreCount, RestoreError> restoreWith(const std::string& bytes, const ArchiveOptions& options,
                                                       const StagedCheck& check = nullptr) {
    const std::string path = dir_ / "upload.tar.gz";
    std::ofstream(path, std::ios::binary) << bytes;
    return restoreFile(path, options, check);
  }
  // Gives the sorted relative path of every non-directory under root. Empty folders do not count,
  // and the order is stable for comparison.
  std::vector<std::string> filesUnder(const std::string& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (!e.is_directory()) out.push_back(fs::relative(e.path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
  }
  TempDir dir_;
  std::string work_;
};

TEST_F(Backup, ArchiveHoldsExactlyTheRegularFilesInWalkOrder) {
  put("configs/config.yaml", "mixed-port: 7890\n");
  put("configs/b.yaml", "b", 0600);
  put("proxy_providers/p.yaml", std::string(300000, 'p'));
  // A setuid mode checks that the stored perm keeps all twelve mode bits.
  put("a-b", "dash", 04755);
  put("a/deep/x", "x", 0640);
  put("Z", "upper");
  // The empty folders, the symlink and the fifo below must produce no entries. Only regular files
  // are stored.
  fs::create_directories(work_ + "/empty/inner");
  fs::create_symlink("configs/config.yaml", work_ + "/link.yaml");
  ASSERT_EQ(::mkfifo((work_ + "/pipe").c_str(), 0600), 0);
  // A 140-character path, longer than the 100-byte ustar name field.
  const std::string longName = "rule_providers/" + std::string(120, 'n') + ".yaml";
  put(longName, "long");

  ASSERT_TRUE(backup());
  auto entries = ReadTarGz(archivePath());
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  // Byte order per folder, a folder's contents at the place of its name.
  EXPECT_EQ(names, (std::vector<std::string>{"Z", "a/deep/x", "a-b", "configs/b.yaml", "configs/config.yaml",
                                             "proxy_providers/p.yaml", longName}));
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    struct stat st{};
    ASSERT_EQ(::stat((work_ + "/" + e.name).c_str(), &st), 0);
    EXPECT_EQ(e.type, static_cast<unsigned>(AE_IFREG));
    EXPECT_EQ(e.perm, st.st_mode & 07777);
    EXPECT_EQ(e.data, ReadFile(work_ + "/" + e.name).value());
    EXPECT_EQ(e.uid, static_cast<int64_t>(st.st_uid));
    // The stored mtime must be within one second of the file's.
    EXPECT_LE(std::abs(e.mtime - st.st_mtim.tv_sec), 1);
    EXPECT_FALSE(e.atimeSet);
  }
  EXPECT_EQ(entries[0].uname, "root") << "names come from the user database";
}

TEST_F(Backup, RestoreIntoAnEmptiedFolderRecreatesTheFiles) {
  put("configs/config.yaml", "mixed-port: 7890\n");
  put("proxy_providers/p.yaml", std::string(1 << 20, 'q'));
  put("data/cache.db", "\x00\x01\x02", 0600);
  ASSERT_TRUE(backup());
  const auto before = filesUnder(work_);
  // Removing the whole folder, data/ included, means the restore must create the folders as well
  // as the files.
  fs::remove_all(work_);
  fs::create_directories(work_);

  auto restored = restoreFile(archivePath());
  ASSERT_TRUE(restored) << restored.error().error.Text();
  EXPECT_EQ(restored->written, 3u);
  EXPECT_EQ(filesUnder(work_), before);
  EXPECT_EQ(ReadFile(work_ + "/proxy_providers/p.yaml").value(), std::string(1 << 20, 'q'));
  struct stat st{};
  ASSERT_EQ(::stat((work_ + "/data").c_str(), &st), 0);
  // A folder created by the restore gets 0755 from the umask.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The stored mode is not applied: a new file is 0666 less the umask.
  ASSERT_EQ(::stat((work_ + "/data/cache.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// Overwriting an existing file keeps its 0600 mode, and files the archive does not name stay
// untouched.
TEST_F(Backup, RestoreOverwritesKeepingTheModeAndLeavesOtherFiles) {
  put("configs/config.yaml", "old", 0600);
  put("configs/mine.yaml", "mine");
  auto restored = restoreBytes(MakeTarGz({{"configs/config.yaml", "new"}}));
  ASSERT_TRUE(restored);
  EXPECT_EQ(ReadFile(work_ + "/configs/config.yaml").value(), "new");
  struct stat st{};
  ::stat((work_ + "/configs/config.yaml").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(work_ + "/configs/mine.yaml").value(), "mine");
}

TEST_F(Backup, EntriesOutsideTheFolderLinksAndDevicesAreSkipped) {
  fs::create_directories(dir_ / "outside");
  auto restored = restoreBytes(MakeTarGz({
      {"../escape.yaml", "x"},
      {"a/../../escape2.yaml", "x"},
      {"..a.yaml", "x"},
      {".", "x"},
      {"/configs/abs.yaml", "abs"},
      {"configs/../configs/ok.yaml", "ok"},
      {"dir", "", AE_IFDIR, 0755},
      {"sym.yaml", "", AE_IFLNK, 0777, "../outside/target"},
      {"hard.yaml", "", AE_IFREG, 0644, "configs/ok.yaml", true},
      {"dev", "", AE_IFCHR, 0600},
      {"fifo", "", AE_IFIFO, 0600},
  }));
  ASSERT_TRUE(restored) << restored.error().error.Text();
  // Only the absolute name, written with its leading slash dropped, and the name that normalizes
  // back into configs are written. Every other entry, ..a.yaml included, is skipped without
  // failing the restore.
  EXPECT_EQ(restored->written, 2u);
  EXPECT_EQ(filesUnder(work_), (std::vector<std::string>{"configs/abs.yaml", "configs/ok.yaml"}));
  // The symlink entry is neither created nor followed, so nothing lands in the sibling folder.
  EXPECT_EQ(filesUnder(dir_.path().string() + "/outside"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(dir_ / "escape.yaml"));
  EXPECT_FALSE(fs::exists(dir_ / "escape2.yaml"));
}

TEST_F(Backup, BadArchivesAreToldApart) {
  struct Case {
    std::string name;
    std::string bytes;
    RestoreFailure kind;
  };
  // 2 MiB of seeded noise barely compresses, so the archive is large and a cut at half its size
  // lands inside the first entry's data.
  std::string noise(2 << 20, '\0');
  std::mt19937 random(7);
  for (char& c : noise) c = static_cast<char>(random());
  const std::string archive = MakeTarGz({{"configs/a.yaml", noise}, {"b.yaml", "b"}});
  // Missing or cut gzip headers fail as kInvalidGzip. Valid gzip holding no tar fails as kReadTar.
  // The 10-byte cut keeps exactly the gzip header with no data after it.
  const Case cases[] = {
      {"empty", "", RestoreFailure::kInvalidGzip},
      {"plain text", "mixed-port: 7890\n", RestoreFailure::kInvalidGzip},
      {"short header", archive.substr(0, 8), RestoreFailure::kInvalidGzip},
      {"plain tar", std::string(1024, '\0'), RestoreFailure::kInvalidGzip},
      {"gzip of text", testing::Gzip(std::string(2000, 'z')), RestoreFailure::kReadTar},
      {"gzip of a short text", testing::Gzip("hello"), RestoreFailure::kReadTar},
      // Cut inside the data of the first entry, past what the reader takes in at its start.
      {"truncated", archive.substr(0, archive.size() / 2), RestoreFailure::kExtract},
      {"truncated early", archive.substr(0, 2000), RestoreFailure::kReadTar},
      {"header only", archive.substr(0, 10), RestoreFailure::kReadTar},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto restored = restoreBytes(c.bytes);
    ASSERT_FALSE(restored);
    EXPECT_EQ(static_cast<int>(restored.error().kind), static_cast<int>(c.kind)) << restored.error().error.Text();
  }
  // The truncated archive left no partial file and no temporary file.
  EXPECT_EQ(filesUnder(work_), std::vector<std::string>{});
}

// A restore that fails anywhere, while reading the archive or while putting
// the files in place, leaves the folder as it was, with nothing of its own.
TEST_F(Backup, FailedRestoreChangesNothing) {
  // A file named configs blocks the folder that configs/a.yaml needs, so the restore fails at
  // kCreateDir even though earlier entries were already read.
  put("configs", "a file where a folder is wanted");
  put("first.yaml", "old first");
  auto restored = restoreBytes(MakeTarGz({{"first.yaml", "1"}, {"new.yaml", "n"}, {"configs/a.yaml", "2"}}));
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().kind, RestoreFailure::kCreateDir);
  EXPECT_EQ(filesUnder(work_), (std::vector<std::string>{"configs", "first.yaml"}));
  EXPECT_EQ(ReadFile(work_ + "/first.yaml").value(), "old first");

  // Cut in the middle: half the files were read whole before the break.
  std::mt19937 random(5);
  // 40 entries of 64 KiB noise make about 2.5 MiB, close to the archive's size. A cut at two
  // thirds therefore leaves about 26 whole entries before the break.
  std::vector<TarEntry> many;
  for (int i = 0; i < 40; ++i) {
    std::string data(64 * 1024, '\0');
    for (char& c : data) c = static_cast<char>(random());
    many.emplace_back(fmt::format("configs2/f{:02}.yaml", i), std::move(data));
  }
  const std::string whole = MakeTarGz(many);
  auto truncated = restoreBytes(whole.substr(0, whole.size() * 2 / 3));
  ASSERT_FALSE(truncated);
  EXPECT_EQ(filesUnder(work_), (std::vector<std::string>{"configs", "first.yaml"}));
}

// What a restore may write is bounded before it is written: the entries,
// the bytes, their ratio to the archive, and holes are never expanded.
TEST_F(Backup, RestoreRefusesArchivesPastItsLimits) {
  put("keep.yaml", "keep");
  // Three entries, 1 MiB in all, and at most twice the archive's size.
  ArchiveOptions small;
  small.entryLimit = 3;
  small.totalLimit = 1 << 20;
  small.ratioLimit = 2;
  std::mt19937 random(3);
  // Two 512 KiB noise files plus one byte make exactly 1 MiB + 1 written. The count stays at 3 and
  // the ratio stays low, so only the bytes-written check can fire.
  std::string noise(512 * 1024, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  struct Case {
    std::string name;
    std::string archive;
    ArchiveOptions options;
    std::string error;
  };
  const Case cases[] = {
      {"entries", MakeTarGz({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}), small,
       "the archive has more than 3 entries"},
      {"declared size", MakeTarGz({{"big.bin", std::string((1 << 20) + 1, 'z')}}), small,
       "the archive writes more than 1 MiB"},
      {"bytes written", MakeTarGz({{"a.bin", noise}, {"b.bin", noise}, {"c.bin", "x"}}), small,
       "the archive writes more than 1 MiB"},
      {"ratio past the floor", MakeTarGz({{"zeros.bin", std::string(17 << 20, '\0')}}), ArchiveOptions{},
       "the archive expands more than 100 times"},
      {"sparse", testing::MakeSparseTarGz("hole.bin", int64_t{1} << 40, "data"), ArchiveOptions{},
       "sparse entries are not restored"},
      {"header injection", MakeTarGz({{"x\r\nSet-Cookie: a=b.yaml", "x"}}), ArchiveOptions{},
       "the archive holds a name that cannot be a file's"},
      {"long name", MakeTarGz({{std::string(256, 'n'), "x"}}), ArchiveOptions{},
       "the archive holds a name that cannot be a file's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto restored = restoreWith(c.archive, c.options);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().kind, RestoreFailure::kRefused);
    EXPECT_EQ(restored.error().error.Text(), c.error);
    // Every refusal leaves only the file put before the loop.
    EXPECT_EQ(filesUnder(work_), std::vector<std::string>{"keep.yaml"});
  }
}

// The server's own files stay out of a backup and are never written by a
// restore, whatever the archive holds.
TEST_F(Backup, TheServersOwnFilesNeitherLeaveNorComeBack) {
  ArchiveOptions options;
  options.ownFiles = {"app.yaml", "setup-code", "mihomo.pid", ".last-good-config.yaml"};
  for (const std::string& own : options.ownFiles) put(own, "ours");
  // Atomic-write temporaries, uploads and the staging folder are left out without being listed in
  // ownFiles, as the expected names show.
  put("configs/.config.yaml.tmp-AbC123", "half written");
  put(".quillmarsh-upload-77-AbC123", "an upload");
  put(std::string(kRestoreStagingName) + "/new/x.yaml", "staged");
  put("configs/config.yaml", "core");
  // Own names count only at the top of the folder, so sub/app.yaml is backed up.
  put("sub/app.yaml", "not ours: another folder");
  UniqueFd fd(::open(archivePath().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(WriteBackup(work_, fd.get(), options));
  std::vector<std::string> names;
  for (const auto& e : ReadTarGz(archivePath())) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"configs/config.yaml", "sub/app.yaml"}));

  // The staging folder is cleared so the restore starts without one. The check at the end shows
  // the restore leaves none behind.
  fs::remove_all(work_ + "/" + kRestoreStagingName);
  std::vector<TarEntry> hostile;
  for (const std::string& own : options.ownFiles) hostile.emplace_back(own, "theirs");
  // ./app.yaml names the same file as app.yaml and is refused the same way.
  hostile.emplace_back("./app.yaml", "theirs");
  hostile.emplace_back("configs/.config.yaml.tmp-XyZ789", "theirs");
  hostile.emplace_back(std::string(kRestoreStagingName) + "/new/app.yaml", "theirs");
  hostile.emplace_back("configs/config.yaml", "restored");
  auto restored = restoreWith(MakeTarGz(hostile), options);
  ASSERT_TRUE(restored) << restored.error().error.Text();
  // Of all the hostile entries, only configs/config.yaml is written.
  EXPECT_EQ(restored->written, 1u);
  for (const std::string& own : options.ownFiles) EXPECT_EQ(ReadFile(work_ + "/" + own).value(), "ours") << own;
  EXPECT_FALSE(fs::exists(work_ + "/configs/.config.yaml.tmp-XyZ789"));
  EXPECT_EQ(ReadFile(work_ + "/configs/config.yaml").value(), "restored");
  EXPECT_FALSE(fs::exists(work_ + "/" + kRestoreStagingName));
}

// The check sees the staged files and can stop the restore; a stop asked
// at shutdown ends it too. Either way nothing changes.
TEST_F(Backup, ACheckOrAStopKeepsTheOldFiles) {
  put("configs/config.yaml", "old");
  const std::string archive = MakeTarGz({{"configs/config.yaml", "new"}, {"added.yaml", "a"}});
  std::string seen;
  // The check receives the staged folder's path before anything is swapped in. Its failure becomes
  // kCheck.
  auto refused = restoreWith(archive, {}, [&](const std::string& staged) -> Result<> {
    seen = ReadFile(staged + "/configs/config.yaml").value_or("");
    return Fail(ErrorCode::kRejected, "configuration test failed: no");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, RestoreFailure::kCheck);
  EXPECT_EQ(seen, "new");
  std::stop_source stop;
  // A stop requested before the restore begins cancels it outright.
  stop.request_stop();
  ArchiveOptions stopping;
  stopping.stop = stop.get_token();
  auto cancelled = restoreWith(archive, stopping);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, RestoreFailure::kCancelled);
  EXPECT_EQ(filesUnder(work_), std::vector<std::string>{"configs/config.yaml"});
  EXPECT_EQ(ReadFile(work_ + "/configs/config.yaml").value(), "old");

  // The same already-stopped token makes a backup fail with kClosed.
  put("big.bin", std::string(1 << 20, 'b'));
  UniqueFd fd(::open(archivePath().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  auto backup = WriteBackup(work_, fd.get(), stopping);
  ASSERT_FALSE(backup);
  EXPECT_EQ(backup.error().Code(), ErrorCode::kClosed);
}

// A restore cut short (kill -9, a power cut) is undone at the next start
// while it was still staging, and finished once its swap had begun.
TEST_F(Backup, AnInterruptedRestoreIsUndoneOrFinished) {
  const std::string staging = work_ + "/" + kRestoreStagingName;
  put("configs/config.yaml", "old");
  // Staging with only new/ and no swapping marker is discarded by recovery, which returns true.
  put(std::string(kRestoreStagingName) + "/new/configs/config.yaml", "half");
  ASSERT_EQ(RecoverRestore(work_), true);
  EXPECT_EQ(filesUnder(work_), std::vector<std::string>{"configs/config.yaml"});
  EXPECT_EQ(ReadFile(work_ + "/configs/config.yaml").value(), "old");

  // Cut after the old file was moved aside, before the new one came in.
  put(std::string(kRestoreStagingName) + "/new/configs/config.yaml", "new");
  put(std::string(kRestoreStagingName) + "/new/added.yaml", "added");
  fs::create_directories(staging + "/old/configs");
  fs::rename(work_ + "/configs/config.yaml", staging + "/old/configs/config.yaml");
  // The swapping marker means the swap had begun, so recovery moves the rest of new/ in rather
  // than putting old/ back.
  put(std::string(kRestoreStagingName) + "/swapping", "");
  ASSERT_EQ(RecoverRestore(work_), true);
  EXPECT_EQ(filesUnder(work_), (std::vector<std::string>{"added.yaml", "configs/config.yaml"}));
  EXPECT_EQ(ReadFile(work_ + "/configs/config.yaml").value(), "new");
  // With no staging left, recovery has nothing to do and returns false.
  EXPECT_EQ(RecoverRestore(work_), false);
}

// A backup holds nothing a restore would refuse: a file past the limit (a
// huge sparse file among them) is left out, and files past it together fail.
TEST_F(Backup, BackupStaysWithinWhatARestoreTakes) {
  put("a.yaml", "a");
  put("huge.img", "");
  // A 1 TiB hole-only file, far past any limit, which must be left out rather than fail the
  // backup.
  ASSERT_EQ(::truncate((work_ + "/huge.img").c_str(), int64_t{1} << 40), 0);
  // A name holding a newline is left out too.
  put("bad\nname.yaml", "x");
  ArchiveOptions options;
  options.totalLimit = 1 << 20;
  // A default backup must succeed first. Then a backup with the 1 MiB limit overwrites the same
  // archive.
  ASSERT_TRUE(backup() ? WriteBackup(work_, UniqueFd(::open(archivePath().c_str(), O_RDWR | O_TRUNC | O_CLOEXEC)).get(), options)
                       : Result<>(Fail("first backup failed")));
  std::vector<std::string> names;
  for (const auto& e : ReadTarGz(archivePath())) names.push_back(e.name);
  EXPECT_EQ(names, std::vector<std::string>{"a.yaml"});

  // Each 600 KiB file fits alone, but together they make 1200 KiB, past 1 MiB, so the whole backup
  // fails.
  put("b.bin", std::string(600 * 1024, 'b'));
  put("c.bin", std::string(600 * 1024, 'c'));
  UniqueFd fd(::open(archivePath().c_str(), O_RDWR | O_TRUNC | O_CLOEXEC));
  auto over = WriteBackup(work_, fd.get(), options);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "the files pass the 1 MiB a restore takes");
}

// An empty folder tree gives an archive with no entries, and both it and a gzip of nothing restore
// as zero entries.
TEST_F(Backup, EmptyFoldersAndEmptyArchives) {
  fs::create_directories(work_ + "/configs");
  ASSERT_TRUE(backup());
  EXPECT_TRUE(ReadTarGz(archivePath()).empty());
  auto restored = restoreFile(archivePath());
  ASSERT_TRUE(restored) << restored.error().error.Text();
  EXPECT_EQ(restored->written, 0u);
  auto nothing = restoreBytes(testing::Gzip(""));
  ASSERT_TRUE(nothing) << nothing.error().error.Text();
}

TEST_F(Backup, MissingWorkingDirectoryFailsWithTheSystemsMessage) {
  fs::remove_all(work_);
  auto made = backup();
  ASSERT_FALSE(made);
  // The message is the failing call and path followed by the system's error text.
  EXPECT_EQ(made.error().Text(), "lstat " + work_ + ": No such file or directory");
}

TEST_F(Backup, ArchiveInsideTheWorkingDirectoryLeavesItselfOut) {
  put("a.yaml", "a");
  // The output file lies inside the walked folder and must not appear in its own archive.
  UniqueFd fd(::open((work_ + "/self.tar.gz").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(WriteBackup(work_, fd.get()));
  auto entries = ReadTarGz(work_ + "/self.tar.gz");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "a.yaml");
}

// Entries are plain ustar; a pax header comes only with a name that ustar
// cannot hold, and a name that is not UTF-8 keeps its bytes.
TEST_F(Backup, PaxHeadersOnlyWhereUstarFallsShort) {
  const std::string longName = std::string(120, 'n') + ".yaml";
  // A name with a lone high byte that is not UTF-8.
  const std::string rawName = "caf\xe9.yaml";
  put("a.yaml", "a");
  put(rawName, "c");
  put(longName, "l");
  ASSERT_TRUE(backup());
  auto entries = ReadTarGz(archivePath());
  ASSERT_EQ(entries.size(), 3u);
  // The reader keeps saying pax once it met a pax header: the plain entry comes first.
  EXPECT_EQ(entries[0].name, "a.yaml");
  EXPECT_EQ(entries[0].format, ARCHIVE_FORMAT_TAR_USTAR);
  EXPECT_EQ(entries[1].name, rawName);
  EXPECT_NE(entries[1].format, ARCHIVE_FORMAT_TAR_USTAR);
  EXPECT_EQ(entries[2].name, longName);
  EXPECT_NE(entries[2].format, ARCHIVE_FORMAT_TAR_USTAR);
}

// Compression runs beside the walk: files of many blocks, compressible or
// not, come back byte for byte and in order.
TEST_F(Backup, LargeFilesComeBackWhole) {
  std::mt19937 random(7);
  // The 17 extra bytes make the last block a partial one.
  std::string noise(3 * 1024 * 1024 + 17, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  const std::string text(2 * 1024 * 1024, 'x');
  put("a.bin", noise);
  put("b.txt", text);
  ASSERT_TRUE(backup());
  auto entries = ReadTarGz(archivePath());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].data == noise, true);
  EXPECT_EQ(entries[1].data == text, true);
}

// A full disk fails the backup with its cause, never a short archive.
TEST_F(Backup, FullOutputFailsWithTheCause) {
  put("a.bin", std::string(1024 * 1024, 'y'));
  // Every write to /dev/full fails with ENOSPC.
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  auto made = WriteBackup(work_, full.get());
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().Text().find("No space left on device"), std::string::npos) << made.error().Text();
}

TEST(BackupName, LocalTimeWithFifteenCharacters) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(backupFileName(1765897445), "quillmarsh-backup-20251216-150405.tar.gz");
}

TEST(TempFiles, AreRemovedWithTheirOwner) {
  TempDir tmp;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  std::string path;
  {
    auto a = TempFile::Create("quillmarsh-backup");
    auto b = TempFile::Create("quillmarsh-backup");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->path(), b->path());
    EXPECT_TRUE(a->path().starts_with(tmp.path().string() + "/quillmarsh-backup-"));
    path = a->path();
    EXPECT_TRUE(fs::exists(path));
  }
  // Leaving the scope destroys both TempFiles, which removes their files.
  EXPECT_FALSE(fs::exists(path));
  ::setenv("TMPDIR", "", 1);
  EXPECT_EQ(TempDirectory(), "/tmp");
  ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace qm::files
