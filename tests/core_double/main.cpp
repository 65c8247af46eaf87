// A test double of the Mihomo core: just enough of its command line, log,
// controller API and TUN device for the server's tests and for `make run`
// on a machine without a real core. It proxies nothing.
//
//   mihomo_double -v                 prints a version text and exits 0
//   mihomo_double -d DIR -f FILE     runs until killed
//   mihomo_double -t -d DIR -f FILE  tests the file as the core does: valid
//                                    when it parses as YAML and has no
//                                    top-level key "invalid"
//
// A configuration with a top-level key "exit-at-start" passes the test but
// makes the double exit at once when it runs with it.
//
// Environment knobs for tests:
//   QM_DOUBLE_EXIT_AT_ONCE=1    log one line and exit with status 1
//   QM_DOUBLE_TEST_HANG=1       -t never ends
//   QM_DOUBLE_TEST_LOG=FILE     -t appends the tested file's name to FILE
//   QM_DOUBLE_EXIT_AFTER_MS=N   run normally, then exit with status 3 after N ms
//   QM_DOUBLE_STALL=1           the controller answers /version and nothing else
//   QM_DOUBLE_SECRET=S          the controller's secret, whatever the file says
//   QM_DOUBLE_FORK=1            fork: the child does the work, the parent
//                               waits for it and exits with its status, as a
//                               wrapper script does
//   QM_DOUBLE_NO_TUN=1          never create the TUN device
//   QM_DOUBLE_TUN_DELAY_MS=N    create the TUN device N ms after start
//   QM_DOUBLE_INTERVAL_MS=N     period of stream objects and log lines (1000)
//   QM_DOUBLE_ENV_LOG=FILE      write the environment to FILE at start, one entry a line
//   QM_DOUBLE_ALLOCATE_MIB=N    once started, allocate and touch N MiB, one MiB a tick

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netdb.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "double.h"

extern char** environ;

namespace {

constexpr char kVersionText[] = "Mihomo Meta test-double v0.0.0 linux amd64 with go0.0.0";
// How often the main loop looks at its timers.
constexpr int kTickMs = 20;
constexpr size_t kAllocationStep = 1 << 20;

std::mutex outMu;

// Memory the double holds for as long as it runs, every page written so it is resident.
class Ballast {
 public:
  explicit Ballast(int targetMiB) : target_(targetMiB > 0 ? static_cast<size_t>(targetMiB) : 0) {}
  void Grow() {
    if (chunks_.size() >= target_) return;
    chunks_.push_back(std::make_unique<char[]>(kAllocationStep));
    std::memset(chunks_.back().get(), 0x5a, kAllocationStep);
  }

 private:
  size_t target_;
  std::vector<std::unique_ptr<char[]>> chunks_;
};

void writeEnvironment(const char* path) {
  std::ofstream out(path, std::ios::trunc);
  for (char** e = environ; *e != nullptr; ++e) out << *e << "\n";
}

// One log line in the core's form: time="..." level=info msg="...".
void logLine(const char* level, const std::string& msg) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm utc{};
  gmtime_r(&ts.tv_sec, &utc);
  char stamp[64];
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  char line[1024];
  int n = snprintf(line, sizeof line, "time=\"%s.%09ldZ\" level=%s msg=\"%s\"\n", stamp,
                   static_cast<long>(ts.tv_nsec), level, msg.c_str());
  std::lock_guard lock(outMu);
  if (n > 0) (void)!write(STDOUT_FILENO, line, std::min<size_t>(n, sizeof line - 1));
}

int envInt(const char* name, int fallback) {
  const char* v = getenv(name);
  return v && *v ? atoi(v) : fallback;
}

bool envSet(const char* name) {
  const char* v = getenv(name);
  return v && std::strcmp(v, "1") == 0;
}

// Creates the TUN device and brings it up; the returned descriptor keeps it alive.
int createTun(const std::string& name) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    close(fd);
    return -1;
  }
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s >= 0) {
    if (ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
      ifr.ifr_flags |= IFF_UP;
      ioctl(s, SIOCSIFFLAGS, &ifr);
    }
    close(s);
  }
  return fd;
}

// "127.0.0.1:9090", ":9090", "[::1]:9090" or a URL with a scheme.
int listenOn(std::string addr, std::string& bound) {
  if (auto p = addr.find("://"); p != std::string::npos) addr = addr.substr(p + 3);
  if (auto p = addr.find('/'); p != std::string::npos) addr.resize(p);
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return -1;
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  // The double stays on loopback even when the address names every interface.
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
  int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || bind(fd, res->ai_addr, res->ai_addrlen) != 0 || listen(fd, 64) != 0) {
    freeaddrinfo(res);
    if (fd >= 0) close(fd);
    return -1;
  }
  freeaddrinfo(res);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  char text[INET6_ADDRSTRLEN] = "";
  int boundPort = 0;
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    boundPort = ntohs(a->sin6_port);
    bound = "[" + std::string(text) + "]:" + std::to_string(boundPort);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    boundPort = ntohs(a->sin_port);
    bound = std::string(text) + ":" + std::to_string(boundPort);
  }
  return fd;
}

