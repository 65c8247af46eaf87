#pragma once

#include <string>
#include <string_view>

namespace qm {

// What one client is known by, for limits per client: an IPv4 address as it
// is (also when written IPv4-mapped), an IPv6 address by its /64, which one
// client usually holds whole and can take addresses from at will. Text that
// is no address is its own key.
std::string ClientKey(std::string_view address);
// 127.0.0.0/8, ::1 and their IPv4-mapped forms: a program on this machine.
bool IsLoopback(std::string_view address);

}  // namespace qm
