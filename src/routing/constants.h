#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

// The numbers and names the routing modes share with the kernel and with the
// core's own configuration. Changing one here without changing the core's
// configuration breaks the interception silently, so each says where it comes from.
namespace qm::routing {

// Routing mode texts as they appear in mihomo.routing.tcp and mihomo.routing.udp.
inline constexpr std::string_view kModeTproxy = "tproxy";
inline constexpr std::string_view kModeTun = "tun";
inline constexpr std::string_view kModeRedirect = "redirect";
inline constexpr std::string_view kModeDisable = "disable";

// TPROXY mode. Packets to be handed to the core carry this mark; the ip rule
// below sends them to the local table. Only the low byte is used by the rules,
// so the value must stay within 0..255.
inline constexpr uint32_t kTproxyMark = 0x80;
// The mask applied to the packet mark before it is compared with kTproxyMark,
// leaving the upper bits free for other users of the mark (fw4, mwan3).
inline constexpr uint32_t kTproxyFwMask = 0xFF;
// The core marks its own upstream packets 0x100 (routing-mark in its
// configuration); letting them pass keeps them from looping back into the core.
inline constexpr uint32_t kMihomoMark = 0x100;
// The core's tproxy-port.
inline constexpr uint16_t kTproxyPort = 7894;
// Policy routing table and ip rule priority of TPROXY mode: above the main
// table's rule (32766) and clear of the priorities OpenWrt's own rules use.
inline constexpr uint32_t kTproxyRouteTable = 80;
inline constexpr uint32_t kTproxyRulePref = 1024;

// TUN mode: the device the core creates, the mark put on packets bound for it
// and the table that routes them there (priority 100 puts it before main).
inline constexpr std::string_view kDefaultTunDevice = "Meta";
inline constexpr uint32_t kTunTableId = 200;
inline constexpr uint32_t kTunMark = 200;
inline constexpr uint32_t kTunRulePref = 100;
// The ip rule compares all 32 bits of the mark, so only packets marked exactly
// kTunMark go to the TUN table.
inline constexpr uint32_t kTunFwMask = 0xFFFFFFFF;
// The core creates its device a moment after it starts; set-up looks for it
// this often, this far apart (about 10 seconds in all).
inline constexpr int kTunDeviceAttempts = 20;
inline constexpr std::chrono::milliseconds kTunDeviceInterval{500};

// Destinations TUN and REDIRECT modes leave alone, as network and mask in host
// byte order: loopback and the private networks of RFC 1918.
struct Ipv4Network {
  uint32_t network;
  uint32_t mask;
};
inline constexpr std::array<Ipv4Network, 4> kLocalIpv4Networks = {{
    {0x7F000000, 0xFF000000},  // 127.0.0.0/8
    {0x0A000000, 0xFF000000},  // 10.0.0.0/8
    {0xAC100000, 0xFFF00000},  // 172.16.0.0/12
    {0xC0A80000, 0xFFFF0000},  // 192.168.0.0/16
}};

// OpenWrt's fw4 firewall: its table and the chains TUN mode opens for the
// device. Our rules there carry a marker text as user data, so a clean-up finds
// them among fw4's own; every marker contains kTunFw4Marker.
inline constexpr std::string_view kFw4Table = "fw4";
inline constexpr std::string_view kFw4Forward = "forward";
inline constexpr std::string_view kFw4Input = "input";
inline constexpr std::string_view kFw4Srcnat = "srcnat";
inline constexpr std::string_view kTunFw4Marker = "Quillmarsh TUN";
inline constexpr std::string_view kTunForwardOutMarker = "Quillmarsh TUN Forward Out";
inline constexpr std::string_view kTunForwardInMarker = "Quillmarsh TUN Forward In";
inline constexpr std::string_view kTunInputMarker = "Quillmarsh TUN Input";
inline constexpr std::string_view kTunPostroutingMarker = "Quillmarsh TUN Postrouting";

// REDIRECT mode: the core's redir-port.
inline constexpr uint16_t kRedirectPort = 7891;

// QUIC runs over UDP 443; refusing it makes browsers fall back to TCP, which
// the core can sniff and proxy.
inline constexpr uint16_t kQuicPort = 443;

inline constexpr std::string_view kLoopback = "lo";

// Kernel object names; everything we own starts with quillmarsh_ so it is easy
// to tell apart from fw4's and the user's own tables.
inline constexpr std::string_view kOwnPrefix = "quillmarsh_";
inline constexpr std::string_view kTproxyTable = "quillmarsh_tproxy";
inline constexpr std::string_view kTunTable = "quillmarsh_tun";
inline constexpr std::string_view kRedirectTable = "quillmarsh_redirect";
inline constexpr std::string_view kManglePrerouting = "mangle_prerouting";
inline constexpr std::string_view kMangleOutput = "mangle_output";
inline constexpr std::string_view kReservedIpSet = "reserved_ip";
inline constexpr std::string_view kReservedIp6Set = "reserved_ip6";
// Traffic of VPNs and containers, never the proxy's: in every mode's table.
inline constexpr std::string_view kBypassInterfaceSet = "bypass_iface";
inline constexpr std::string_view kBypassIpSet = "bypass_ip";
inline constexpr std::string_view kBypassIp6Set = "bypass_ip6";
inline constexpr std::string_view kTunPrerouting = "prerouting";
inline constexpr std::string_view kTunOutput = "output";
inline constexpr std::string_view kNatOutput = "nat_output";

// Chain priority of the mangle hooks (NF_IP_PRI_MANGLE): after conntrack has
// seen the packet, before routing decides where it goes.
inline constexpr int32_t kPriorityMangle = -150;
// Chain priority of destination NAT (NF_IP_PRI_NAT_DST).
inline constexpr int32_t kPriorityDstNat = -100;

}  // namespace qm::routing
