#pragma once

// A small blocking HTTP/1.1 client for tests: it sends raw bytes to a
// loopback port and reads one whole response, so tests see exactly what the
// server wrote. Header-only, POSIX sockets, no library of the server.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::testing {

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
    return std::nullopt;
  }
  bool Has(std::string_view name) const { return Header(name).has_value(); }
};

inline constexpr auto kClientTimeout = std::chrono::seconds(10);

// A loopback port nobody listens on right now.
inline uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// One TCP connection to 127.0.0.1:port, from `source` when given (another
// loopback address such as 127.0.0.2 stands for another client). Every read
// waits at most kClientTimeout, so a server that hangs fails the test
// instead of stalling it.
class TestConnection {
 public:
  explicit TestConnection(uint16_t port, const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (source) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
          ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~TestConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  TestConnection(const TestConnection&) = delete;
  TestConnection& operator=(const TestConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Closes the socket without a word.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one response: status line, headers, then a body of Content-Length
  // bytes, chunks, or everything up to the end of the connection. nullopt on a
  // timeout, a closed connection before a full head, or a malformed head.
  std::optional<HttpResponse> ReadResponse(bool headRequest = false) {
    size_t headEnd;
    while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    HttpResponse response;
    if (!parseHead(std::string_view(buffer_).substr(0, headEnd), response)) return std::nullopt;
    buffer_.erase(0, headEnd + 4);
    if (headRequest || response.status / 100 == 1 || response.status == 204 || response.status == 304)
      return response;
    if (auto length = response.Header("Content-Length")) {
      size_t want = std::stoul(*length);
      while (buffer_.size() < want)
        if (!fill()) return std::nullopt;
      response.body = buffer_.substr(0, want);
      buffer_.erase(0, want);
      return response;
    }
    if (auto te = response.Header("Transfer-Encoding"); te && ::strcasecmp(te->c_str(), "chunked") == 0) {
      if (!readChunks(response.body)) return std::nullopt;
      return response;
    }
    while (fill()) {
    }
    response.body = std::move(buffer_);
    buffer_.clear();
    return response;
  }

  // True when the peer closed the connection (end of stream within the timeout).
  bool ReadsEof() {
    if (!buffer_.empty()) return false;
    return !fill() && eof_;
  }
  // True when the peer ended the connection within the timeout, by a close
  // or by a reset (a server that closes with our bytes unread resets).
  bool ReadsEnd() {
    if (!buffer_.empty()) return false;
    return !fill() && (eof_ || reset_);
  }

  // Bytes read beyond the last response (for example the first frame after a
  // WebSocket handshake).
  std::string TakeBuffered() { return std::exchange(buffer_, {}); }

 private:
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kClientTimeout).count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    char chunk[8192];
    ssize_t n;
    do {
      n = ::recv(fd_, chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      eof_ = n == 0;
      reset_ = n < 0 && errno == ECONNRESET;
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  bool readChunks(std::string& body) {
    for (;;) {
      size_t lineEnd;
      while ((lineEnd = buffer_.find("\r\n")) == std::string::npos)
        if (!fill()) return false;
      size_t size = std::stoul(buffer_.substr(0, lineEnd), nullptr, 16);
      buffer_.erase(0, lineEnd + 2);
      while (buffer_.size() < size + 2)
        if (!fill()) return false;
      body += buffer_.substr(0, size);
      buffer_.erase(0, size + 2);
      if (size == 0) return true;  // trailers are not used by the server
    }
  }

  static bool parseHead(std::string_view head, HttpResponse& out) {
    size_t lineEnd = head.find("\r\n");
    std::string_view statusLine = head.substr(0, lineEnd);
    if (!statusLine.starts_with("HTTP/1.") || statusLine.size() < 12) return false;
    out.status = std::stoi(std::string(statusLine.substr(9, 3)));
    while (lineEnd != std::string_view::npos) {
      head.remove_prefix(lineEnd + 2);
      lineEnd = head.find("\r\n");
      std::string_view line = head.substr(0, lineEnd);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return false;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      out.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
  bool reset_ = false;
};

// A request as raw text: method, target, extra header lines and a body.
// "Connection: close" so each call is one connection.
inline std::string RawRequest(std::string_view method, std::string_view target,
                              const std::vector<std::pair<std::string, std::string>>& headers = {},
                              std::string_view body = {}) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

// Sends one request on a fresh connection and reads the answer.
inline std::optional<HttpResponse> Fetch(uint16_t port, std::string_view method, std::string_view target,
                                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                                         std::string_view body = {}) {
  TestConnection connection(port);
  if (!connection.connected()) return std::nullopt;
  if (!connection.Send(RawRequest(method, target, headers, body))) return std::nullopt;
  return connection.ReadResponse(method == "HEAD");
}

// The opening handshake of a WebSocket on an open connection; the answer's
// head is returned (101 on success). The key is the sample key of RFC 6455.
inline std::optional<HttpResponse> WebSocketHandshake(
    TestConnection& connection, std::string_view target,
    const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  std::string request = "GET " + std::string(target) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  request += "\r\n";
  if (!connection.Send(request)) return std::nullopt;
  return connection.ReadResponse(/*headRequest=*/true);
}

}  // namespace qm::testing
