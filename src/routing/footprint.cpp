/*
 * Builds footprints, which are lists of named counts of nftables tables, the rules of their
 * chains, and the ip rules and routes of policy tables as the kernel holds them, and compares two
 * of them. AddTablePieces reads its pieces over an nft connection and AddPolicyPieces over a route
 * socket; TablePieces does the same on a connection it opens itself. MissingPieces names what a
 * later footprint holds less of than one taken after set-up. QueueTableRemoval only queues the
 * deletion on the connection.
 */
#include "routing/footprint.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>

namespace qm::routing {
namespace {

std::string_view familyName(nft::Family family) {
  switch (family) {
    case nft::Family::kInet:
      return "inet";
    case nft::Family::kIpv4:
      return "ip";
    case nft::Family::kIpv6:
      return "ip6";
  }
  // Reached for any value the switch does not name, so the text still reads "table ? name" instead
  // of failing.
  return "?";
}

// Only the first piece with a matching name is counted, and a name current does not list gives 0,
// so an absent piece counts as none.
size_t countOf(const Footprint& footprint, std::string_view what) {
  auto found = std::ranges::find(footprint, what, &Piece::what);
  return found == footprint.end() ? 0 : found->count;
}

}  // namespace

std::vector<std::string> MissingPieces(const Footprint& expected, const Footprint& current) {
  std::vector<std::string> missing;
  for (const Piece& piece : expected) {
    const size_t now = countOf(current, piece.what);
    // A piece whose count stayed the same or grew is not reported; only a drop counts.
    if (now >= piece.count) continue;
    // A chain piece whose table is at 0 or not listed is skipped, because the table's own piece
    // (which has an empty within) is already named. For example, if the table went from 1 to 0,
    // only "table inet quillmarsh_tproxy" is reported and its chains are not.
    if (!piece.within.empty() && countOf(current, piece.within) == 0) continue;
    if (piece.count == 1) {
      missing.push_back(piece.what);
    } else {
      // Example: 3 rules now where 8 were expected gives "rules of chain ... (3 of 8)".
      missing.push_back(fmt::format("{} ({} of {})", piece.what, now, piece.count));
    }
  }
  return missing;
}

Result<> AddTablePieces(Footprint& footprint, nft::Connection& conn, nft::Family family,
                        std::string_view table) {
  const std::string tableName = fmt::format("table {} {}", familyName(family), table);
  auto exists = conn.HasTable(family, table);
  if (!exists) return Wrap("look for " + tableName, std::move(exists.error()));
  // An absent table is still pushed with count 0, so a footprint taken when it existed reports it
  // as missing. Chains are read only when it exists. On any later error, the pieces pushed so far
  // stay in footprint.
  footprint.push_back({tableName, *exists ? 1u : 0u, {}});
  if (!*exists) return {};
  auto chains = conn.ListChains(family, table);
  if (!chains) return Wrap("list the chains of " + tableName, std::move(chains.error()));
  for (const auto& chain : *chains) {
    auto rules = conn.ListRules(chain);
    if (!rules) return Wrap("list the rules of chain " + chain.name, std::move(rules.error()));
    // Each chain piece names its table piece as within, so MissingPieces can skip it when the
    // table itself is gone.
    footprint.push_back({fmt::format("rules of chain {} {} {}", familyName(family), table, chain.name),
                         rules->size(), tableName});
  }
  return {};
}

Result<> AddPolicyPieces(Footprint& footprint, rtnl::RouteSocket& sock, const rtnl::MarkRule& rule) {
  const char* name = rule.family == AF_INET6 ? "IPv6" : "IPv4";
  auto rules = sock.CountRules(rule);
  if (!rules) return std::unexpected(std::move(rules.error()));
  footprint.push_back({fmt::format("{} ip rule to table {}", name, rule.table), *rules, {}});
  auto routes = sock.CountTableRoutes(rule.family, rule.table);
  if (!routes) return std::unexpected(std::move(routes.error()));
  footprint.push_back({fmt::format("{} routes of table {}", name, rule.table), *routes, {}});
  return {};
}

Result<Footprint> TablePieces(nft::SocketPool* pool, nft::Family family, std::string_view table) {
  Footprint pieces;
  auto conn = nft::Connection::Open(pool);
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (auto added = AddTablePieces(pieces, *conn, family, table); !added) {
    return std::unexpected(std::move(added.error()));
  }
  return pieces;
}

Result<> QueueTableRemoval(nft::Connection& conn, nft::Family family, std::string_view table) {
  auto exists = conn.HasTable(family, table);
  if (!exists) return std::unexpected(std::move(exists.error()));
  // Only a table the kernel holds is queued for deletion; an error from HasTable returns before
  // anything is queued.
  if (*exists) conn.DelTable(family, table);
  return {};
}

}  // namespace qm::routing
