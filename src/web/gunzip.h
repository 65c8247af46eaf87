#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "http/body.h"

namespace qm::web {

// Decompressing the gzip streams the program carries in memory (one member,
// as `gzip -n` writes it). A stream is sound when it decompresses whole, its
// checksum and length trailer match, nothing follows it, and it gives the
// length the caller expects.

// Fails unless `stream` is sound and decompresses to `size` bytes. Holds one
// piece of the output at a time, whatever the size.
[[nodiscard]] Result<> CheckGzip(std::string_view stream, uint64_t size);

// The bytes a sound stream of `size` bytes decompresses to.
[[nodiscard]] Result<std::string> Gunzip(std::string_view stream, uint64_t size);

// A body of `length` bytes from offset `first` of what `stream` decompresses
// to, decompressed piece by piece as it is read: it holds the
// decompressor's state (about 45 KiB), never the file. It stops after its
// last byte, so a damaged tail goes unseen: check the stream first. The
// stream must outlive the source.
[[nodiscard]] Result<std::shared_ptr<http::BodySource>> GunzipSource(std::string_view stream, uint64_t first,
                                                                     uint64_t length);

}  // namespace qm::web
