/*
 * Turns share links into Proxy records. ParseLink trims the text and dispatches on the scheme
 * prefix, and ParseLinks applies it to many links. vmess links decode from Base64 into a JSON
 * object read by readVMessConfig, whose loosely typed values become text through getStringValue
 * and then numbers through parseDecimal. vless and trojan share parseUserLink, driven by a
 * UserLinkScheme table, while ss has its own two Base64 shapes; all three rely on the url_form
 * helpers. Every parser ends the same way: applyALPN, applyTransport for the network-specific
 * path, host or service name, and nameAfterAddress when the link carried no name.
 */
#include "convert/link_parser.h"

#include <algorithm>
#include <charconv>
#include <variant>

#include <fmt/format.h>

#include "common/json_fields.h"
#include "common/strings.h"
#include "convert/base64.h"
#include "convert/url_form.h"

namespace qm::convert {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kVMessScheme = "vmess://";
constexpr std::string_view kVLessScheme = "vless://";
constexpr std::string_view kTrojanScheme = "trojan://";
constexpr std::string_view kSSScheme = "ss://";
// How much of an unsupported link its error shows.
constexpr size_t kUnsupportedPrefixBytes = 20;

// The JSON object inside a vmess link. "v", "type", "fp" and "mode" are read
// (and type-checked) but not used.
struct VMessConfig {
  // Kept as raw JSON because links write these as numbers or strings alike; getStringValue later
  // gives both 443 and "443" as the text "443".
  ordered_json v, port, aid, alpn;  // any JSON type
  std::string ps, add, id, net, type, host, path, tls, sni, scy, fp, mode;
};

// Values of a link that select and fill its transport.
struct Transport {
  // applyTransport reads only the field that matches proxy.Network and ignores the others.
  std::string path;
  std::string host;
  std::string serviceName;
};

// The four untyped keys stay null when absent. Any error that JsonFields::String reports for one
// of the twelve text keys fails the whole config, not just that key.
Result<VMessConfig> readVMessConfig(std::string_view text) {
  auto json = ParseJson(text);
  if (!json) return std::unexpected(json.error());
  auto fields = JsonFields::Of(*json);
  if (!fields) return std::unexpected(fields.error());
  VMessConfig config;
  auto any = [&](std::string_view key, ordered_json& out) {
    if (const ordered_json* v = fields->Find(key)) out = *v;
  };
  any("v", config.v);
  any("port", config.port);
  any("aid", config.aid);
  any("alpn", config.alpn);
  const std::pair<std::string_view, std::string*> texts[] = {
      {"ps", &config.ps},     {"add", &config.add},   {"id", &config.id},   {"net", &config.net},
      {"type", &config.type}, {"host", &config.host}, {"path", &config.path}, {"tls", &config.tls},
      {"sni", &config.sni},   {"scy", &config.scy},   {"fp", &config.fp},   {"mode", &config.mode},
  };
  for (const auto& [key, out] : texts) {
    auto value = fields->String(key);
    if (!value) return std::unexpected(value.error());
    *out = std::move(*value);
  }
  return config;
}

// Keeps empty pieces and always returns at least one: "a,,b" gives ["a", "", "b"] and "" gives
// [""]. That is why callers check for empty input first.
std::vector<std::string> splitAll(std::string_view text, char sep) {
  std::vector<std::string> pieces;
  for (;;) {
    const size_t at = text.find(sep);
    pieces.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

// An empty value leaves ALPN untouched instead of storing [""]; "h2,http/1.1" gives two entries,
// with any spaces kept.
void applyALPN(Proxy& proxy, const std::string& alpn) {
  if (!alpn.empty()) proxy.ALPN = splitAll(alpn, ',');
}

// Reads Network, so callers must set it first. An unknown or empty network fills nothing, empty
// values never overwrite, and "websocket" is handled as "ws".
void applyTransport(Proxy& proxy, const Transport& t) {
  const std::string& net = proxy.Network;
  if (net == "ws" || net == "websocket") {
    if (!t.path.empty()) proxy.WSPath = t.path;
    if (!t.host.empty()) proxy.WSHeaders["Host"] = t.host;
  } else if (net == "grpc") {
    if (!t.serviceName.empty()) proxy.GRPCServiceName = t.serviceName;
  } else if (net == "xhttp") {
    if (!t.path.empty()) proxy.XHTTPPath = t.path;
  } else if (net == "splithttp") {
    if (!t.path.empty()) proxy.SplitHTTPPath = t.path;
  } else if (net == "httpupgrade") {
    if (!t.path.empty()) proxy.HTTPUpgradePath = t.path;
  }
}

// Only fills an empty name, so it runs last, after the link's own name is set: server "host" with
// port 443 gives "host:443".
void nameAfterAddress(Proxy& proxy) {
  if (proxy.Name.empty()) proxy.Name = fmt::format("{}:{}", proxy.Server, proxy.Port);
}

// The shortest decimal that reads back as the same double, never with an exponent.
std::string numberText(double value) {
  // Fixed notation with no precision gives the shortest digits that read back exactly, so 443.0
  // becomes "443" and 0.5 becomes "0.5"; a conversion error gives "".
  char buffer[512];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  return std::string(buffer, end);
}

// Null and anything other than a string, number or boolean give "". Integers also pass through
// double here.
std::string scalarText(const ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return numberText(value.get<double>());
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  return {};
}

// "sni", "alpn" and "type" with its transport, read the same by vless:// and trojan://.
void applyURLTransport(Proxy& proxy, const UrlForm& form) {
  // With no query the params are empty too; returning here leaves SNI and ALPN at their defaults.
  if (form.query.empty()) return;
  // Assigned even when the key is absent, which leaves SNI empty.
  proxy.SNI = queryValue(form.params, "sni");
  applyALPN(proxy, queryValue(form.params, "alpn"));
  const std::string network = queryValue(form.params, "type");
  // Without "type", Network stays as it was and no transport value is read.
  if (network.empty()) return;
  // Network is set before applyTransport because that function reads it. A second decode turns
  // "path=%252Fws" (first decoded to "%2Fws") into "/ws"; a second decode that fails leaves the
  // path empty.
  proxy.Network = network;
  // Paths arrive percent-encoded once more inside the already decoded value.
  applyTransport(proxy, Transport{queryUnescape(queryValue(form.params, "path")).value_or(""),
                                  queryValue(form.params, "host"), queryValue(form.params, "serviceName")});
}

// What tells vless:// and trojan:// apart; the rest of their form is shared.
struct UserLinkScheme {
  std::string_view scheme;
  std::string_view type;
  std::string Proxy::*userField;  // where the part before '@' goes, as written
  // vless counts security=reality as TLS, while trojan counts only security=tls.
  bool realityIsTLS;
  // Only vless copies the "flow" query value.
  bool readsFlow;
};

const UserLinkScheme kVLess{kVLessScheme, "vless", &Proxy::UUID, true, true};
const UserLinkScheme kTrojan{kTrojanScheme, "trojan", &Proxy::Password, false, false};

// Expects "user@server:port?query#name". The fragment and query are split off first, so an '@' or
// ':' inside them does not count. The rest must hold exactly one '@', and the host part exactly
// one ':'. The user part is stored as written, not percent-decoded, and UDP is always on.
Result<Proxy> parseUserLink(std::string_view link, const UserLinkScheme& scheme) {
  if (!link.starts_with(scheme.scheme)) return Fail(fmt::format("invalid {} link", scheme.type));
  const UrlForm form = splitUrlForm(link.substr(scheme.scheme.size()));
  auto parts = splitInTwo(form.rest, '@');
  if (!parts) return Fail(fmt::format("invalid {} link format", scheme.type));
  auto address = parseHostPort(parts->second);
  if (!address) return std::unexpected(address.error());

  Proxy proxy;
  proxy.Name = form.name;
  proxy.Type = scheme.type;
  proxy.Server = address->server;
  proxy.Port = address->port;
  // Writes through the member pointer: UUID for vless, Password for trojan.
  proxy.*scheme.userField = parts->first;
  proxy.UDP = true;
  const std::string security = queryValue(form.params, "security");
  // Any other security value, including a missing one, leaves TLS false.
  proxy.TLS = security == "tls" || (scheme.realityIsTLS && security == "reality");
  if (scheme.readsFlow) proxy.Flow = queryValue(form.params, "flow");
  applyURLTransport(proxy, form);
  nameAfterAddress(proxy);
  return proxy;
}

struct MethodPassword {
  std::string cipher;
  std::string password;
};

// Splits at the first ':' only, so the password may contain more: "aes-128-gcm:pa:ss" gives cipher
// "aes-128-gcm" and password "pa:ss". Either side may be empty.
Result<MethodPassword> splitMethodPassword(std::string_view userInfo) {
  const size_t colon = userInfo.find(':');
  if (colon == std::string_view::npos) return Fail("invalid method:password format");
  return MethodPassword{std::string(userInfo.substr(0, colon)), std::string(userInfo.substr(colon + 1))};
}

// The ';'-separated "plugin" value: the plugin, then "key=value" options.
void applyPlugin(Proxy& proxy, const std::string& plugin) {
  // For example, "obfs-local;obfs=http;obfs-host=h" gives plugin "obfs-local" with options
  // obfs=http and obfs-host=h. Options without '=' are dropped, and a repeated key keeps its last
  // value.
  if (plugin.empty()) return;
  const size_t semicolon = plugin.find(';');
  proxy.Plugin = plugin.substr(0, semicolon);
  if (semicolon == std::string::npos) return;
  for (const std::string& option : splitAll(std::string_view(plugin).substr(semicolon + 1), ';')) {
    const size_t eq = option.find('=');
    if (eq != std::string::npos) proxy.PluginOpts[option.substr(0, eq)] = option.substr(eq + 1);
  }
}

}  // namespace

// Works from an explicit stack of pending literals and values. Each container pushes its closing
// bracket first and its items in reverse, so they pop in written order. Objects come out as
// "map[key:value ...]" with keys sorted bytewise: {"b":1,"a":[2,3]} gives "map[a:[2 3] b:1]". A
// null pointer and a JSON null both give "".
std::string getStringValue(const ordered_json* value) {
  if (value == nullptr) return {};
  // Arrays and objects are written without recursion, so that deeply nested
  // input cannot exhaust the stack.
  using Item = std::variant<std::string_view, const ordered_json*>;
  std::vector<Item> work{value};
  std::string out;
  while (!work.empty()) {
    Item item = work.back();
    work.pop_back();
    if (auto* literal = std::get_if<std::string_view>(&item)) {
      out += *literal;
      continue;
    }
    const ordered_json& v = *std::get<const ordered_json*>(item);
    if (v.is_array()) {
      work.emplace_back("]");
      // Counting down means popping returns the items first to last. The separator is pushed only
      // between items, giving "[a b]" rather than "[a b ]".
      for (size_t i = v.size(); i-- > 0;) {
        work.emplace_back(&v[i]);
        if (i > 0) work.emplace_back(" ");
      }
      work.emplace_back("[");
    } else if (v.is_object()) {
      std::vector<std::pair<std::string_view, const ordered_json*>> members;
      for (const auto& [key, member] : v.items()) members.emplace_back(key, &member);
      // Pairs sort by key first; keys are unique within an object, so the pointer half never
      // decides the order.
      std::sort(members.begin(), members.end());
      work.emplace_back("]");
      for (size_t i = members.size(); i-- > 0;) {
        work.emplace_back(members[i].second);
        work.emplace_back(":");
        work.emplace_back(members[i].first);
        if (i > 0) work.emplace_back(" ");
      }
      work.emplace_back("map[");
    } else {
      out += scalarText(v);
    }
  }
  return out;
}

Result<Proxy> ParseLink(std::string_view link) {
  // Surrounding whitespace is removed before the prefix checks.
  link = TrimSpace(link);
  if (link.starts_with(kVMessScheme)) return ParseVMess(link);
  if (link.starts_with(kVLessScheme)) return ParseVLess(link);
  if (link.starts_with(kTrojanScheme)) return ParseTrojan(link);
  if (link.starts_with(kSSScheme)) return ParseSS(link);
  return Fail("unsupported link format: " + std::string(link.substr(0, kUnsupportedPrefixBytes)));
}

Result<std::vector<Proxy>> ParseLinks(const std::vector<std::string>& links) {
  std::vector<Proxy> proxies;
  std::vector<std::string> failures;
  for (const std::string& link : links) {
    // Empty strings are skipped without counting as failures. A string of spaces is not empty
    // here, so it fails in ParseLink as unsupported.
    if (link.empty()) continue;
    auto proxy = ParseLink(link);
    if (proxy) {
      proxies.push_back(std::move(*proxy));
    } else {
      failures.push_back(proxy.error().Text());
    }
  }
  // With no non-empty link at all, both lists are empty and the result is success with no proxies.
  if (!proxies.empty() || failures.empty()) return proxies;
  return Fail(fmt::format("failed to parse any links: [{}]", fmt::join(failures, " ")));
}

Result<Proxy> ParseVMess(std::string_view link) {
  if (!link.starts_with(kVMessScheme)) return Fail("invalid vmess link");
  // The payload is tried as unpadded URL-safe Base64 first, then as standard Base64.
  auto decoded = decodeBase64(link.substr(kVMessScheme.size()), {Base64::kUrlRaw, Base64::kStd});
  if (!decoded) return Wrap("failed to decode vmess link", std::move(decoded.error()));
  auto config = readVMessConfig(*decoded);
  if (!config) return Wrap("failed to parse vmess config", std::move(config.error()));
  // The port may be a JSON number or a string; 443 and "443" both pass. 443.5 becomes "443.5" and
  // a missing port becomes "", and both fail here.
  auto port = parseDecimal(getStringValue(&config->port));
  if (!port) return Wrap("invalid port", std::move(port.error()));

  Proxy proxy;
  proxy.Name = config->ps;
  proxy.Type = "vmess";
  proxy.Server = config->add;
  proxy.Port = *port;
  proxy.UUID = config->id;
  // A missing or non-integer aid quietly gives 0, which the output then omits.
  proxy.AlterId = parseDecimal(getStringValue(&config->aid)).value_or(0);
  proxy.Cipher = config->scy.empty() ? "auto" : config->scy;
  proxy.UDP = true;
  proxy.TLS = config->tls == "tls";
  proxy.SNI = config->sni;
  applyALPN(proxy, getStringValue(&config->alpn));
  proxy.Network = config->net;
  // The same path value also fills the grpc service name.
  applyTransport(proxy, Transport{config->path, config->host, config->path});
  nameAfterAddress(proxy);
  return proxy;
}

Result<Proxy> ParseVLess(std::string_view link) { return parseUserLink(link, kVLess); }

Result<Proxy> ParseTrojan(std::string_view link) { return parseUserLink(link, kTrojan); }

// Accepts two shapes: the whole "method:password@server:port" in Base64, or Base64 userinfo
// followed by a plain "@server:port". In both, the fragment and query sit outside the Base64, and
// a plugin is read only from the query.
Result<Proxy> ParseSS(std::string_view link) {
  if (!link.starts_with(kSSScheme)) return Fail("invalid ss link");
  const UrlForm form = splitUrlForm(link.substr(kSSScheme.size()));
  std::string userInfo;
  std::string hostPart;
  // The shape is chosen by whether an '@' appears before any decoding.
  if (form.rest.find('@') == std::string::npos) {
    // The whole "method:password@server:port" in Base64.
    auto decoded = decodeBase64(form.rest, {Base64::kUrlRaw, Base64::kStd});
    if (!decoded) return Wrap("failed to decode ss link", std::move(decoded.error()));
    // Here the first '@' splits, unlike the plain shape, where exactly one is required.
    const size_t at = decoded->find('@');
    if (at == std::string::npos) return Fail("invalid ss link format");
    userInfo = decoded->substr(0, at);
    hostPart = decoded->substr(at + 1);
  } else {
    // Only the part before the '@' is decoded.
    auto parts = splitInTwo(form.rest, '@');
    if (!parts) return Fail("invalid ss link format");
    auto decoded = decodeBase64(parts->first, {Base64::kUrlRaw, Base64::kStd});
    if (!decoded) return Wrap("failed to decode userinfo", std::move(decoded.error()));
    userInfo = std::move(*decoded);
    hostPart = parts->second;
  }
  auto method = splitMethodPassword(userInfo);
  if (!method) return std::unexpected(method.error());
  auto address = parseHostPort(hostPart);
  if (!address) return std::unexpected(address.error());

  Proxy proxy;
  proxy.Name = form.name;
  proxy.Type = "ss";
  proxy.Server = address->server;
  proxy.Port = address->port;
  proxy.Password = method->password;
  proxy.Cipher = method->cipher;
  proxy.UDP = true;
  if (!form.query.empty()) applyPlugin(proxy, queryValue(form.params, "plugin"));
  nameAfterAddress(proxy);
  return proxy;
}

}  // namespace qm::convert
