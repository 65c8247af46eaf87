// Small measuring tools for bench/run.sh, against a server on loopback:
//
//   bench_http_probe port
//     Prints a loopback port that is free now.
//
//   bench_http_probe startup PORT RUNS -- PROGRAM ARGS...
//     Starts PROGRAM RUNS times and prints, per run, the milliseconds from
//     the exec to the first answer to "GET /" on 127.0.0.1:PORT; then the
//     median. Each run is ended with SIGTERM (SIGKILL after 5 s).
//
//   bench_http_probe streams PORT COUNT TOKEN TARGET SECONDS
//     Opens COUNT WebSocket streams to TARGET with the token and holds them
//     open for SECONDS (or until standard input closes), then closes them.
//     Prints "open N" once all are open, so a caller can measure the server.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/ws_client.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// True once a plain GET on the port gets any answer.
bool answers(uint16_t port) {
  qm::testing::TestConnection connection(port);
  if (!connection.connected()) return false;
  if (!connection.Send(qm::testing::RawRequest("GET", "/", {}))) return false;
  return connection.ReadResponse().has_value();
}

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  const auto deadline = Clock::now() + 5s;
  int status = 0;
  while (Clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(1ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

int startup(uint16_t port, int runs, char** program) {
  std::vector<double> times;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  for (int i = 0; i < runs; ++i) {
    const auto started = Clock::now();
    pid_t pid;
    if (posix_spawn(&pid, program[0], &actions, nullptr, program, environ) != 0) {
      std::perror("posix_spawn");
      return 1;
    }
    bool up = false;
    while (Clock::now() - started < 10s) {
      if (answers(port)) {
        up = true;
        break;
      }
      std::this_thread::sleep_for(200us);
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    stop(pid);
    if (!up) {
      std::fprintf(stderr, "run %d: no answer within 10 s\n", i);
      return 1;
    }
    times.push_back(ms);
    std::printf("run %d %.2f ms\n", i, ms);
  }
  posix_spawn_file_actions_destroy(&actions);
  std::sort(times.begin(), times.end());
  std::printf("median %.2f\n", times[times.size() / 2]);
  return 0;
}

int streams(uint16_t port, int count, const std::string& token, const std::string& target, int seconds) {
  std::vector<std::unique_ptr<qm::testing::WsClient>> clients;
  for (int i = 0; i < count; ++i) {
    auto client = std::make_unique<qm::testing::WsClient>(
        port, target, std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer " + token}});
    if (!client->Open()) {
      std::fprintf(stderr, "stream %d: handshake answered %d\n", i, client->Status());
      return 1;
    }
    clients.push_back(std::move(client));
  }
  std::printf("open %d\n", count);
  std::fflush(stdout);
  pollfd in{STDIN_FILENO, POLLIN, 0};
  ::poll(&in, 1, seconds * 1000);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "port") {
    std::printf("%u\n", qm::testing::FreePort());
    return 0;
  }
  if (mode == "startup" && argc > 5 && std::string(argv[4]) == "--")
    return startup(static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]), argv + 5);
  if (mode == "streams" && argc == 7)
    return streams(static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]), argv[4], argv[5],
                   std::atoi(argv[6]));
  std::fprintf(stderr,
               "usage: %s port\n"
               "       %s startup PORT RUNS -- PROGRAM ARGS...\n"
               "       %s streams PORT COUNT TOKEN TARGET SECONDS\n",
               argv[0], argv[0], argv[0]);
  return 2;
}