// Why the file is no configuration the core would run, or "" when it is.
std::string configFault(const std::string& file) {
  try {
    const YAML::Node root = YAML::LoadFile(file);
    if (root.IsMap() && root["invalid"]) return "invalid config: key 'invalid' is not allowed";
    return "";
  } catch (const YAML::BadFile&) {
    return "open " + file + ": no such file or directory";
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return "yaml: " + e.msg;
    return "yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg;
  }
}

// The core's -t: the fault as an error log line, then its verdict on stdout.
int testConfig(const std::string& file) {
  if (envSet("QM_DOUBLE_TEST_HANG")) {
    for (;;) pause();
  }
  if (const char* log = getenv("QM_DOUBLE_TEST_LOG"); log && *log) std::ofstream(log, std::ios::app) << file << "\n";
  const std::string fault = configFault(file);
  if (!fault.empty()) {
    logLine("error", fault);
    std::printf("configuration file %s test failed\n", file.c_str());
    return 1;
  }
  std::printf("configuration file %s test is successful\n", file.c_str());
  return 0;
}

int run(const std::string& dir, const std::string& file) {
  if (envSet("QM_DOUBLE_EXIT_AT_ONCE")) {
    logLine("fatal", "Parse config error: test double told to exit at once");
    return 1;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    logLine("fatal", "Parse config error: open " + file + ": no such file or directory");
    return 1;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  qm::double_core::CoreSettings settings = qm::double_core::ParseSettings(text);
  if (const char* secret = getenv("QM_DOUBLE_SECRET")) settings.secret = secret;
  if (settings.exitAtStart) {
    logLine("fatal", "Start error: test double told to exit by its configuration");
    return 1;
  }

  if (const char* log = getenv("QM_DOUBLE_ENV_LOG"); log && *log) writeEnvironment(log);
  logLine("info", "Start initial configuration in progress");
  logLine("info", "Geodata Loader mode: memconservative");
  logLine("info", "Initial configuration complete, total time: 1ms");
  logLine("info", "Home directory: " + dir);

  const int intervalMs = std::max(10, envInt("QM_DOUBLE_INTERVAL_MS", 1000));
  if (!settings.externalController.empty()) {
    std::string bound;
    int lfd = listenOn(settings.externalController, bound);
    if (lfd < 0) {
      logLine("error", "External controller listen error: " + settings.externalController);
    } else {
      logLine("info", "RESTful API listening at: " + bound);
      std::thread([lfd, secret = settings.secret, intervalMs] {
        qm::double_core::ServeController(lfd, secret, intervalMs);
      }).detach();
    }
  }

  int tunFd = -1;  // kept open for the life of the process: closing it removes the device
  auto tunDue = std::chrono::steady_clock::now() +
                std::chrono::milliseconds(envInt("QM_DOUBLE_TUN_DELAY_MS", 0));
  bool wantTun = settings.tunEnabled && !envSet("QM_DOUBLE_NO_TUN");
  const int exitAfterMs = envInt("QM_DOUBLE_EXIT_AFTER_MS", -1);
  const auto exitDue = std::chrono::steady_clock::now() + std::chrono::milliseconds(exitAfterMs);
  auto nextLog = std::chrono::steady_clock::now() + std::chrono::milliseconds(intervalMs);
  Ballast ballast(envInt("QM_DOUBLE_ALLOCATE_MIB", 0));
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    ballast.Grow();
    if (wantTun && now >= tunDue) {
      tunFd = createTun(settings.tunDevice);
      wantTun = false;
      if (tunFd < 0)
        logLine("error", "Start TUN listening error: " + std::string(strerror(errno)));
      else
        logLine("info", "[TUN] Tun adapter listening at: " + settings.tunDevice);
    }
    if (exitAfterMs >= 0 && now >= exitDue) {
      logLine("fatal", "test double told to exit");
      return 3;
    }
    if (now >= nextLog) {
      logLine("info", "[TCP] 127.0.0.1:40000 --> example.com:443 match Match using DIRECT");
      nextLog += std::chrono::milliseconds(intervalMs);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kTickMs));
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string dir = ".", file;
  bool test = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-v") {
      std::printf("%s\n", kVersionText);
      return 0;
    }
    if (a == "-t") {
      test = true;
      continue;
    }
    if ((a == "-d" || a == "-f") && i + 1 < argc) {
      (a == "-d" ? dir : file) = argv[++i];
      continue;
    }
    std::fprintf(stderr, "flag provided but not defined: %s\n", a.c_str());
    return 2;
  }
  if (file.empty()) file = dir + "/config.yaml";
  if (envSet("QM_DOUBLE_FORK")) {
    pid_t child = fork();
    if (child < 0) return 1;
    if (child > 0) {
      int status = 0;
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
  }
  return test ? testConfig(file) : run(dir, file);
}
