#include "web/gunzip.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <climits>
#include <span>

#include "common/unique_handle.h"

// zlib's input pointer is then const: it only ever reads the stream.
#define ZLIB_CONST
#include <zlib.h>

namespace qm::web {
namespace {

// A gzip header and trailer around the deflate data; nothing else is taken.
constexpr int kGzipWindowBits = 16 + MAX_WBITS;
// What CheckGzip and Gunzip decompress at a time, on the caller's stack.
constexpr size_t kPieceSize = 16 * 1024;

void endInflate(z_stream* stream) {
  inflateEnd(stream);
  delete stream;
}
// On the heap: zlib keeps the stream's address in its state, so it must not
// move when the reader does.
using ZStream = UniqueHandle<z_stream, endInflate>;

// What a gzip stream in memory decompresses to, read piece by piece. One
// thread at a time.
class GzipReader {
 public:
  [[nodiscard]] static Result<GzipReader> Open(std::string_view stream) {
    if (stream.size() > UINT_MAX) return Fail("gzip stream too large");
    ZStream z(new z_stream{});
    z->next_in = reinterpret_cast<const Bytef*>(stream.data());
    z->avail_in = static_cast<uInt>(stream.size());
    if (const int status = inflateInit2(z.get(), kGzipWindowBits); status != Z_OK)
      return Fail(fmt::format("start decompressing: {}", zError(status)));
    return GzipReader(std::move(z));
  }

  // Fills the front of `into`; 0 once the stream has ended.
  [[nodiscard]] Result<size_t> Read(std::span<char> into) {
    const auto room = static_cast<uInt>(std::min<size_t>(into.size(), UINT_MAX));
    while (!ended_ && room > 0) {
      z_->next_out = reinterpret_cast<Bytef*>(into.data());
      z_->avail_out = room;
      const int status = inflate(z_.get(), Z_NO_FLUSH);
      const size_t produced = room - z_->avail_out;
      if (status == Z_STREAM_END) {
        if (z_->avail_in != 0) return Fail("gzip stream followed by other bytes");
        ended_ = true;
      } else if (status == Z_BUF_ERROR && z_->avail_in == 0) {
        return Fail("gzip stream ends early");
      } else if (status != Z_OK) {
        return Fail(fmt::format("damaged gzip stream: {}", z_->msg ? z_->msg : zError(status)));
      }
      // Z_OK with nothing produced: it read header bytes; go on.
      if (produced > 0 || ended_) return produced;
    }
    return 0;
  }

 private:
  explicit GzipReader(ZStream z) : z_(std::move(z)) {}

  ZStream z_;
  bool ended_ = false;
};

// Decompresses the whole stream, handing each piece to `take`; fails
// unless it gives exactly `size` bytes (and stops as soon as it gives more).
template <class Take>
Result<> readWhole(std::string_view stream, uint64_t size, Take take) {
  auto reader = GzipReader::Open(stream);
  if (!reader) return std::unexpected(std::move(reader.error()));
  std::array<char, kPieceSize> piece;
  uint64_t total = 0;
  for (;;) {
    auto read = reader->Read(piece);
    if (!read) return std::unexpected(std::move(read.error()));
    if (*read == 0) break;
    total += *read;
    if (total > size) return Fail(fmt::format("gzip stream longer than {} bytes", size));
    take(std::string_view(piece.data(), *read));
  }
  if (total != size) return Fail(fmt::format("gzip stream gives {} bytes, not {}", total, size));
  return {};
}

class GunzipBody : public http::BodySource {
 public:
  GunzipBody(GzipReader reader, uint64_t skip, uint64_t length)
      : reader_(std::move(reader)), skip_(skip), size_(length), left_(length) {}

  std::optional<uint64_t> Size() const override { return size_; }

  Result<size_t> Read(std::span<char> into) override {
    // The bytes before the range are decompressed into `into` and dropped.
    while (skip_ > 0) {
      auto read = reader_.Read(into.first(std::min<uint64_t>(into.size(), skip_)));
      if (!read) return read;
      if (*read == 0) return Fail("gzip stream ends before the range");
      skip_ -= *read;
    }
    if (left_ == 0) return 0;
    auto read = reader_.Read(into.first(std::min<uint64_t>(into.size(), left_)));
    if (!read) return read;
    if (*read == 0) return Fail("gzip stream ends inside the range");
    left_ -= *read;
    return read;
  }

 private:
  GzipReader reader_;
  uint64_t skip_;
  const uint64_t size_;
  uint64_t left_;
};

}  // namespace

Result<> CheckGzip(std::string_view stream, uint64_t size) {
  return readWhole(stream, size, [](std::string_view) {});
}

Result<std::string> Gunzip(std::string_view stream, uint64_t size) {
  std::string out;
  out.reserve(size);
  auto read = readWhole(stream, size, [&](std::string_view piece) { out += piece; });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

Result<std::shared_ptr<http::BodySource>> GunzipSource(std::string_view stream, uint64_t first, uint64_t length) {
  auto reader = GzipReader::Open(stream);
  if (!reader) return std::unexpected(std::move(reader.error()));
  return std::make_shared<GunzipBody>(std::move(*reader), first, length);
}

}  // namespace qm::web
