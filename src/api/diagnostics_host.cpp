// The checks that read the host's own files: /proc, /sys, /dev and the
// kernel's module lists.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/timex.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "api/diagnostics.h"
#include "common/fs.h"
#include "common/strings.h"
#include "routing/constants.h"

namespace qm::api {
namespace {

// A clock before this cannot be right: every certificate the core checks
// would look not yet valid. The year this build of the server was written.
constexpr std::time_t kClockFloor = 1735689600;  // 2025-01-01T00:00:00Z
// Free space in the working directory: below the first the core cannot
// update its geodata or providers; below the second it soon will not.
constexpr uint64_t kDiskFailBytes = 4ull << 20;
// That is 32 MiB: CheckDiskSpace fails below 4 MiB, warns from 4 MiB up to just under this, and
// passes at or above it.
constexpr uint64_t kDiskWarnBytes = 32ull << 20;
// The DNS port, as a /proc/net socket table writes it (hex).
constexpr std::string_view kDnsPortHex = "0035";
// TCP's listening state and UDP's unconnected one in those tables.
constexpr std::string_view kTcpListen = "0A";
// The state column is compared as text, so these two-digit uppercase codes must match the table's
// spelling exactly.
constexpr std::string_view kUdpUnconnected = "07";
// What a descriptor's link in /proc/PID/fd says for a socket: "socket:[INODE]".
constexpr std::string_view kSocketLink = "socket:[";
// Processes looked through for the owner of a socket; a router has far fewer.
constexpr size_t kProcessScanLimit = 8192;

// Empty when the file cannot be opened or has no line at all; otherwise the first line with white
// space trimmed, so comparisons such as == "1" see only the value.
std::optional<std::string> firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return std::string(TrimSpace(line));
}

// Any entry stat reaches counts, directory or device included; a failed stat, whatever the reason,
// counts as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Names without "." and "..", sorted so reports list them in a stable order; a missing or
// unreadable directory gives an empty list rather than an error.
std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return names;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// Whole mebibytes rounded down: 5 MiB plus 900 KiB shows as "5 MiB", and anything under 1 MiB
// shows as "0 MiB".
std::string mib(uint64_t bytes) { return fmt::format("{} MiB", bytes >> 20); }

// Loaded, built in, or a module the kernel can load on first use.
bool KernelModuleAvailable(const HostPaths& paths, const std::string& module) {
  // An entry under the sys module directory settles it at once, before any module tree is read.
  if (exists(paths.sys + "/module/" + module)) return true;
  // The running kernel's release names the module tree to search; without it no file can be
  // checked, so the module counts as unavailable.
  auto release = firstLine(paths.proc + "/sys/kernel/osrelease");
  if (!release) return false;
  const std::string dir = paths.modules + "/" + *release;
  if (exists(dir + "/" + module + ".ko")) return true;  // OpenWrt keeps them flat
  const std::string needle = "/" + module + ".ko";
  // Each line is searched for "/NAME.ko", so kernel/net/netfilter/nft_socket.ko and a compressed
  // nft_socket.ko.xz both match nft_socket; a list that cannot be opened just yields no lines.
  for (const char* list : {"/modules.builtin", "/modules.dep"}) {
    std::ifstream in(dir + list);
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(needle) != std::string::npos) return true;
    }
  }
  return false;
}

}  // namespace

