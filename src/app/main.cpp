// The quillmarsh entry: start-up and shutdown order.
#include <malloc.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>

#include "api/auth_service.h"
#include "api/backup_handler.h"
#include "api/routes.h"
#include "app/cli.h"
#include "config/config.h"
#include "common/fs.h"
#include "common/log.h"
#include "core/core_gate.h"
#include "core/mihomo_service.h"
#include "files/backup.h"
#include "http/multipart.h"
#include "http/server.h"
#include "routing/constants.h"
#include "routing/nftables_service.h"
#include "subscriptions/subscription_service.h"
#include "web/api_docs.h"
#include "web/dashboard.h"

namespace {

using namespace qm;
using namespace std::chrono_literals;
namespace net = boost::asio;

constexpr auto kShutdownGrace = 5s;
// How often memory that the allocator keeps after a burst (sign-ins, many
// streams closing) is handed back to the system.
constexpr auto kMemoryReturnInterval = 10s;

// The HTTP layer's modes; an empty mode means "debug".
bool knownMode(const std::string& mode) {
  return mode.empty() || mode == "debug" || mode == "release" || mode == "test";
}

// The first line of standard input. On a terminal the typing is not echoed.
std::string readPasswordLine() {
  std::string line;
  termios saved{};
  const bool terminal = ::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    std::cerr << "New password: " << std::flush;
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::getline(std::cin, line);
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cerr << "\n";
  }
  return line;
}

// A small router has little memory: glibc keeps one arena per thread that
// allocates, and the free pages inside the arenas, unless told otherwise.
// Four arenas let the two I/O threads allocate without waiting on each
// other (with two they shared one, and its lock showed under load).
void limitAllocatorArenas() {
#ifdef __GLIBC__
  ::mallopt(M_ARENA_MAX, 4);
#endif
}

// Hands free pages kept by the allocator back to the system, now and then.
void returnMemoryPeriodically(net::steady_timer& timer) {
#ifdef __GLIBC__
  timer.expires_after(kMemoryReturnInterval);
  timer.async_wait([&timer](const boost::system::error_code& ec) {
    if (ec) return;
    ::malloc_trim(0);
    returnMemoryPeriodically(timer);
  });
#else
  (void)timer;
#endif
}

// Blocks until SIGINT or SIGTERM arrives. The set stays registered after
// that, so a second signal is swallowed instead of hurrying the shutdown or
// ending the process.
int waitForSignal(net::io_context& context, net::signal_set& signals) {
  int received = 0;
  net::steady_timer trim(context);
  returnMemoryPeriodically(trim);
  signals.async_wait([&](const boost::system::error_code& ec, int signal) {
    if (!ec) received = signal;
    trim.cancel();
  });
  context.run();
  return received;
}

// The dashboard from the files built into the program.
void addDashboard(http::Router& router) {
  web::FileTree tree(web::DashboardFiles());
  if (tree.empty()) {
    logger::Plain("Warning: Failed to get embedded static files: no files were built into the program");
    return;
  }
  auto index = web::ReadIndex(tree);
  if (!index) logger::Plain("Error reading index.html: " + index.error().Text());
  web::AddDashboard(router, tree, index.value_or(""));
}

// Loads the configuration; a failure is reported with the start-up line.
std::optional<config::Config> loadConfig(const std::string& path) {
  auto loaded = config::Load(path);
  if (!loaded) {
    logger::Plain(fmt::format("Failed to load config from {}: {}", path, loaded.error().Text()));
    return std::nullopt;
  }
  return std::move(*loaded);
}

// Removes the temporary copies that saves cut short (a power cut, kill -9)
// left beside our configuration and the core's; they may hold secrets.
void removeLeftovers(const std::string& configPath, const std::string& coreConfigPath) {
  for (const std::string& file : {configPath, coreConfigPath}) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(file, ec);
    if (file.empty() || ec) continue;
    const std::string dir = absolute.parent_path().string();
    if (size_t removed = RemoveTemporaryLeftovers(dir); removed > 0)
      logger::Info("Removed {} leftover temporary files from {}", removed, dir);
  }
}

