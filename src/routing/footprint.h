#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "routing/nft/connection.h"
#include "routing/nft/socket_pool.h"
#include "routing/nft/types.h"
#include "routing/rtnl/route_socket.h"

namespace qm::routing {

// One piece of a mode's routing as the kernel holds it: what it is, in the
// words a log line uses, how many of it there are (1 for a table, the rules
// of a chain, the ip rules or routes that match), and the table piece it
// lives in, when it lives in one.
struct Piece {
  std::string what;
  size_t count = 0;
  std::string within;

  bool operator==(const Piece&) const = default;
};

// What a set-up left in the kernel, taken right after it, and what is there
// later: comparing the two tells what something else removed.
using Footprint = std::vector<Piece>;

// The pieces of expected that current holds fewer of, as a log line names
// them: "table inet quillmarsh_tproxy", "rules of chain inet quillmarsh_tproxy
// mangle_output (3 of 8)". A piece inside a missing table is not named again; a piece current
// does not list at all counts as none.
std::vector<std::string> MissingPieces(const Footprint& expected, const Footprint& current);

// The pieces of one table, read on a connection of its own.
[[nodiscard]] Result<Footprint> TablePieces(nft::SocketPool* pool, nft::Family family,
                                            std::string_view table);

// Queues the deletion of the table on conn when the kernel holds it: deleting
// an absent table would make the kernel refuse the whole batch.
[[nodiscard]] Result<> QueueTableRemoval(nft::Connection& conn, nft::Family family,
                                         std::string_view table);

// Adds the ip rules equal to rule and the routes of its table, in its family:
// "IPv4 ip rule to table 80", "IPv4 routes of table 80".
[[nodiscard]] Result<> AddPolicyPieces(Footprint& footprint, rtnl::RouteSocket& sock,
                                       const rtnl::MarkRule& rule);

// Adds the table and each of its chains with their rule count. A table that
// is absent is one piece with count 0.
[[nodiscard]] Result<> AddTablePieces(Footprint& footprint, nft::Connection& conn,
                                      nft::Family family, std::string_view table);

}  // namespace qm::routing