// Only configured modes are checked: TPROXY needs nft_tproxy and nft_socket, redirect needs
// nft_redir, TUN needs the tun device, and policy routing is probed for TPROXY and TUN when an
// inspector is given.
CheckResult CheckKernelFeatures(const CheckInputs& in) {
  constexpr std::string_view kName = "kernel_features";
  if (!AnyMode(in.config)) return MakeCheck(kName, kCheckOk, "no routing mode is configured");
  std::vector<std::string> modules;
  if (UsesMode(in.config, routing::kModeTproxy)) modules.insert(modules.end(), {"nft_tproxy", "nft_socket"});
  if (UsesMode(in.config, routing::kModeRedirect)) modules.push_back("nft_redir");
  std::vector<std::string> missing;
  for (const auto& m : modules) {
    if (!KernelModuleAvailable(in.paths, m)) missing.push_back(m);
  }
  std::vector<std::string> broken;
  if (UsesMode(in.config, routing::kModeTun) && !exists(in.paths.dev + "/net/tun")) broken.push_back("/dev/net/tun");
  if ((UsesMode(in.config, routing::kModeTproxy) || UsesMode(in.config, routing::kModeTun)) && in.inspector) {
    if (auto rules = in.inspector->PolicyRules(); !rules)
      broken.push_back("policy routing (" + rules.error().Text() + ")");
  }
  // A missing device or failing policy routing fails, with any modules not found appended to the
  // same text; missing modules alone only warn.
  if (!broken.empty()) {
    return MakeCheck(kName, kCheckFail,
                     "missing: " + JoinNames(broken) + (missing.empty() ? "" : "; not found: " + JoinNames(missing)),
                     "install the kernel packages of the routing mode (kmod-tun, kmod-nft-tproxy, kmod-nft-socket) "
                     "or choose another mode");
  }
  if (!missing.empty()) {
    return MakeCheck(kName, kCheckWarn, "kernel modules not found: " + JoinNames(missing),
                     "install them (on OpenWrt kmod-nft-tproxy, kmod-nft-socket, kmod-nft-nat) unless the kernel "
                     "has them built in");
  }
  return MakeCheck(kName, kCheckOk, "the configured routing modes have what they need");
}

CheckResult CheckForwarding(const CheckInputs& in) {
  constexpr std::string_view kName = "forwarding";
  auto v4 = firstLine(in.paths.proc + "/sys/net/ipv4/ip_forward");
  auto v6 = firstLine(in.paths.proc + "/sys/net/ipv6/conf/all/forwarding");
  // An unreadable ip_forward also compares unequal to "1" and reports as off; that fails when a
  // routing mode is configured and only warns otherwise.
  if (v4 != "1") {
    return MakeCheck(kName, AnyMode(in.config) ? kCheckFail : kCheckWarn, "IPv4 forwarding is off",
                     "sysctl -w net.ipv4.ip_forward=1, and keep it in /etc/sysctl.conf");
  }
  // A missing IPv6 forwarding file is read as a kernel without IPv6, which passes.
  if (!v6) return MakeCheck(kName, kCheckOk, "IPv4 forwarding is on; IPv6 is not available");
  if (*v6 != "1") {
    return MakeCheck(kName, kCheckWarn, "IPv4 forwarding is on, IPv6 forwarding is off",
                     "sysctl -w net.ipv6.conf.all.forwarding=1 if the LAN uses IPv6");
  }
  return MakeCheck(kName, kCheckOk, "IPv4 and IPv6 forwarding are on");
}

CheckResult CheckRpFilter(const CheckInputs& in) {
  constexpr std::string_view kName = "rp_filter";
  if (!UsesMode(in.config, routing::kModeTproxy)) return MakeCheck(kName, kCheckOk, "TPROXY mode is not configured");
  const std::string conf = in.paths.proc + "/sys/net/ipv4/conf/";
  // An unreadable or non-numeric value reads as 0, no filtering.
  const int all = std::atoi(firstLine(conf + "all/rp_filter").value_or("0").c_str());
  std::vector<std::string> strict;
  // Without the callback the list is empty, nothing can be strict, and the check passes with "no
  // LAN interface found".
  const auto lan = in.lanInterfaces ? in.lanInterfaces() : std::vector<std::string>{};
  for (const auto& name : lan) {
    // The kernel applies the larger of the two values.
    const int own = std::atoi(firstLine(conf + name + "/rp_filter").value_or("0").c_str());
    // Only the value 1 is strict: all=2 with own=1 gives 2, loose, so the interface passes, while
    // all=1 makes every LAN interface fail.
    if (std::max(all, own) == 1) strict.push_back(name);
  }
  if (!strict.empty()) {
    return MakeCheck(kName, kCheckFail, "strict reverse path filtering on " + JoinNames(strict),
                     "TPROXY needs loose (2) or no (0) filtering: sysctl -w net.ipv4.conf.all.rp_filter=2 and "
                     "net.ipv4.conf.<interface>.rp_filter=2");
  }
  if (lan.empty()) return MakeCheck(kName, kCheckOk, "no LAN interface found");
  return MakeCheck(kName, kCheckOk, "not strict on " + JoinNames(lan));
}