// The temporary files of uploads and backups that a process now gone left
// in the temporary folder (kill -9, a power cut on a disk-backed /tmp). The
// PID in each name tells whose it is; another server's are left alone.
void removeOrphanedTemporaryFiles() {
  const std::string dir = TempDirectory();
  size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::string_view rest;
    for (std::string_view prefix : {http::kUploadTempPrefix, api::kBackupTempPrefix})
      if (name.starts_with(prefix)) rest = std::string_view(name).substr(prefix.size());
    pid_t pid = 0;
    auto [next, parsed] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (rest.empty() || parsed != std::errc{} || next == rest.data() + rest.size() || *next != '-' || pid <= 0)
      continue;
    if (pid != ::getpid() && (::kill(pid, 0) == 0 || errno != ESRCH)) continue;
    std::error_code typeError;
    if (!std::filesystem::is_regular_file(it->symlink_status(typeError))) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  if (removed > 0) logger::Info("Removed {} leftover uploads and backups from {}", removed, dir);
}

// A restore cut short is finished when its files had all been checked, and
// undone otherwise.
void recoverRestore(const std::string& workingDir) {
  auto recovered = files::RecoverRestore(workingDir);
  if (!recovered) {
    logger::Warn("Failed to clear an interrupted restore in {}: {}", workingDir, recovered.error().Text());
  } else if (*recovered) {
    logger::Info("Cleared an interrupted restore in {}", workingDir);
  }
}

// Uploads, restores and configuration tests put their temporary files in
// $TMPDIR; one that names no folder falls back to /tmp, and says so once.
void checkTempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0' || TempDirectory() == dir) return;
  logger::Warn("TMPDIR {} is not a folder: temporary files go to {}", dir, TempDirectory());
}

// Reads the new password from the first line of standard input and stores its hash.
int setPassword(const std::string& configPath) {
  auto loaded = loadConfig(configPath);
  if (!loaded) return 1;
  std::string password = readPasswordLine();
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (api::passwordLength(password) < api::kMinPasswordLength) {
    std::cerr << api::kPasswordTooShort << "\n";
    return 1;
  }
  auto hash = api::HashPassword(password);
  if (!hash) {
    std::cerr << hash.error().Text() << "\n";
    return 1;
  }
  loaded->API.PasswordHash = *hash;
  if (auto saved = config::Save(*loaded, configPath); !saved) {
    std::cerr << "failed to save password: " << saved.error().Text() << "\n";
    return 1;
  }
  std::cout << "Password updated\n";
  return 0;
}

