// The controller API of the core test double: a blocking HTTP/1.1 server,
// one thread per connection, one request per connection.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "double.h"

namespace qm::double_core {
namespace {

constexpr size_t kMaxHead = 16384;
constexpr char kJson[] = "application/json; charset=utf-8";

// Writes until every byte is out, retrying on EINTR. A zero or negative return counts as failure.
// MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Strips spaces and tabs at the front, and spaces, tabs and a trailing '\r' at the back. That way
// CRLF header lines and config lines lose their line ending too.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

struct Request {
  std::string method, target, path, authorization;
};

// QM_DOUBLE_STALL=1: every path but /version is accepted and never answered.
bool stallAll() {
  const char* v = getenv("QM_DOUBLE_STALL");
  return v && std::strcmp(v, "1") == 0;
}

// Reads until the blank line ending the head; any body is ignored. For "GET /a?b=1 HTTP/1.1",
// target is "/a?b=1" and path is "/a". Returns false on EOF, a socket error, an oversized head or
// a request line with fewer than two spaces.
bool readRequest(int fd, Request& req) {
  std::string head;
  char buf[2048];
  while (head.find("\r\n\r\n") == std::string::npos) {
    // The limit is checked before each read, so the head can pass kMaxHead by up to one buffer
    // before the request is refused.
    if (head.size() > kMaxHead) return false;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    head.append(buf, static_cast<size_t>(n));
  }
  size_t eol = head.find("\r\n");
  std::string_view line(head.data(), eol);
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  req.path = req.target.substr(0, req.target.find('?'));
  // Header lines are scanned until the empty line that ends the head. Only Authorization is kept,
  // and a later one overwrites an earlier one.
  for (size_t pos = eol + 2; pos < head.size();) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos || end == pos) break;
    std::string_view h(head.data() + pos, end - pos);
    size_t colon = h.find(':');
    // The name must match "authorization" case-insensitively and be exactly that long, so a header
    // such as "Authorization-X" is not taken.
    if (colon != std::string_view::npos && strncasecmp(h.data(), "authorization", colon) == 0 &&
        colon == std::strlen("authorization"))
      req.authorization = trim(h.substr(colon + 1));
    pos = end + 2;
  }
  return true;
}

// Every reply carries Connection: close because each connection serves exactly one request and is
// then closed.
void answer(int fd, int status, const char* reason, const std::string& body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                    "\r\nContent-Type: " + kJson +
                    "\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body;
  sendAll(fd, out);
}

// An endless chunked body of one JSON object per line, until the client leaves.
template <class Next>
void stream(int fd, int intervalMs, Next next) {
  std::string head = std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + kJson +
                     "\r\nTransfer-Encoding: chunked\r\n\r\n";
  if (!sendAll(fd, head)) return;
  for (long i = 0;; ++i) {
    std::string line = next(i) + "\n";
    char size[16];
    // Each chunk is prefixed by its length in hex. A 20-byte line gets "14\r\n" before it and
    // "\r\n" after it.
    snprintf(size, sizeof size, "%zx\r\n", line.size());
    // A failed send means the client has gone, which ends the otherwise endless stream.
    if (!sendAll(fd, size + line + "\r\n")) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
  }
}