// An interface whose uevent cannot be read is skipped; with no WireGuard interface the sysctl does
// not matter and the check passes.
CheckResult CheckSrcValidMark(const CheckInputs& in) {
  constexpr std::string_view kName = "src_valid_mark";
  std::vector<std::string> wireguard;
  const std::string net = in.paths.sys + "/class/net/";
  for (const auto& name : listDir(net)) {
    std::ifstream uevent(net + name + "/uevent");
    std::string line;
    while (std::getline(uevent, line)) {
      if (line == "DEVTYPE=wireguard") wireguard.push_back(name);
    }
  }
  if (wireguard.empty()) return MakeCheck(kName, kCheckOk, "no WireGuard interface");
  // Anything but an exact "1", an unreadable file included, counts as off.
  if (firstLine(in.paths.proc + "/sys/net/ipv4/conf/all/src_valid_mark") == "1")
    return MakeCheck(kName, kCheckOk, "on, with WireGuard on " + JoinNames(wireguard));
  return MakeCheck(kName, kCheckWarn, "off while WireGuard runs on " + JoinNames(wireguard),
                   "marked packets may miss WireGuard's replies: sysctl -w net.ipv4.conf.all.src_valid_mark=1");
}

namespace {

// The socket inodes bound to the DNS port, from one /proc/net table.
void dnsSockets(const std::string& table, std::string_view state, std::set<std::string>& inodes) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, st, queues, timer, retr, uid, timeout, inode;
    // Lines with fewer than ten whitespace-separated fields are skipped; the tenth field is the
    // socket inode.
    if (!(fields >> slot >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    const auto colon = local.rfind(':');
    // The local address is HEX_ADDR:HEX_PORT, so the text after the last colon is the port for
    // IPv4 and IPv6 rows alike; the state must equal the given code exactly.
    if (colon == std::string::npos || local.substr(colon + 1) != kDnsPortHex || st != state) continue;
    // A set, so an inode found in more than one table counts once.
    inodes.insert(inode);
  }
}

// The socket inodes a process holds open.
std::set<std::string> processSockets(const std::string& proc, const std::string& pid) {
  std::set<std::string> inodes;
  const std::string fdDir = proc + "/" + pid + "/fd/";
  for (const auto& fd : listDir(fdDir)) {
    std::array<char, 64> target{};  // "socket:[" and an inode number fit easily
    // One byte is held back so the link never fills the buffer; readlink does not terminate it, so
    // n is the length, and descriptors that vanish or cannot be read give n <= 0 and are skipped.
    const ssize_t n = ::readlink((fdDir + fd).c_str(), target.data(), target.size() - 1);
    if (n <= 0) continue;
    std::string_view link(target.data(), static_cast<size_t>(n));
    // "socket:[12345]" becomes "12345", the same text as the inode column of the socket tables, so
    // the two compare as strings.
    if (!link.starts_with(kSocketLink) || !link.ends_with(']')) continue;
    link.remove_prefix(kSocketLink.size());
    link.remove_suffix(1);
    inodes.insert(std::string(link));
  }
  return inodes;
}

}  // namespace

CheckResult CheckDnsPort(const CheckInputs& in) {
  constexpr std::string_view kName = "dns_port";
  std::set<std::string> inodes;
  const std::string net = in.paths.proc + "/net/";
  dnsSockets(net + "tcp", kTcpListen, inodes);
  dnsSockets(net + "tcp6", kTcpListen, inodes);
  dnsSockets(net + "udp", kUdpUnconnected, inodes);
  dnsSockets(net + "udp6", kUdpUnconnected, inodes);
  if (inodes.empty()) return MakeCheck(kName, kCheckOk, "nothing listens on port 53");
  // The core's own sockets are removed first; if none remain, nothing else serves port 53.
  if (in.corePid) {
    for (const auto& inode : processSockets(in.paths.proc, std::to_string(*in.corePid))) inodes.erase(inode);
    if (inodes.empty()) return MakeCheck(kName, kCheckOk, "only the core listens on port 53");
  }
  std::set<std::string> owners;
  size_t scanned = 0;
  // Only numeric entries are processes, and at most kProcessScanLimit are read; an owner past that
  // limit goes unnamed, and with no owner found the text says "another process".
  for (const auto& pid : listDir(in.paths.proc)) {
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (++scanned > kProcessScanLimit) break;
    const auto held = processSockets(in.paths.proc, pid);
    if (std::none_of(held.begin(), held.end(), [&](const std::string& i) { return inodes.contains(i); })) continue;
    // An owner reads as "NAME (PID 812)", with "?" when the comm file cannot be read; the set
    // keeps owners sorted and unique.
    owners.insert(fmt::format("{} (PID {})", firstLine(in.paths.proc + "/" + pid + "/comm").value_or("?"), pid));
  }
  const std::string who = owners.empty() ? "another process" : JoinNames({owners.begin(), owners.end()});
  return MakeCheck(kName, kCheckWarn, "port 53 is also served by " + who,
                   "fine when it forwards to the core's DNS; otherwise clients may bypass the core's DNS, or the "
                   "core cannot bind its DNS listener to port 53");
}