int serve(const app::CommandLine& options) {
  limitAllocatorArenas();
  auto loaded = loadConfig(options.configPath);
  if (!loaded) return 1;
  config::ConfigStore config(std::move(*loaded), options.configPath);
  const config::Config initial = config.Get();

  if (auto init = logger::Init(initial.Logging.Level, initial.Logging.File); !init) {
    logger::Plain("Failed to initialize logger: " + init.error().Text());
    return 1;
  }
  if (!knownMode(initial.Server.Mode)) {
    logger::Plain(fmt::format("Invalid server mode \"{}\": use debug, release or test", initial.Server.Mode));
    logger::Close();
    return 1;
  }
  const bool debug = initial.Server.Mode.empty() || initial.Server.Mode == "debug";
  removeLeftovers(options.configPath, initial.Mihomo.ConfigPath);
  checkTempDirectory();
  removeOrphanedTemporaryFiles();
  recoverRestore(initial.Mihomo.WorkingDir);

  http::Router router;
  router.SetDebug(debug);

  // Netfilter sockets are kept open between set-ups: closing one after a
  // table deletion waits for the kernel's grace period.
  routing::nft::SocketPool nftSockets;
  routing::TUNService tunService(routing::kDefaultTunDevice, routing::kTunTableId, routing::kTunMark, &nftSockets);
  routing::TProxyService tproxyService(routing::kTproxyMark, routing::kMihomoMark, routing::kTproxyPort,
                                       routing::kTproxyRouteTable, routing::kTproxyRulePref,
                                       routing::kTproxyFwMask, &nftSockets);
  routing::RedirectService redirectService(routing::kRedirectPort, routing::kMihomoMark, &nftSockets);
  routing::NftablesService nftablesService(tunService, tproxyService, redirectService, &nftSockets);
  core::MihomoService mihomoService(config, nftablesService);
  core::CoreGate coreGate(mihomoService);

  if (auto restored = coreGate.RestoreState(); !restored) {
    logger::Plain("Failed to restore mihomo state: " + restored.error().Text());
  }

  api::AuthService auth(config);
  // With no password set, the first setup from another machine must carry
  // a code that only someone on the router can read.
  if (auto code = auth.PrepareSetupCode(); !code) {
    logger::Warn("Failed to prepare the setup code: {}", code.error().Text());
  } else if (!code->empty()) {
    logger::Info("No password is set: the setup code for remote setup is in {}", *code);
  }
  subscriptions::ServiceHooks subscriptionHooks;
  subscriptionHooks.coreRunning = [&mihomoService] { return mihomoService.GetStatus() == core::kStatusRunning; };
  subscriptions::SubscriptionService subscriptionService(config, subscriptions::StatePathFor(options.configPath),
                                                         subscriptionHooks);
  auto handlers = api::Setup(router, mihomoService, coreGate, config, auth, subscriptionService);
  // Without the switch, /docs paths fall to the dashboard like any other.
  if (initial.API.EnableSwagger) web::AddApiDocs(router, web::FileTree(web::ApiDocFiles()));
  addDashboard(router);

  http::Server server(router, http::ServerOptions{.debug = debug});
  const std::string address = initial.Server.Host + ":" + initial.Server.Port;
  logger::Plain("Starting server on " + address);
  if (auto listening = server.Listen(address); !listening) {
    logger::Plain("Failed to start server: " + listening.error().Text());
    std::_Exit(1);
  }
  net::io_context signalContext;
  net::signal_set signals(signalContext, SIGINT, SIGTERM);
  server.Start([](const Error& error) {
    logger::Plain("Failed to start server: " + error.Text());
    std::_Exit(1);
  });
  subscriptionService.Start(server.Executor());
  waitForSignal(signalContext, signals);

  logger::Plain("Shutting down server...");
  // No new request may begin a core operation behind the final stop.
  server.StopAccepting();
  handlers->cancel.request_stop();
  // While the I/O threads still run, so the schedule can see its end.
  subscriptionService.Stop();
  // Waits for a start, stop or restart in progress, refuses the ones still
  // to come (a settings save that restarts the core among them), and stops
  // the core, or removes the routing a dead core left.
  if (mihomoService.GetStatus() == core::kStatusRunning) logger::Plain("Stopping mihomo service...");
  if (auto closed = coreGate.Close(); !closed) {
    logger::Plain("Failed to stop mihomo: " + closed.error().Text());
  }
  if (auto stopped = server.Shutdown(kShutdownGrace); !stopped) {
    logger::Plain("Server forced to shutdown: " + stopped.error().Text());
  }
  logger::Plain("Server exited");
  logger::Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = app::ParseCommandLine(args);
  if (!parsed.options) {
    std::cerr << parsed.message;
    return parsed.exitCode;
  }
  // Every failure is meant to come back as a value; should a library throw
  // all the same, the server ends with a message and status 1, not an abort.
  try {
    if (parsed.options->setPassword) return setPassword(parsed.options->configPath);
    return serve(*parsed.options);
  } catch (const std::exception& e) {
    std::cerr << "quillmarsh: " << e.what() << "\n";
  } catch (...) {
    std::cerr << "quillmarsh: unknown failure\n";
  }
  return 1;
}
