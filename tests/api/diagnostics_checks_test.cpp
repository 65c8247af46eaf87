/*
 * Runs each host check of the diagnostics API against a host built in a temporary folder. The
 * fixture points CheckInputs at its own /proc, /sys, /dev and module trees, hands it inspector_
 * for the firewall tables and policy rules, and gives it a lambda that returns the LAN interface
 * names. Each test writes the files a check reads, sets the routing modes, calls the check and
 * compares its status with ok, warn or fail. Table-driven tests share one fixture across their
 * cases, so each round overwrites or removes what the round before it wrote, and SCOPED_TRACE
 * names the failing case.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "api/diagnostics.h"
#include "routing/constants.h"
#include "support/fake_inspector.h"
#include "support/temp_dir.h"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using routing::PolicyRuleReport;
using routing::TableReport;

// A host of the test's making: /proc, /sys, /dev and the module lists in a
// temporary folder, and the routing modes in the configuration.
class HostChecks : public ::testing::Test {
 protected:
  // root_ must be set before the four paths are built from it. The paths are taken by position, so
  // their order has to match the fields of CheckInputs::paths. The release string written last is
  // the folder name the kernel-feature test uses for its module lists, modules/6.6.0-test.
  void SetUp() override {
    root_ = dir_.path();
    inputs_.paths = {root_ + "/proc", root_ + "/sys", root_ + "/dev", root_ + "/modules"};
    inputs_.inspector = &inspector_;
    // The lambda captures this rather than a copy of lan_, so a test that fills lan_ after SetUp,
    // as the rp_filter test does, is seen on every call.
    inputs_.lanInterfaces = [this] { return lan_; };
    Write("proc/sys/kernel/osrelease", "6.6.0-test\n");
  }

  // Creates any missing parent folders and then opens the file with truncation, so writing the
  // same path again replaces the value the next check reads rather than appending to it.
  void Write(const std::string& relative, const std::string& text) {
    const fs::path path = fs::path(root_) / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  // Every check that depends on the routing mode reads these two fields, and most tests set both
  // to the same mode.
  void Modes(const std::string& tcp, const std::string& udp) {
    inputs_.config.Mihomo.Routing.TCP = tcp;
    inputs_.config.Mihomo.Routing.UDP = udp;
  }

  testing::TempDir dir_;
  std::string root_;
  // inputs_ keeps the address of inspector_. Because inspector_ is declared earlier, it is
  // destroyed after inputs_ and outlives every use of that pointer.
  testing::FakeInspector inspector_;
  std::vector<std::string> lan_;
  CheckInputs inputs_{};
};

TEST_F(HostChecks, Forwarding) {
  struct Case {
    std::string modes;
    std::optional<std::string> v4, v6;
    std::string_view status;
  };
  // Under tproxy, IPv4 forwarding off fails, IPv6 forwarding off alone only warns, and a missing
  // IPv6 file counts as ok. With routing disabled, IPv4 forwarding off drops to a warning.
  const Case cases[] = {
      {"tproxy", "1", "1", kCheckOk},    {"tproxy", "1", std::nullopt, kCheckOk},  // no IPv6 at all
      {"tproxy", "1", "0", kCheckWarn},  {"tproxy", "0", "1", kCheckFail},
      {"disable", "0", "1", kCheckWarn},  // without routing the core still works
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.modes + " " + c.v4.value_or("-") + " " + c.v6.value_or("-"));
    // Removing the whole net tree each round stops a file from an earlier case, such as the IPv6
    // forwarding file, from leaking into a case that leaves it out.
    fs::remove_all(root_ + "/proc/sys/net");
    if (c.v4) Write("proc/sys/net/ipv4/ip_forward", *c.v4 + "\n");
    if (c.v6) Write("proc/sys/net/ipv6/conf/all/forwarding", *c.v6 + "\n");
    Modes(c.modes, c.modes);
    EXPECT_EQ(CheckForwarding(inputs_).status, c.status);
  }
}

TEST_F(HostChecks, StrictReversePathFilterOnTheLanBreaksTproxy) {
  struct Case {
    std::string modes;
    std::string all, lan;
    std::string_view status;
  };
  // The rule the cases trace is the larger of all and the interface value. For all=0 and lan=1
  // that is 1, which fails. For all=1 and lan=0 it is also 1, which fails. For all=1 and lan=2 it
  // is 2, which passes. So under tproxy only an effective value of 1 fails.
  const Case cases[] = {
      {"tproxy", "0", "2", kCheckOk},   {"tproxy", "0", "1", kCheckFail},
      {"tproxy", "1", "0", kCheckFail},                               // the larger of all and the interface applies
      {"tproxy", "1", "2", kCheckOk},   {"tun", "1", "1", kCheckOk},  // TUN does not care
  };
  // Set once before the loop. The SetUp lambda reads it on each call, so the check looks up
  // br-lan's own rp_filter file.
  lan_ = {"br-lan"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.modes + " all=" + c.all + " lan=" + c.lan);
    Write("proc/sys/net/ipv4/conf/all/rp_filter", c.all);
    Write("proc/sys/net/ipv4/conf/br-lan/rp_filter", c.lan);
    Modes(c.modes, c.modes);
    auto r = CheckRpFilter(inputs_);
    EXPECT_EQ(r.status, c.status) << r.detail;
    // A failing result must name the interface whose value caused it, not only report the status.
    if (r.status == kCheckFail) {
      EXPECT_NE(r.detail.find("br-lan"), std::string::npos);
    }
  }
}

TEST_F(HostChecks, SrcValidMarkMattersOnlyWithWireGuard) {
  // Only eth0 exists and its uevent has no DEVTYPE line, so src_valid_mark=0 is still ok. Once
  // wg0's uevent declares DEVTYPE=wireguard, the same value warns and names wg0, and writing 1
  // clears the warning.
  Write("sys/class/net/eth0/uevent", "INTERFACE=eth0\n");
  Write("proc/sys/net/ipv4/conf/all/src_valid_mark", "0");
  EXPECT_EQ(CheckSrcValidMark(inputs_).status, kCheckOk);
  Write("sys/class/net/wg0/uevent", "DEVTYPE=wireguard\nINTERFACE=wg0\n");
  auto off = CheckSrcValidMark(inputs_);
  EXPECT_EQ(off.status, kCheckWarn);
  EXPECT_NE(off.detail.find("wg0"), std::string::npos);
  Write("proc/sys/net/ipv4/conf/all/src_valid_mark", "1");
  EXPECT_EQ(CheckSrcValidMark(inputs_).status, kCheckOk);
}

TEST_F(HostChecks, KernelFeaturesOfTheConfiguredModes) {
  Modes("disable", "disable");
  // With both modes disabled, no kernel feature is needed, and the result is ok even with no
  // module lists written at all.
  EXPECT_EQ(CheckKernelFeatures(inputs_).status, kCheckOk);

  Modes("tproxy", "tproxy");
  auto missing = CheckKernelFeatures(inputs_);
  EXPECT_EQ(missing.status, kCheckWarn);
  EXPECT_NE(missing.detail.find("nft_tproxy"), std::string::npos);
  // Loaded, built in, or loadable: each counts.
  fs::create_directories(root_ + "/sys/module/nft_tproxy");
  // With nft_tproxy present as a loaded module under sys/module and nft_socket listed as built in
  // for the running release, tproxy mode passes.
  Write("modules/6.6.0-test/modules.builtin", "kernel/net/netfilter/nft_socket.ko\n");
  EXPECT_EQ(CheckKernelFeatures(inputs_).status, kCheckOk) << CheckKernelFeatures(inputs_).detail;

  Modes("tun", "tun");
  // A missing tun device fails outright instead of warning, unlike the missing tproxy modules
  // above.
  EXPECT_EQ(CheckKernelFeatures(inputs_).status, kCheckFail);  // no /dev/net/tun
  Write("dev/net/tun", "");
  EXPECT_EQ(CheckKernelFeatures(inputs_).status, kCheckOk);
  // Even with the tun device present, a failure from inspector_ when it lists rules turns the tun
  // result into fail, and the detail mentions policy routing.
  inspector_.FailWith("list IPv4 rules: Operation not supported");
  auto noRules = CheckKernelFeatures(inputs_);
  EXPECT_EQ(noRules.status, kCheckFail);
  EXPECT_NE(noRules.detail.find("policy routing"), std::string::npos);

  // Redirect on TCP only: an nft_redir.ko file that sits directly in the release folder, not in a
  // subfolder, is enough to pass.
  Modes("redirect", "disable");
  Write("modules/6.6.0-test/nft_redir.ko", "");  // OpenWrt keeps modules in one folder
  EXPECT_EQ(CheckKernelFeatures(inputs_).status, kCheckOk);
}

TEST_F(HostChecks, SecondListenerOnTheDnsPort) {
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n";
  // Builds one row in the header's column layout. Only the local address, the state and the inode
  // vary. The inode is what ties a socket to a process through its fd link.
  auto socketLine = [](const std::string& local, const std::string& state, int inode) {
    return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000     0        0 " +
           std::to_string(inode) + " 1 0000000000000000 100 0 0 10 0\n";
  };
  // Fakes a process. fd/3 is a symlink whose target reads socket:[inode], and comm holds the
  // process name, which together let the check go from a socket's inode to a PID and a name.
  auto process = [&](int pid, const std::string& comm, int inode) {
    const std::string fd = root_ + "/proc/" + std::to_string(pid) + "/fd";
    fs::create_directories(fd);
    fs::create_symlink("socket:[" + std::to_string(inode) + "]", fd + "/3");
    Write("proc/" + std::to_string(pid) + "/comm", comm + "\n");
  };
  // One TCP row and an empty UDP table, with no process owning the socket, answer ok.
  Write("proc/net/tcp", header + socketLine("0100007F:1F90", "0A", 100));
  Write("proc/net/udp", header);
  EXPECT_EQ(CheckDnsPort(inputs_).status, kCheckOk);

  // The core on 53 over UDP, dnsmasq on 53 over TCP.
  Write("proc/net/udp", header + socketLine("00000000:0035", "07", 200));
  Write("proc/net/tcp", header + socketLine("0100007F:0035", "0A", 300));
  process(41, "mihomo", 200);
  process(42, "dnsmasq", 300);
  // corePid marks PID 41 as the core, so its UDP socket on the DNS port is expected. The warning
  // comes from PID 42 holding the TCP one, and the detail names it by comm and PID.
  inputs_.corePid = 41;
  auto both = CheckDnsPort(inputs_);
  EXPECT_EQ(both.status, kCheckWarn);
  EXPECT_NE(both.detail.find("dnsmasq (PID 42)"), std::string::npos) << both.detail;

  // Emptying the TCP table leaves only the core's socket, and the result goes back to ok.
  Write("proc/net/tcp", header);
  EXPECT_EQ(CheckDnsPort(inputs_).status, kCheckOk);
}

TEST_F(HostChecks, FreeMemoryAgainstTheCoresSize) {
  struct Case {
    uint64_t availableKib;
    std::optional<uint64_t> rssKib;
    std::string_view status;
  };
  // Against a 50,000 KiB core, 100,000 KiB available passes, 40,000 warns and 10,000 fails. With
  // no core running, only the available figure is judged.
  const Case cases[] = {
      {100'000, std::nullopt, kCheckOk},  // the core is not running
      {100'000, 50'000, kCheckOk},
      {40'000, 50'000, kCheckWarn},
      {10'000, 50'000, kCheckFail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.availableKib);
    // MemFree is set to 1 kB, so only MemAvailable can account for an ok result.
    Write("proc/meminfo",
          "MemTotal:  500000 kB\nMemFree: 1 kB\nMemAvailable:  " + std::to_string(c.availableKib) + " kB\n");
    // Reset each round so the PID set by a previous case cannot turn the first case, which has no
    // core, into a running one.
    inputs_.corePid.reset();
    if (c.rssKib) {
      inputs_.corePid = 77;
      // The core's size is taken from the VmRSS line of proc/<pid>/status under the fake root.
      Write("proc/77/status", "Name:\tmihomo\nVmRSS:\t  " + std::to_string(*c.rssKib) + " kB\n");
    }
    EXPECT_EQ(CheckMemory(inputs_).status, c.status) << CheckMemory(inputs_).detail;
  }
}

TEST_F(HostChecks, DiskSpaceOfAMissingFolderIsUnknown) {
  inputs_.config.Mihomo.WorkingDir = root_;
  EXPECT_EQ(CheckDiskSpace(inputs_).status, kCheckOk);
  inputs_.config.Mihomo.WorkingDir = root_ + "/nowhere";
  // A working folder that does not exist gives warn, not fail.
  EXPECT_EQ(CheckDiskSpace(inputs_).status, kCheckWarn);
}

// Only family, priority, mark, mask and table vary between rules. The last field is left empty.
PolicyRuleReport rule(int family, uint32_t prio, uint32_t mark, uint32_t mask, uint32_t table) {
  return {family, prio, mark, mask, table, {}};
}

// One rule per address family, both built from the routing constants the check compares against.
const std::vector<PolicyRuleReport> kTproxyRules = {
    rule(AF_INET, routing::kTproxyRulePref, routing::kTproxyMark, routing::kTproxyFwMask, routing::kTproxyRouteTable),
    rule(AF_INET6, routing::kTproxyRulePref, routing::kTproxyMark, routing::kTproxyFwMask, routing::kTproxyRouteTable),
};

TEST_F(HostChecks, OurRoutingWhileTheCoreRunsAndNoneAfter) {
  struct Case {
    std::string name;
    bool running;
    std::vector<TableReport> tables;
    std::vector<PolicyRuleReport> rules;
    std::string_view status;
  };
  const TableReport tproxy{"inet", "quillmarsh_tproxy", {"tproxy"}, 0};
  // While the core runs, a missing table or a missing IPv6 rule fails. Once it has stopped, any
  // leftover table or rule of ours warns, while an unrelated fw4 table is clean.
  const Case cases[] = {
      {"running, all there", true, {tproxy}, kTproxyRules, kCheckOk},
      {"running, no table", true, {}, kTproxyRules, kCheckFail},
      {"running, no IPv6 rule", true, {tproxy}, {kTproxyRules[0]}, kCheckFail},
      {"stopped, clean", false, {{"inet", "fw4", {}, 0}}, {}, kCheckOk},
      {"stopped, table left", false, {tproxy}, {}, kCheckWarn},
      {"stopped, rule left", false, {}, {kTproxyRules[1]}, kCheckWarn},
  };
  Modes("tproxy", "tproxy");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    inspector_.Set(c.tables, c.rules);
    // Only whether corePid is set separates the running cases from the stopped ones here. The
    // value 1 is arbitrary.
    inputs_.corePid = c.running ? std::optional<pid_t>(1) : std::nullopt;
    auto r = CheckOurTables(inputs_);
    EXPECT_EQ(r.status, c.status) << r.detail;
  }
}

TEST_F(HostChecks, Fw4MarkerRules) {
  struct Case {
    std::string name;
    std::string modes;
    bool running;
    std::vector<TableReport> tables;
    std::string_view status;
  };
  // The last TableReport field is the number of marker rules in fw4. A running tun core needs
  // them, and 0 fails. Markers left after a stop warn. Tproxy ignores them, and no fw4 table at
  // all is ok.
  const Case cases[] = {
      {"no fw4", "tun", true, {}, kCheckOk},
      {"tun running with markers", "tun", true, {{"inet", "fw4", {}, 7}}, kCheckOk},
      {"tun running without markers", "tun", true, {{"inet", "fw4", {}, 0}}, kCheckFail},
      {"stopped with markers left", "tun", false, {{"inet", "fw4", {}, 7}}, kCheckWarn},
      {"tproxy running, no markers", "tproxy", true, {{"inet", "fw4", {}, 0}}, kCheckOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Modes(c.modes, c.modes);
    inspector_.Set(c.tables, {});
    inputs_.corePid = c.running ? std::optional<pid_t>(1) : std::nullopt;
    // The check is called a second time only to print its detail when the status differs.
    EXPECT_EQ(CheckFw4(inputs_).status, c.status) << CheckFw4(inputs_).detail;
  }
}

TEST_F(HostChecks, ForeignTablesThatDivertTraffic) {
  struct Case {
    std::string name;
    std::vector<TableReport> tables;
    std::string_view status;
  };
  // The table's family, name and verdicts decide the result. fw4 with dnat or redir is ordinary
  // port forwarding and passes. tproxy inside fw4, tproxy in any other table, or redir in an ip
  // nat table warns. A table with no verdicts passes.
  const Case cases[] = {
      {"only ours", {{"inet", "quillmarsh_tproxy", {"tproxy"}, 0}}, kCheckOk},
      {"fw4 port forwards", {{"inet", "fw4", {"dnat", "redir"}, 0}}, kCheckOk},
      {"fw4 with tproxy", {{"inet", "fw4", {"tproxy"}, 0}}, kCheckWarn},
      {"a second proxy", {{"inet", "passwall", {"tproxy"}, 0}}, kCheckWarn},
      {"nat of another table", {{"ip", "nat", {"redir"}, 0}}, kCheckWarn},
      {"a plain filter", {{"inet", "filter", {}, 0}}, kCheckOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    inspector_.Set(c.tables, {});
    auto r = CheckForeignDiversion(inputs_);
    EXPECT_EQ(r.status, c.status) << r.detail;
    // A warning must name the offending table. Each case holds exactly one table, so index 0 is
    // it.
    if (r.status == kCheckWarn) {
      EXPECT_NE(r.detail.find(c.tables[0].name), std::string::npos);
    }
  }
}

TEST_F(HostChecks, ConfigurationTestOfTheActiveFile) {
  // The core path is the program mihomo_double in the build folder given by QM_BUILD_DIR, so the
  // check runs a real process.
  inputs_.config.Mihomo.CorePath = std::string(QM_BUILD_DIR) + "/mihomo_double";
  inputs_.config.Mihomo.WorkingDir = root_;
  inputs_.config.Mihomo.ConfigPath = root_ + "/config.yaml";
  struct Case {
    std::string name;
    std::optional<std::string> file;
    bool testOn;
    std::string_view status;
  };
  // An accepted file passes, and a refused or missing one fails. With TestBeforeApply off, even a
  // refused file only warns, because nothing was tested.
  const Case cases[] = {
      {"accepted", "mode: rule\n", true, kCheckOk},
      {"refused", "invalid: true\n", true, kCheckFail},
      {"missing", std::nullopt, true, kCheckFail},
      {"test turned off", "invalid: true\n", false, kCheckWarn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // fs::remove returns false without throwing when the file is absent, so every round starts
    // with no file and the missing case really has none.
    fs::remove(root_ + "/config.yaml");
    if (c.file) Write("config.yaml", *c.file);
    inputs_.config.Mihomo.TestBeforeApply = c.testOn;
    auto r = CheckConfigTest(inputs_);
    EXPECT_EQ(r.status, c.status) << r.detail;
  }
}

TEST_F(HostChecks, HangingConfigurationTestEndsAtItsLimit) {
  inputs_.config.Mihomo.CorePath = std::string(QM_BUILD_DIR) + "/mihomo_double";
  inputs_.config.Mihomo.WorkingDir = root_;
  inputs_.config.Mihomo.ConfigPath = root_ + "/config.yaml";
  Write("config.yaml", "mode: rule\n");
  // The 300 ms limit is what must end the hanging run. QM_DOUBLE_TEST_HANG, set on the next line,
  // makes the program hang.
  inputs_.testLimit = std::chrono::milliseconds(300);
  ::setenv("QM_DOUBLE_TEST_HANG", "1", 1);
  const auto started = std::chrono::steady_clock::now();
  // The environment flag is cleared right after the call and before any expectation, so no later
  // test that runs the same program hangs too.
  auto r = CheckConfigTest(inputs_);
  ::unsetenv("QM_DOUBLE_TEST_HANG");
  EXPECT_EQ(r.status, kCheckFail) << r.detail;
  // The 5 s bound is loose enough for a slow machine, yet it still catches a check that waits on
  // the hanging process instead of stopping at the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace qm::api
