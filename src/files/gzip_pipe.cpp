/*
 * Compresses bytes on a thread of its own. The producer fills 128 KiB blocks in filling_, push
 * hands each to a queue of at most four, and compress writes them through a libarchive gzip writer
 * to the descriptor. Blocks emptied by the compressor come back through spare_ to become the next
 * filling_. A failure is stored once in failed_, and the next push or Finish returns it. Finish or
 * the destructor sets closed_, lets compress drain and return, and joins the thread.
 */
#include "files/gzip_pipe.h"

#include <cstring>
#include <utility>

#include "files/archive_handle.h"

namespace qm::files {
namespace {

constexpr size_t kBlockSize = 128 * 1024;
constexpr size_t kQueuedBlocks = 4;

// A failed write says why ("No space left on device"), not libarchive's "Write error".
Error gzipError(std::string_view what, archive* a) {
  if (const int err = archive_errno(a); err > 0) return ErrnoError(what, err);
  return ArchiveError(what, a);
}

// libarchive's "raw" format writes one entry's bytes as they are, so its
// gzip filter compresses a stream that was built elsewhere.
Result<ArchiveWriter> openGzip(int out) {
  ArchiveWriter gz(archive_write_new());
  if (!gz) return Fail("failed to start the gzip stream");
  if (archive_write_set_format_raw(gz.get()) != ARCHIVE_OK || archive_write_add_filter_gzip(gz.get()) != ARCHIVE_OK ||
      // No padding of the last record to 10 KiB.
      archive_write_set_bytes_in_last_block(gz.get(), 1) != ARCHIVE_OK ||
      archive_write_open_fd(gz.get(), out) != ARCHIVE_OK)
    return std::unexpected(gzipError("failed to start the gzip stream", gz.get()));
  ArchiveEntry entry(archive_entry_new());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  // The raw format needs this single header before any data is written; no size is set.
  if (archive_write_header(gz.get(), entry.get()) != ARCHIVE_OK)
    return std::unexpected(gzipError("failed to start the gzip stream", gz.get()));
  return gz;
}

}  // namespace

GzipPipe::~GzipPipe() {
  // Not finished: what waits is not wanted any more.
  {
    std::lock_guard lock(mu_);
    // Cleared first, so compress finds the queue empty once closed_ is set and returns without
    // writing the rest.
    queue_.clear();
  }
  stop();
}

Result<> GzipPipe::Open(int out) {
  auto gz = openGzip(out);
  if (!gz) return std::unexpected(std::move(gz.error()));
  filling_.reserve(kBlockSize);
  thread_ = std::thread([this, gz = std::move(*gz)]() mutable {
    compress(gz.get());
    // Closing writes the gzip trailer; a failure here is kept only when compress recorded none.
    if (archive_write_close(gz.get()) != ARCHIVE_OK) {
      std::lock_guard lock(mu_);
      if (!failed_) failed_ = gzipError("write archive", gz.get());
    }
  });
  return {};
}

Result<> GzipPipe::Write(const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    // Example: writing 300 KiB to an empty filling_ pushes two full 128 KiB blocks and leaves 44
    // KiB for the next Write or Finish.
    const size_t take = std::min(size, kBlockSize - filling_.size());
    filling_.insert(filling_.end(), bytes, bytes + take);
    bytes += take;
    size -= take;
    if (filling_.size() == kBlockSize) {
      if (auto pushed = push(std::exchange(filling_, {})); !pushed) return pushed;
    }
  }
  return {};
}

Result<> GzipPipe::push(Block block) {
  std::unique_lock lock(mu_);
  // Waits while four blocks are queued, which bounds memory; a failed compressor also ends the
  // wait, so the producer is not stuck.
  changed_.wait(lock, [&] { return failed_ || queue_.size() < kQueuedBlocks; });
  if (failed_) return std::unexpected(*failed_);
  queue_.push_back(std::move(block));
  // filling_ is empty after the exchange; a block already emptied by compress is reused when one
  // is spare.
  if (!spare_.empty()) {
    filling_ = std::move(spare_.back());
    spare_.pop_back();
  }
  filling_.reserve(kBlockSize);
  changed_.notify_all();
  return {};
}

Result<> GzipPipe::Finish() {
  if (!thread_.joinable()) return Fail("the gzip stream is not open");
  Result<> pushed = filling_.empty() ? Result<>{} : push(std::exchange(filling_, {}));
  stop();
  if (!pushed) return pushed;
  std::lock_guard lock(mu_);
  if (failed_) return std::unexpected(*failed_);
  return {};
}

void GzipPipe::compress(archive* gz) {
  std::unique_lock lock(mu_);
  while (true) {
    changed_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    // The queue is empty here only when closed_ is set, so every queued block is written before
    // the thread ends.
    if (queue_.empty()) return;
    Block block = std::move(queue_.front());
    queue_.pop_front();
    // Wakes a producer waiting in push for room.
    changed_.notify_all();
    // Unlocked while compressing, so the producer can queue the next block meanwhile.
    lock.unlock();
    const bool written = archive_write_data(gz, block.data(), block.size()) >= 0;
    lock.lock();
    if (!written) {
      failed_ = gzipError("write archive", gz);
      // Dropping the rest and notifying lets a push blocked on a full queue see failed_.
      queue_.clear();
      changed_.notify_all();
      return;
    }
    block.clear();
    spare_.push_back(std::move(block));
  }
}

// Lets the compressor drain the queue and end, then joins it.
void GzipPipe::stop() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace qm::files
