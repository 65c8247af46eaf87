#pragma once

// A small blocking WebSocket client for tests: it performs the opening
// handshake on a loopback port, reads the server's text messages one at a
// time and tells when the server ended the connection. Header-only, POSIX
// sockets, no library of the server. Every wait has a deadline, so a server
// that hangs fails the test instead of stalling it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http_client.h"

namespace qm::testing {

inline constexpr auto kWsWait = std::chrono::seconds(10);

class WsClient {
 public:
  // Connects and sends the handshake for target; Status() tells the answer.
  explicit WsClient(uint16_t port, std::string_view target,
                    const std::vector<std::pair<std::string, std::string>>& headers = {})
      : connection_(port) {
    if (!connection_.connected()) return;
    if (auto head = WebSocketHandshake(connection_, target, headers)) status_ = head->status;
    buffer_ = connection_.TakeBuffered();
  }
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // The handshake answer's status: 101 when the WebSocket is open, 0 when
  // there was no answer.
  int Status() const { return status_; }
  bool Open() const { return status_ == 101; }

  // The next text message. nullopt when the connection ended first (Ended()
  // is then true) or nothing came within the wait.
  std::optional<std::string> Next(std::chrono::milliseconds wait = kWsWait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::string message;
    for (;;) {
      auto frame = readFrame(deadline);
      if (!frame) return std::nullopt;
      auto& [opcode, fin, payload] = *frame;
      if (opcode == kClose) {
        ended_ = true;
        return std::nullopt;
      }
      if (opcode == kPing || opcode == kPong) continue;
      message += payload;
      if (fin) return message;
    }
  }

  // True when the server ends the connection within the wait without
  // sending another message.
  bool EndsWithoutMessage(std::chrono::milliseconds wait = kWsWait) {
    auto message = Next(wait);
    return !message && ended_;
  }
  bool Ended() const { return ended_; }

  // Leaves the way a browser does: a close frame, then the socket is shut.
  void SendCloseFrame() {
    const unsigned char mask[4] = {0x11, 0x22, 0x33, 0x44};
    const unsigned char code[2] = {0x03, 0xE8};  // 1000, normal closure
    std::string frame = {static_cast<char>(0x80 | kClose), static_cast<char>(0x80 | 2)};
    frame.append(reinterpret_cast<const char*>(mask), 4);
    for (int i = 0; i < 2; ++i) frame += static_cast<char>(code[i] ^ mask[i]);
    connection_.Send(frame);
  }
  // Leaves without a word: the socket is closed.
  void CloseSocket() { connection_.Close(); }

 private:
  static constexpr int kClose = 0x8, kPing = 0x9, kPong = 0xA;

  struct Frame {
    int opcode;
    bool fin;
    std::string payload;
  };

  // Adds bytes to the buffer; false on the deadline or the end of the stream.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    const int fd = connection_.fd();
    if (fd < 0) return false;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) return false;
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      char chunk[8192];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended_ = true;
        return false;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }

  bool need(size_t count, std::chrono::steady_clock::time_point deadline) {
    while (buffer_.size() < count)
      if (!fill(deadline)) return false;
    return true;
  }

  // Server frames are never masked.
  std::optional<Frame> readFrame(std::chrono::steady_clock::time_point deadline) {
    if (!need(2, deadline)) return std::nullopt;
    const auto b0 = static_cast<unsigned char>(buffer_[0]), b1 = static_cast<unsigned char>(buffer_[1]);
    size_t header = 2;
    uint64_t length = b1 & 0x7F;
    if (length == 126 || length == 127) {
      const size_t extra = length == 126 ? 2 : 8;
      if (!need(2 + extra, deadline)) return std::nullopt;
      length = 0;
      for (size_t i = 0; i < extra; ++i) length = (length << 8) | static_cast<unsigned char>(buffer_[2 + i]);
      header += extra;
    }
    if (!need(header + length, deadline)) return std::nullopt;
    Frame frame{b0 & 0x0F, (b0 & 0x80) != 0, buffer_.substr(header, length)};
    buffer_.erase(0, header + length);
    return frame;
  }

  TestConnection connection_;
  int status_ = 0;
  bool ended_ = false;
  std::string buffer_;
};

}  // namespace qm::testing
