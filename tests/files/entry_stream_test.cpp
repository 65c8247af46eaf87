/*
 * Tests EntryStream, which turns a list of named entries, each produced by a callback, into a
 * gzip-compressed tar stream that the caller reads in pieces. Each test reads the stream to its
 * end, marked by a read of zero bytes. The first test writes the bytes to disk and reads them back
 * with ReadTarGz to check names, data and the mtime. The second counts callback calls to show that
 * entries are made one at a time.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "files/archive_helpers.h"
#include "files/entry_stream.h"
#include "support/temp_dir.h"

namespace qm::files {
namespace {

TEST(EntryStream, StreamsEveryEntryAndNotesTheOnesThatFailed) {
  // A failing entry does not stop the archive: it becomes "<name>.error", holding the error text
  // and a newline.
  std::vector<StreamEntry> entries = {
      {"a.txt", [] { return Result<std::string>("alpha\n"); }},
      {"big.bin", [] { return Result<std::string>(std::string(300'000, 'x')); }},
      {"broken.txt", [] { return Result<std::string>(Fail("cannot read")); }},
  };
  // The second argument is the modification time stamped on the entries, checked below on the
  // first one.
  auto stream = EntryStream::Open(std::move(entries), 1'700'000'000);
  ASSERT_TRUE(stream.has_value()) << stream.error().Text();
  std::string body;
  char buf[1000];  // small reads, as a slow client makes them
  for (;;) {
    auto n = (*stream)->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    if (*n == 0) break;
    body.append(buf, *n);
  }
  testing::TempDir dir;
  const std::string path = dir.path().string() + "/b.tar.gz";
  std::ofstream(path, std::ios::binary) << body;
  auto read = testing::ReadTarGz(path);
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0].name, "a.txt");
  EXPECT_EQ(read[0].data, "alpha\n");
  EXPECT_EQ(read[1].data.size(), 300'000u);
  EXPECT_EQ(read[2].name, "broken.txt.error");
  EXPECT_EQ(read[2].data, "cannot read\n");
  EXPECT_EQ(read[0].mtime, 1'700'000'000);
}

// Entries are made as the reader gets to them, never all up front: the
// archive is never held whole.
TEST(EntryStream, MakesEachEntryOnlyWhenItsTurnComes) {
  int made = 0;
  // Bytes gzip cannot shrink, so each entry's output leaves at once.
  auto noise = [&made] {
    ++made;
    // Seeding with the running count gives each entry different bytes.
    std::mt19937 random(static_cast<unsigned>(made));
    std::string data(200'000, '\0');
    for (char& c : data) c = static_cast<char>(random());
    return Result<std::string>(std::move(data));
  };
  std::vector<StreamEntry> entries;
  for (int i = 0; i < 3; ++i) entries.push_back({"part" + std::to_string(i), noise});
  auto stream = EntryStream::Open(std::move(entries), 0);
  ASSERT_TRUE(stream.has_value());
  char buf[100];
  auto first = (*stream)->Read(buf);
  ASSERT_TRUE(first.has_value());
  EXPECT_GT(*first, 0u);
  // After one read only the first entry has been made.
  EXPECT_EQ(made, 1);
  for (;;) {
    auto n = (*stream)->Read(buf);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
  }
  EXPECT_EQ(made, 3);
}

}  // namespace
}  // namespace qm::files
