/*
 * Turns a host name into IPv4 and IPv6 address texts with getaddrinfo. ResolveDomain rejects names
 * that contain a NUL and asks for stream-socket entries of any family. It then hands each returned
 * sockaddr to addAddress, which sorts it by family and renders it with inet_ntop. The addrinfo
 * list is owned by a handle from right after the call, and failures are worded by resolverError
 * from the code and the errno saved at once.
 */
#include "netinfo/dns_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/unique_handle.h"

namespace qm::netinfo {
namespace {

using AddrInfo = UniqueHandle<addrinfo, freeaddrinfo>;

// EAI_SYSTEM means the reason is in errno, so the text comes from strerror rather than
// gai_strerror.
std::string resolverError(int code, int savedErrno) {
  if (code == EAI_SYSTEM) return std::strerror(savedErrno);
  return gai_strerror(code);
}

void addAddress(const sockaddr* address, DomainAddresses& out) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) != nullptr) out.ipv4.emplace_back(text);
    return;
  }
  // Any family other than AF_INET and AF_INET6 is skipped without a trace.
  if (address->sa_family != AF_INET6) return;
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
  if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
    // ::ffff:a.b.c.d is an IPv4 address in IPv6 clothing.
    if (inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof text) != nullptr) out.ipv4.emplace_back(text);
    return;
  }
  if (inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text) != nullptr) out.ipv6.emplace_back(text);
}

}  // namespace

Result<DomainAddresses> ResolveDomain(const std::string& domain) {
  // The C resolver would stop reading at a NUL and answer for another name.
  if (domain.find('\0') != std::string::npos) return Fail(fmt::format("lookup {}: no such host", domain));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* found = nullptr;
  const int code = getaddrinfo(domain.c_str(), nullptr, &hints, &found);
  const int savedErrno = errno;
  // Taken before the error check, so the list is handed to the owner on both return paths.
  AddrInfo owner(found);
  if (code != 0) return Fail(fmt::format("lookup {}: {}", domain, resolverError(code, savedErrno)));
  DomainAddresses addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next)
    if (entry->ai_addr != nullptr) addAddress(entry->ai_addr, addresses);
  return addresses;
}

}  // namespace qm::netinfo