namespace {

// A field of /proc/meminfo or /proc/PID/status, in bytes ("MemAvailable:  1234 kB").
std::optional<uint64_t> kibField(const std::string& path, std::string_view key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10) << 10;
  }
  return std::nullopt;
}

}  // namespace

CheckResult CheckMemory(const CheckInputs& in) {
  constexpr std::string_view kName = "memory";
  auto available = kibField(in.paths.proc + "/meminfo", "MemAvailable");
  if (!available) return MakeCheck(kName, kCheckWarn, "available memory unknown");
  if (!in.corePid) return MakeCheck(kName, kCheckOk, mib(*available) + " available; the core is not running");
  auto rss = kibField(in.paths.proc + "/" + std::to_string(*in.corePid) + "/status", "VmRSS");
  if (!rss) return MakeCheck(kName, kCheckOk, mib(*available) + " available; the core's size unknown");
  const std::string detail = fmt::format("{} available, the core uses {}", mib(*available), mib(*rss));
  const std::string hint =
      "the core needs about its own size again to reload rules and providers: "
      "use fewer or smaller rule sets, or stop other services";
  // With the core at 80 MiB, below 20 MiB available fails, 20 MiB up to under 80 MiB warns, and 80
  // MiB or more passes; the quarter is rounded down.
  if (*available < *rss / 4) return MakeCheck(kName, kCheckFail, detail, hint);
  if (*available < *rss) return MakeCheck(kName, kCheckWarn, detail, hint);
  return MakeCheck(kName, kCheckOk, detail);
}

CheckResult CheckDiskSpace(const CheckInputs& in) {
  constexpr std::string_view kName = "disk_space";
  const std::string& dir = in.config.Mihomo.WorkingDir;
  auto free = AvailableBytes(dir);
  // A folder whose free space cannot be read only warns.
  if (!free) return MakeCheck(kName, kCheckWarn, "free space in " + dir + " unknown", "check that the folder exists");
  const std::string detail = mib(*free) + " free in " + dir;
  const std::string hint = "remove old provider files, logs or backups from the working directory";
  // With the 4 MiB and 32 MiB limits, 3 MiB free fails, 10 MiB warns and 32 MiB or more passes.
  if (*free < kDiskFailBytes) return MakeCheck(kName, kCheckFail, detail, hint);
  if (*free < kDiskWarnBytes) return MakeCheck(kName, kCheckWarn, detail, hint);
  return MakeCheck(kName, kCheckOk, detail);
}

CheckResult CheckClock(const CheckInputs&) {
  constexpr std::string_view kName = "clock";
  const std::time_t now = std::time(nullptr);
  char text[32];
  std::tm utc{};
  // The time is shown in UTC; the fixed-width text for a four-digit year fits the 32-byte buffer.
  gmtime_r(&now, &utc);
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
  if (now < kClockFloor) {
    return MakeCheck(kName, kCheckFail, std::string("the clock says ") + text,
                     "TLS fails with a clock this far behind: set the time or enable NTP");
  }
  timex tx{};
  // With zeroed modes adjtimex only reads the kernel's clock state; TIME_ERROR means the kernel
  // does not count the clock as synchronised.
  if (::adjtimex(&tx) == TIME_ERROR) {
    return MakeCheck(kName, kCheckWarn, std::string(text) + ", not synchronised",
                     "enable NTP so the clock stays right; TLS fails when it drifts far");
  }
  return MakeCheck(kName, kCheckOk, text);
}

}  // namespace qm::api
