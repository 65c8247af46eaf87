#pragma once

// A small HTTP server on 127.0.0.1 for tests of the program's own outbound
// requests. Each connection gets a thread of its own: the request head is
// read and handed to the test's reply function, which writes whatever bytes
// it likes (a whole answer, a trickle, or nothing until the server stops);
// the connection is closed when the function returns. Header-only, POSIX
// sockets, nothing of the program under test.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qm::testing {

// One accepted connection, as the reply function sees it.
class StubConnection {
 public:
  StubConnection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}

  // Writes all of data; false once the client has gone or the server stops.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      if (stopping_) return false;
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Holds the connection open without a word until the client closes it or
  // the server stops: a peer that accepted and never answers.
  void Hang() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        char byte;
        if (::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return;
      }
    }
  }

  bool Stopping() const { return stopping_; }

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
};

// A whole HTTP/1.1 answer with a Content-Length and "Connection: close".
inline std::string HttpAnswer(int status, std::string_view body, std::string_view extraHeaders = {}) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Stub\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n";
  out += extraHeaders;
  out += "\r\n";
  out += body;
  return out;
}

class StubHttpServer {
 public:
  // head: the request line and headers, up to the blank line.
  using Reply = std::function<void(const std::string& head, StubConnection& connection)>;

  explicit StubHttpServer(Reply reply) : reply_(std::move(reply)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 16) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  // An answer that is always the same.
  static Reply Always(std::string answer) {
    return [answer = std::move(answer)](const std::string&, StubConnection& c) { c.Send(answer); };
  }

  ~StubHttpServer() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> connections;
    {
      std::lock_guard lock(mu_);
      connections.swap(connections_);
    }
    for (auto& t : connections) t.join();
    if (listenFd_ >= 0) ::close(listenFd_);
  }
  StubHttpServer(const StubHttpServer&) = delete;
  StubHttpServer& operator=(const StubHttpServer&) = delete;

  uint16_t Port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Requests() const { return requests_; }
  // The heads of the requests received so far, in arrival order.
  std::vector<std::string> Heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      pollfd p{listenFd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string head;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (head.find("\r\n\r\n") == std::string::npos && !stopping_ &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      head.append(chunk, static_cast<size_t>(n));
    }
    if (size_t end = head.find("\r\n\r\n"); end != std::string::npos) {
      head.resize(end);
      {
        std::lock_guard lock(mu_);
        heads_.push_back(head);
      }
      ++requests_;
      StubConnection connection(fd, stopping_);
      reply_(head, connection);
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }

  Reply reply_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> connections_;  // guarded by mu_
  std::vector<std::string> heads_;         // guarded by mu_
};

}  // namespace qm::testing
