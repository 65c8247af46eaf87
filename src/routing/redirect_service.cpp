#include "routing/redirect_service.h"

#include <utility>

#include "common/log.h"
#include "routing/constants.h"
#include "routing/nft/steps.h"

namespace qm::routing {
namespace {

using namespace nft;  // the row vocabulary: oifname, markIs, counter, accept...

constexpr Family kFamily = Family::kInet;

void queueRow(Connection& conn, std::initializer_list<Step> steps) {
  conn.AddRule(makeRule(kFamily, kRedirectTable, kNatOutput, steps));
}

}  // namespace

RedirectService::RedirectService(uint16_t redirectPort, uint32_t mihomoMark, SocketPool* pool)
    : redirectPort_(redirectPort), mihomoMark_(mihomoMark), pool_(pool) {}

Result<> RedirectService::Setup(Connection& conn) {
  if (auto created = createRules(conn); !created) return created;
  logger::Info("REDIRECT setup successful");
  return {};
}

Result<> RedirectService::createRules(Connection& conn) {
  logger::Debug("REDIRECT: Creating table");
  conn.AddTable(kFamily, kRedirectTable);
  auto bypass = AddBypassSets(conn, kFamily, kRedirectTable, bypass_);
  if (!bypass) return std::unexpected(std::move(bypass.error()));
  conn.AddChain({kFamily, std::string(kRedirectTable), std::string(kNatOutput), "nat", Hook::kOutput,
                 kPriorityDstNat});
  addOutputRules(conn, *bypass);
  logger::Info("REDIRECT nftables rules created successfully");
  return {};
}

// The router's own TCP, unless it stays on the host, is the core's, or goes to
// a local IPv4 network.
void RedirectService::addOutputRules(Connection& conn, const BypassSets& bypass) {
  queueRow(conn, {oifname(kLoopback), accept()});
  queueRow(conn, {markIs(mihomoMark_), counter(), returnVerdict()});
  for (const auto& net : kLocalIpv4Networks) {
    queueRow(conn, {nfprotoIpv4(), ipv4DaddrMasked(net.mask, net.network), accept()});
  }
  // VPNs and containers.
  queueRow(conn, {oifnameIn(bypass.interfaces), accept()});
  queueRow(conn, {nfprotoIpv4(), ipv4DaddrIn(bypass.ipv4), accept()});
  queueRow(conn, {nfprotoIpv6(), ipv6DaddrIn(*bypass.ipv6), accept()});
  queueRow(conn, {l4proto(kTcp), counter(), redirectToPort(redirectPort_)});
}

// Without a connection the clean-up opens its own, so the clean-up before a
// set-up removes the table of an earlier one instead of leaving its rows to be
// appended a second time.
Result<> RedirectService::Cleanup(Connection* conn) {
  if (conn) {
    deleteRules(*conn);
  } else if (auto own = Connection::Open(pool_)) {
    deleteRules(*own);
  }
  logger::Info("REDIRECT cleanup successful");
  return {};
}

void RedirectService::deleteRules(Connection& conn) {
  if (auto queued = QueueRemoval(conn); !queued || conn.batch().empty()) return;
  (void)conn.Flush();  // fails when the table went meanwhile, which is fine
}

Result<> RedirectService::QueueRemoval(Connection& conn) {
  return QueueTableRemoval(conn, kFamily, kRedirectTable);
}

Result<Footprint> RedirectService::Pieces() { return TablePieces(pool_, kFamily, kRedirectTable); }

}  // namespace qm::routing
