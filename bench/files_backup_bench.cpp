// Backup and restore of a working directory of about 100 MB (text and
// incompressible files) against tar(1) with gzip at the same (default)
// level. The data is generated in a temporary folder and removed afterwards.
//
//   build/bench_files_backup --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "common/fs.h"
#include "files/backup.h"

namespace {

namespace fs = std::filesystem;

// Text files alternate between two folders and spread over seven set folders, giving 14 leaf
// folders in all.
constexpr int kTextFiles = 400;
constexpr size_t kTextFileSize = 128 * 1024;  // 50 MiB of text
constexpr int kBinaryFiles = 10;
// 5 << 20 is 5 MiB a file, so ten files make the 50 MiB.
constexpr size_t kBinaryFileSize = 5 << 20;   // 50 MiB of random bytes

// Builds the tree once; root holds the work tree, the archive and the restore target, so deleting
// root removes all of them.
struct Data {
  fs::path root;
  fs::path work;
  fs::path archive;
  // Sum of file contents only, without tar headers or directories; it is the throughput basis for
  // every benchmark.
  uint64_t bytes = 0;

  Data() {
    std::string tmpl = (fs::temp_directory_path() / "quillmarsh-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    work = root / "work";
    archive = root / "backup.tar.gz";
    // A fixed seed makes every run generate the same content, so archive sizes and times can be
    // compared across runs.
    std::mt19937_64 random(42);
    const char* words[] = {"proxies", "name", "type", "server", "port", "cipher", "password", "udp", "true",
                           "rules", "DOMAIN-SUFFIX", "MATCH", "DIRECT", "vmess", "trojan", "ss", "127.0.0.1"};
    for (int i = 0; i < kTextFiles; ++i) {
      fs::path dir = work / (i % 2 ? "rule_providers" : "proxy_providers") / ("set" + std::to_string(i % 7));
      fs::create_directories(dir);
      std::string text;
      // Rows are added until the size reaches 128 KiB, so each file is slightly larger; bytes adds
      // the real size.
      while (text.size() < kTextFileSize) {
        text += "  - ";
        // Six random words joined by ": ", the last one with no separator, then a number from 0 to
        // 65535.
        for (int w = 0; w < 6; ++w) text += std::string(words[random() % std::size(words)]) + (w < 5 ? ": " : "");
        text += " " + std::to_string(random() % 65536) + "\n";
      }
      std::ofstream(dir / ("f" + std::to_string(i) + ".yaml")) << text;
      bytes += text.size();
    }
    fs::create_directories(work / "cache");
    for (int i = 0; i < kBinaryFiles; ++i) {
      std::string blob(kBinaryFileSize, '\0');
      // Eight bytes per draw from the 64-bit generator; 5 MiB divides by 8, so no zero tail is
      // left.
      for (size_t j = 0; j + 8 <= blob.size(); j += 8) {
        uint64_t v = random();
        std::memcpy(blob.data() + j, &v, 8);
      }
      std::ofstream(work / "cache" / ("blob" + std::to_string(i) + ".db"), std::ios::binary) << blob;
      bytes += blob.size();
    }
  }
  // Runs at program exit, because the only instance is a function-local static.
  ~Data() { fs::remove_all(root); }
};

// Created on the first call, before any timed loop, and shared by all four benchmarks.
Data& data() {
  static Data d;
  return d;
}

// Aborting on a non-zero exit stops a failed tar from being reported as a fast run.
void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::abort();
}

void BM_Backup(benchmark::State& state) {
  Data& d = data();
  for (auto _ : state) {
    // O_TRUNC makes each iteration write into an empty archive.
    qm::UniqueFd fd(::open(d.archive.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!qm::files::WriteBackup(d.work, fd.get())) state.SkipWithError("backup failed");
  }
  // Measured against the input size, like the tar benchmark, so the two rates compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.bytes));
}

void BM_TarCreate(benchmark::State& state) {
  Data& d = data();
  for (auto _ : state) run("tar -czf " + d.archive.string() + " -C " + d.work.string() + " .");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.bytes));
}

// Restores, with `extract`, the archive of the data made by tar into an
// emptied folder, once per iteration; the emptying is not timed.
template <class Extract>
void restoreLoop(benchmark::State& state, Extract extract) {
  // The archive is rebuilt here by tar, so both restore benchmarks read the same file whatever
  // BM_Backup last wrote.
  Data& d = data();
  run("tar -czf " + d.archive.string() + " -C " + d.work.string() + " .");
  const fs::path out = d.root / "restored";
  for (auto _ : state) {
    // Deleting the previous restore is kept out of the timing.
    state.PauseTiming();
    fs::remove_all(out);
    fs::create_directories(out);
    state.ResumeTiming();
    if (!extract(d.archive, out)) state.SkipWithError("restore failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.bytes));
}

void BM_Restore(benchmark::State& state) {
  restoreLoop(state, [](const fs::path& archive, const fs::path& out) {
    qm::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    // Success is judged only by whether the result holds a value.
    return qm::files::RestoreBackup(fd.get(), out).has_value();
  });
}

void BM_TarExtract(benchmark::State& state) {
  restoreLoop(state, [](const fs::path& archive, const fs::path& out) {
    return std::system(("tar -xzf " + archive.string() + " -C " + out.string()).c_str()) == 0;
  });
}

// Real time is used because the tar benchmarks do their work in child processes, which the main
// thread's CPU time would not show.
BENCHMARK(BM_Backup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TarCreate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Restore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TarExtract)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