// Holds the request unanswered until the client goes away.
void stall(int fd) {
  char buf[512];
  while (recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

// How often each proxy provider was told to reload, for tests to read back
// through GET /providers/proxies/<name>.
struct ProviderUpdates {
  std::mutex mu;
  std::map<std::string, int> counts;  // guarded by mu
};

constexpr std::string_view kProvidersPath = "/providers/proxies/";

// Everything after the prefix is the provider name, slashes included. PUT counts one reload and
// answers 204. Any other method reports the count, which is 0 for a name never PUT.
void serveProvider(int fd, const Request& req, ProviderUpdates& updates) {
  const std::string name = req.path.substr(kProvidersPath.size());
  // The lock is held across the reply, so concurrent requests for provider counts run one at a
  // time.
  std::lock_guard lock(updates.mu);
  if (req.method == "PUT") {
    ++updates.counts[name];
    answer(fd, 204, "No Content", "");
    return;
  }
  auto it = updates.counts.find(name);
  const int count = it == updates.counts.end() ? 0 : it->second;
  answer(fd, 200, "OK",
         "{\"name\":" + jsonString(name) + ",\"type\":\"Proxy\",\"vehicleType\":\"File\",\"updates\":" +
             std::to_string(count) + "}\n");
}

void serve(int fd, const std::string& secret, int intervalMs, ProviderUpdates& updates) {
  Request req;
  if (!readRequest(fd, req)) return;
  // The stall switch is read from the environment on every request, and /version is exempt. This
  // runs before the secret check.
  if (stallAll() && req.path != "/version") return stall(fd);
  // With a secret set, every route needs the exact "Bearer <secret>" header, /version included. An
  // empty secret turns the check off.
  if (!secret.empty() && req.authorization != "Bearer " + secret) {
    answer(fd, 401, "Unauthorized", "{\"message\":\"Unauthorized\"}\n");
    return;
  }
  const std::string& p = req.path;
  if (p.starts_with(kProvidersPath) && p.size() > kProvidersPath.size()) {
    serveProvider(fd, req, updates);
  } else if (p == "/traffic") {
    stream(fd, intervalMs, [](long i) {
      // Object i has up = 100 + i and down = 200 + 2i, so the fourth object (i = 3) is
      // {"up":103,"down":206}.
      return "{\"up\":" + std::to_string(100 + i) + ",\"down\":" + std::to_string(200 + 2 * i) + "}";
    });
  } else if (p == "/memory") {
    stream(fd, intervalMs, [](long i) {
      return "{\"inuse\":" + std::to_string(4096 + i) + ",\"oslimit\":0}";
    });
  } else if (p == "/") {
    answer(fd, 200, "OK", "{\"hello\":\"mihomo\"}\n");
  } else if (p == "/version") {
    answer(fd, 200, "OK", "{\"meta\":true,\"version\":\"v0.0.0-test-double\"}\n");
  } else if (p == "/connections") {
    answer(fd, 200, "OK",
           "{\"downloadTotal\":2048,\"uploadTotal\":1024,\"connections\":[{\"id\":\"1\","
           "\"metadata\":{\"network\":\"tcp\",\"host\":\"example.com\"},\"upload\":10,"
           "\"download\":20,\"chains\":[\"DIRECT\"],\"rule\":\"Match\"}],\"memory\":4096}\n");
  } else if (p == "/configs") {
    answer(fd, 200, "OK", "{\"port\":0,\"mixed-port\":7890,\"mode\":\"rule\",\"log-level\":\"info\"}\n");
  } else if (p == "/proxies") {
    answer(fd, 200, "OK", "{\"proxies\":{\"DIRECT\":{\"name\":\"DIRECT\",\"type\":\"Direct\"}}}\n");
  } else if (p == "/request") {
    // Echoes what arrived, so tests can check what a relay forwarded.
    answer(fd, 200, "OK",
           "{\"method\":" + jsonString(req.method) + ",\"target\":" + jsonString(req.target) +
               ",\"authorization\":" + jsonString(req.authorization) + "}\n");
  } else {
    answer(fd, 404, "Not Found", "{\"message\":\"Resource not found\"}\n");
  }
}

}  // namespace

void ServeController(int listenFd, const std::string& secret, int intervalMs) {
  // A shared_ptr lets the detached connection threads keep the counters alive no matter how long
  // they run.
  auto updates = std::make_shared<ProviderUpdates>();
  for (;;) {
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Other accept errors, such as running out of descriptors, back off for 100 ms instead of
      // spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // Each thread gets its own copy of fd and secret and closes the socket once serve returns.
    std::thread([fd, secret, intervalMs, updates] {
      serve(fd, secret, intervalMs, *updates);
      close(fd);
    }).detach();
  }
}

CoreSettings ParseSettings(const std::string& text) {
  CoreSettings s;
  bool inTun = false;
  size_t pos = 0;
  // Using <= means text ending in '\n' also yields a final empty line, which is skipped.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    // A line counts as indented when its first raw character is a space or tab. Any unindented
    // line ends a tun block.
    bool indented = line[0] == ' ' || line[0] == '\t';
    if (!indented) inTun = false;
    size_t colon = t.find(':');
    if (colon == std::string::npos) continue;
    std::string key = t.substr(0, colon);
    std::string value = trim(std::string_view(t).substr(colon + 1));
    // A quoted value runs to the matching quote. In secret: "a # b" the value is a # b. An
    // unquoted value drops the part from " #" onward.
    if (!value.empty() && (value[0] == '"' || value[0] == '\'')) {
      size_t close = value.find(value[0], 1);
      value = value.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    } else if (size_t hash = value.find(" #"); hash != std::string::npos) {
      value = trim(value.substr(0, hash));
    }
    if (!indented) {
      if (key == "external-controller") s.externalController = value;
      if (key == "secret") s.secret = value;
      // Only the key's presence matters: exit-at-start: false also sets the flag.
      if (key == "exit-at-start") s.exitAtStart = true;
      // Only a bare "tun:" opens the block. Later indented enable and device lines apply until the
      // next unindented line, and an empty device keeps the default name.
      if (key == "tun" && value.empty()) inTun = true;
    } else if (inTun) {
      if (key == "enable") s.tunEnabled = value == "true";
      if (key == "device" && !value.empty()) s.tunDevice = value;
    }
  }
  return s;
}

}  // namespace qm::double_core
