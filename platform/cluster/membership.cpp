/*
 * Reads, writes and removes this machine's cluster membership in the local registry, checks
 * endpoint URLs, and turns a membership into a connected EtcdStore. WriteNodeConfig checks every
 * endpoint before creating the Parameters key and writes Endpoints last. ReadNodeConfig treats a
 * missing key, missing Endpoints or an empty endpoint list alike as not being a node, then fills
 * defaults. ConnectStore converts the texts to UTF-8 and probes etcd before handing out a store;
 * OpenNodeStore chains the two.
 */
#include "platform/cluster/membership.h"

#include <algorithm>

#include "platform/cluster/etcd_store.h"
#include "platform/core/text.h"
#include "platform/registry/key.h"
#include "platform/registry/registry.h"

namespace cluster {
namespace {

constexpr char16_t kEndpoints[] = u"Endpoints";
constexpr char16_t kClusterName[] = u"ClusterName";
constexpr char16_t kKeyPrefix[] = u"KeyPrefix";
constexpr char16_t kSharedKeyFile[] = u"SharedKeyFile";
constexpr char16_t kCaFile[] = u"CaFile";
constexpr char16_t kClientCertFile[] = u"ClientCertFile";
constexpr char16_t kClientKeyFile[] = u"ClientKeyFile";

// A registry key closed when it goes out of scope.
// The value's text; REG_MULTI_SZ text keeps its inner terminators. Missing: "" and
// ERROR_FILE_NOT_FOUND.
LSTATUS ReadText(HKEY key, const char16_t* name, std::u16string* out) {
  out->clear();
  DWORD size = 0;
  // This first query only learns the size in bytes; the buffer rounds an odd size up to whole
  // units.
  if (LSTATUS s = RegQueryValueExW(key, name, nullptr, nullptr, nullptr, &size); s != ERROR_SUCCESS) return s;
  std::u16string text((size + 1) / 2, u'\0');
  if (LSTATUS s = RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(text.data()), &size);
      s != ERROR_SUCCESS)
    return s;
  // The second query reports the bytes written. Trailing nulls, the REG_SZ terminator or
  // REG_MULTI_SZ's final pair, are then dropped while inner ones stay.
  text.resize(size / 2);
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  *out = std::move(text);
  return ERROR_SUCCESS;
}

LSTATUS ReadOptional(HKEY key, const char16_t* name, std::u16string* out) {
  const LSTATUS s = ReadText(key, name, out);
  return s == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : s;
}

std::vector<std::u16string> SplitMulti(const std::u16string& text) {
  std::vector<std::u16string> out;
  std::size_t start = 0;
  // Looping while start <= size lets a last entry without a terminator count; empty pieces are
  // skipped, so "a\0\0b" gives {a, b}.
  while (start <= text.size()) {
    std::size_t end = text.find(u'\0', start);
    if (end == std::u16string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool IsHostChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-' || c == u'.' ||
         c == u'_';
}

bool IsPort(std::u16string_view text) {
  // At most five digits keeps the sum from overflowing; 0 and anything from 65536 up are refused.
  if (text.empty() || text.size() > 5) return false;
  unsigned port = 0;
  for (const char16_t c : text) {
    if (c < u'0' || c > u'9') return false;
    port = port * 10 + (c - u'0');
  }
  return port >= 1 && port <= 65535;
}

}  // namespace

LSTATUS CheckEndpoint(std::u16string_view url) {
  std::u16string_view rest;
  for (std::u16string_view scheme : {u"http://", u"https://"}) {
    if (url.size() > scheme.size() && EqualNoCase(url.substr(0, scheme.size()), scheme)) {
      rest = url.substr(scheme.size());
      break;
    }
  }
  if (rest.empty()) return ERROR_INVALID_PARAMETER;
  std::u16string_view host = rest, port;
  if (rest.front() == u'[') {  // [IPv6 literal]
    const std::size_t close = rest.find(u']');
    if (close == std::u16string_view::npos || close < 2) return ERROR_INVALID_PARAMETER;
    for (const char16_t c : rest.substr(1, close - 1))
      if (!(c == u':' || c == u'.' || (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F')))
        return ERROR_INVALID_PARAMETER;
    const std::u16string_view after = rest.substr(close + 1);
    if (!after.empty() && (after.front() != u':' || !IsPort(after.substr(1)))) return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
  }
  // Splits at the first colon: "etcd1:2379" gives host etcd1 and port 2379. A path, a query, the
  // '@' of user information or a second colon fails the checks that follow.
  if (const std::size_t colon = rest.find(u':'); colon != std::u16string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (!IsPort(port)) return ERROR_INVALID_PARAMETER;
  }
  if (host.empty() || !std::all_of(host.begin(), host.end(), IsHostChar)) return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

// Cluster names compare without case, so nodes that spell one name differently share a prefix.
std::u16string DefaultKeyPrefix(std::u16string_view name) { return u"/plat/cluster/" + FoldUpper(name) + u"/"; }

LSTATUS ReadNodeConfig(NodeConfig* out) {
  *out = NodeConfig();
  UniqueKey key;
  LSTATUS s = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kParametersKey, 0, KEY_QUERY_VALUE, key.out());
  if (s == ERROR_FILE_NOT_FOUND) return ERROR_CLUSTER_NODE_NOT_FOUND;
  if (s != ERROR_SUCCESS) return s;
  std::u16string endpoints;
  s = ReadText(key.get(), kEndpoints, &endpoints);
  if (s == ERROR_FILE_NOT_FOUND) return ERROR_CLUSTER_NODE_NOT_FOUND;
  if (s != ERROR_SUCCESS) return s;
  out->endpoints = SplitMulti(endpoints);
  if (out->endpoints.empty()) return ERROR_CLUSTER_NODE_NOT_FOUND;
  // Each pair points at the field to fill; ReadOptional leaves a missing value as "" and stops on
  // any other error.
  for (auto [name, field] :
       {std::pair{kClusterName, &out->name}, std::pair{kKeyPrefix, &out->prefix},
        std::pair{kSharedKeyFile, &out->sharedKeyFile}, std::pair{kCaFile, &out->caFile},
        std::pair{kClientCertFile, &out->clientCertFile}, std::pair{kClientKeyFile, &out->clientKeyFile}}) {
    if (s = ReadOptional(key.get(), name, field); s != ERROR_SUCCESS) return s;
  }
  // A missing name takes the default, and a missing prefix is then derived from the final name.
  if (out->name.empty()) out->name = kDefaultClusterName;
  if (out->prefix.empty()) out->prefix = DefaultKeyPrefix(out->name);
  return ERROR_SUCCESS;
}

LSTATUS WriteNodeConfig(const NodeConfig& config) {
  // All endpoints are checked before the key is created, so a bad one leaves the registry
  // untouched.
  if (config.endpoints.empty()) return ERROR_INVALID_PARAMETER;
  std::u16string multi;
  for (const auto& e : config.endpoints) {
    if (CheckEndpoint(e) != ERROR_SUCCESS) return ERROR_INVALID_PARAMETER;
    // Each endpoint is followed by a null, forming the REG_MULTI_SZ list.
    multi += e + u'\0';
  }
  const std::u16string name = config.name.empty() ? kDefaultClusterName : config.name;
  const std::u16string prefix = config.prefix.empty() ? DefaultKeyPrefix(name) : config.prefix;
  UniqueKey key;
  LSTATUS s = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kParametersKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, key.out(), nullptr);
  if (s != ERROR_SUCCESS) return s;
  const std::pair<const char16_t*, const std::u16string*> texts[] = {{kClusterName, &name},
                                                                     {kKeyPrefix, &prefix},
                                                                     {kSharedKeyFile, &config.sharedKeyFile},
                                                                     {kCaFile, &config.caFile},
                                                                     {kClientCertFile, &config.clientCertFile},
                                                                     {kClientKeyFile, &config.clientKeyFile}};
  // Every value is written, empty ones included, so none of these names keeps text from an earlier
  // membership.
  for (const auto& [valueName, text] : texts)
    if (s = reg::SetString(key.get(), valueName, *text); s != ERROR_SUCCESS) return s;
  // Endpoints last: a membership is only seen once it is complete.
  return reg::SetString(key.get(), kEndpoints, multi, REG_MULTI_SZ);
}

LSTATUS RemoveNodeConfig() {
  const LSTATUS s = RegDeleteTreeW(HKEY_LOCAL_MACHINE, kParametersKey);
  return s == ERROR_FILE_NOT_FOUND ? ERROR_CLUSTER_NODE_NOT_FOUND : s;
}

LSTATUS ConnectStore(const NodeConfig& config, unsigned boundMs, std::shared_ptr<EtcdStore>* out, std::string* detail) {
  EtcdConfig etcd;
  for (const auto& e : config.endpoints) etcd.endpoints.push_back(ToUtf8(e));
  etcd.caFile = ToUtf8(config.caFile);
  etcd.certFile = ToUtf8(config.clientCertFile);
  etcd.keyFile = ToUtf8(config.clientKeyFile);
  auto client = EtcdClient::Get(etcd);
  const std::string prefix = ToUtf8(config.prefix);
  // Any probe failure is reported as RPC_S_SERVER_UNAVAILABLE; what went wrong reaches the caller
  // only through detail.
  if (client->Probe(prefix, boundMs, detail) != ERROR_SUCCESS) return RPC_S_SERVER_UNAVAILABLE;
  *out = std::make_shared<EtcdStore>(std::move(client), prefix);
  return ERROR_SUCCESS;
}

LSTATUS OpenNodeStore(unsigned boundMs, std::shared_ptr<EtcdStore>* out) {
  NodeConfig config;
  if (LSTATUS s = ReadNodeConfig(&config); s != ERROR_SUCCESS) return s;
  // No detail is asked for here.
  return ConnectStore(config, boundMs, out);
}

}  // namespace cluster

std::string ClusterSharedKeyPath() {
  cluster::NodeConfig config;
  // Any failure to read the membership, not only its absence, yields an empty path.
  if (cluster::ReadNodeConfig(&config) != ERROR_SUCCESS) return {};
  return ToUtf8(config.sharedKeyFile);
}
