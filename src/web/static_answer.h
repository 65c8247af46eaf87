#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "http/message.h"
#include "http/router.h"
#include "web/embedded_file.h"

namespace qm::web {

// The content type of a file, from its extension.
std::string_view ContentTypeFor(std::string_view path);

// Where an answer is made. Decompressing one of the larger files takes
// milliseconds, so it is never done on an I/O thread.
enum class Place { kIoThread, kWorkerPool };

// The answer for an embedded file: 200 with the whole file, or 206 with the
// single byte range the request's Range header asks for (416 when it lies
// outside the file). With several ranges, or with If-Range (these files have
// no validator), the whole file is sent. No caching headers: embedded files
// have no modification time.
//
// A file stored compressed is sent as it is stored to a client that accepts
// gzip (Content-Encoding: gzip); to any other client, and for a range, it is
// decompressed as it is sent, after a check of the whole stream, so that a
// damaged stream answers 500 rather than a 200 cut short. At kIoThread that
// answer is not made: the result is empty, and the caller asks again from
// the worker pool.
std::optional<http::Response> FileAnswer(const http::Request& request, const EmbeddedFile& file, Place place);

// Makes the answer for a request to a file route, at `place`; empty only at
// kIoThread, for an answer that must be made on the worker pool.
using FileHandler = std::function<std::optional<http::Response>(const http::Request&, Place)>;

// Adds a GET route answered by `answer`: on the I/O thread when it can, else
// on the worker pool.
void HandleFileRoute(http::Router& router, std::string_view pattern, FileHandler answer);

}  // namespace qm::web
