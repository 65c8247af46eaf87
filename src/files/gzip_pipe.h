#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/error.h"

struct archive;

namespace qm::files {

// A gzip stream (default level) written to a file descriptor by a thread of
// its own: the writer hands it bytes and goes on, so reading files and
// building the tar stream overlap with compressing them, as `tar | gzip`
// overlaps them in two processes. At most a few blocks wait in between, so
// memory stays flat whatever the size.
//
// One producer thread calls Write and Finish; the compressing thread is
// joined by Finish or by the destructor.
class GzipPipe {
 public:
  GzipPipe() = default;
  ~GzipPipe();
  GzipPipe(const GzipPipe&) = delete;
  GzipPipe& operator=(const GzipPipe&) = delete;

  // Starts the gzip stream on out (which the caller keeps open until Finish).
  [[nodiscard]] Result<> Open(int out);
  // Queues bytes; waits while the queue is full. Fails once compressing or
  // writing the output has failed, with that failure.
  [[nodiscard]] Result<> Write(const void* data, size_t size);
  // Compresses what is left, writes the gzip trailer and joins the thread.
  [[nodiscard]] Result<> Finish();

 private:
  using Block = std::vector<char>;

  Result<> push(Block block);
  void compress(archive* gz);
  void stop();

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Block> queue_;     // guarded by mu_
  std::vector<Block> spare_;    // guarded by mu_: emptied blocks, reused
  bool closed_ = false;         // guarded by mu_: no more blocks come
  std::optional<Error> failed_; // guarded by mu_
  Block filling_;               // the producer's alone
  std::thread thread_;
};

}  // namespace qm::files
