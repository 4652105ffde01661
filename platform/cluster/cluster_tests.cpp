#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/cluster/cluster.h"
#include "platform/cluster/etcd_client.h"
#include "platform/cluster/etcd_fixture.h"
#include "platform/cluster/etcd_store.h"
#include "platform/cluster/json.h"
#include "platform/cluster/layout.h"
#include "platform/cluster/membership.h"
#include "platform/core/handles.h"
#include "platform/core/root.h"
#include "platform/core/text.h"
#include "platform/registry/key.h"
#include "platform/registry/registry.h"
#include "platform/security/protect.h"
#include "test_support/run_program.h"

int PlatClusterMain(int argc, char** argv);

namespace {

using cluster::testing::EtcdCluster;
using cluster::testing::ScopedRoot;

int Plat(std::vector<std::string> args);
bool IsNode();

// ---------------------------------------------------------------------------------------------
// Handles owned by the test.

class ClusterHandle {
 public:
  explicit ClusterHandle(HCLUSTER h) : h_(h) {}
  ~ClusterHandle() {
    if (h_) CloseCluster(h_);
  }
  ClusterHandle(const ClusterHandle&) = delete;
  ClusterHandle& operator=(const ClusterHandle&) = delete;
  HCLUSTER get() const { return h_; }

 private:
  HCLUSTER h_;
};

class Key {
 public:
  Key() = default;
  explicit Key(HKEY h) : h_(h) {}
  ~Key() { reset(); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY get() const { return h_; }
  PHKEY put() {
    reset();
    return &h_;
  }
  void reset() {
    if (h_) ClusterRegCloseKey(h_);
    h_ = nullptr;
  }

 private:
  HKEY h_ = nullptr;
};

// Makes the current platform root a node of `etcd` under `name`.
void Join(const EtcdCluster& etcd, const std::u16string& name, const std::string& caFile = {}) {
  cluster::NodeConfig config;
  for (const auto& url : etcd.ClientUrls()) config.endpoints.push_back(ToUtf16(url));
  config.name = name;
  config.caFile = ToUtf16(caFile);
  ASSERT_EQ(cluster::WriteNodeConfig(config), ERROR_SUCCESS);
}

LONG SetString(HKEY key, const char16_t* name, const std::u16string& text) {
  const std::u16string stored = text + u'\0';
  return static_cast<LONG>(ClusterRegSetValue(key, name, REG_SZ, reinterpret_cast<const BYTE*>(stored.data()),
                                              static_cast<DWORD>(stored.size() * 2)));
}

// The string a value holds, or the error number as text.
std::u16string GetString(HKEY key, const char16_t* name) {
  WCHAR buffer[256] = {};
  DWORD size = sizeof buffer - sizeof(WCHAR);
  const LONG r = ClusterRegQueryValue(key, name, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
  return r == ERROR_SUCCESS ? std::u16string(buffer) : u"error " + ToUtf16(std::to_string(r));
}

std::vector<std::u16string> ClusterChildren(HKEY key) {
  std::vector<std::u16string> names;
  for (DWORD i = 0;; ++i) {
    WCHAR name[300];
    DWORD cch = 300;
    const LONG r = ClusterRegEnumKey(key, i, name, &cch, nullptr);
    if (r != ERROR_SUCCESS) {
      EXPECT_EQ(r, ERROR_NO_MORE_ITEMS);
      return names;
    }
    names.emplace_back(name, cch);
  }
}

std::vector<std::u16string> RegistryChildren(HKEY key) {
  std::vector<std::u16string> names;
  for (DWORD i = 0;; ++i) {
    WCHAR name[300];
    DWORD cch = 300;
    const LONG r = RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (r != ERROR_SUCCESS) {
      EXPECT_EQ(r, ERROR_NO_MORE_ITEMS);
      return names;
    }
    names.emplace_back(name, cch);
  }
}

// Checks the raw tree in etcd: every key's parent exists, and every value and stamp belongs
// to an existing key. This is what the transactions must keep under any interleaving.
void ExpectTreeConsistent(const cluster::NodeConfig& config) {
  cluster::EtcdConfig etcd;
  for (const auto& e : config.endpoints) etcd.endpoints.push_back(ToUtf8(e));
  auto client = cluster::EtcdClient::Get(etcd);
  const std::string prefix = ToUtf8(config.prefix);
  std::set<std::string> keys = {""};  // paths as stored: names joined by 0x01; "" is the root
  std::vector<std::string> parents;
  cluster::RangeReply records;
  ASSERT_EQ(client->Range(prefix + "K/", cluster::PrefixEnd(prefix + "K/"), &records), ERROR_SUCCESS);
  for (const auto& kv : records.kvs) {
    const std::string entry = kv.key.substr(prefix.size() + 2);
    const auto end = entry.find('\0');
    ASSERT_NE(end, std::string::npos);
    const std::string parent = entry.substr(0, end);
    keys.insert(parent.empty() ? entry.substr(end + 1) : parent + '\x01' + entry.substr(end + 1));
    parents.push_back(parent);
  }
  for (const auto& parent : parents) EXPECT_TRUE(keys.count(parent)) << "a key outlived its parent";
  for (const char* kind : {"V/", "N/"}) {
    cluster::RangeReply values;
    ASSERT_EQ(client->Range(prefix + kind, cluster::PrefixEnd(prefix + kind), &values), ERROR_SUCCESS);
    for (const auto& kv : values.kvs) {
      const std::string entry = kv.key.substr(prefix.size() + 2);
      EXPECT_TRUE(keys.count(entry.substr(0, entry.find('\0')))) << "a value outlived its key";
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The pieces that need no etcd.

TEST(Layout, NameBytesKeepTheCaseInsensitiveOrderOfNames) {
  const std::vector<std::u16string> names = {u"beta",         u"Alpha",   u"a",       u"a b",        u"A!",
                                             u"_under",       u"Zeta",    u"z",       u"\u00e4rger", u"\u00c4RGERLICH",
                                             u"\u0434\u0430", u"x\u0001", u"x\u0002", u"x\u0003",    u"x",
                                             u"\U0001F4E7",   u"\uE000",  u"\uFFFD",  u"0",          u"~"};
  auto folded = names;
  std::sort(folded.begin(), folded.end(), [](const auto& a, const auto& b) { return FoldUpper(a) < FoldUpper(b); });
  auto byBytes = names;
  std::sort(byBytes.begin(), byBytes.end(),
            [](const auto& a, const auto& b) { return cluster::Layout::NameBytes(a) < cluster::Layout::NameBytes(b); });
  EXPECT_EQ(byBytes, folded);
  for (const auto& name : names) {
    const std::string bytes = cluster::Layout::NameBytes(name);
    EXPECT_EQ(bytes.find_first_of(std::string("\x00\x01", 2)), std::string::npos) << ToUtf8(name);
    EXPECT_EQ(bytes, cluster::Layout::NameBytes(FoldUpper(name)));
  }
  EXPECT_EQ(cluster::Layout::NameBytes(u"\u00e4rger"), cluster::Layout::NameBytes(u"\u00c4RGER"));
}

TEST(Layout, RangesHoldChildrenAndTreesAndNothingElse) {
  const cluster::Layout layout("/p");
  const reg::Path key = {u"A"};
  struct Case {
    const char* what;
    reg::Path path;
    bool direct, tree;
  } cases[] = {
      {"a child", {u"A", u"B"}, true, true},
      {"a child spelled otherwise", {u"a", u"b"}, true, true},
      {"a grandchild", {u"A", u"B", u"C"}, false, true},
      {"the key itself", {u"A"}, false, false},
      {"a sibling that extends the name", {u"AB"}, false, false},
      {"a sibling's child", {u"AB", u"C"}, false, false},
      {"a sibling with a low character", {u"A\u0001"}, false, false},
      {"a sibling's child with a low character", {u"A\u0001", u"C"}, false, false},
      {"a child named by a low character", {u"A", u"\u0001"}, true, true},
      {"a sibling that sorts before", {u"9", u"A"}, false, false},
  };
  const auto children = layout.Direct(cluster::Entry::kRecord, key);
  const auto tree = layout.Tree(cluster::Entry::kRecord, key);
  for (const auto& c : cases) {
    const std::string record = layout.OfKey(cluster::Entry::kRecord, c.path);
    EXPECT_EQ(record >= children.begin && record < children.end, c.direct) << c.what;
    EXPECT_EQ(record >= tree.begin && record < tree.end, c.tree) << c.what;
  }
  // The values of a key, and of everything below it.
  const auto own = layout.Direct(cluster::Entry::kValue, key);
  const auto below = layout.Tree(cluster::Entry::kValue, key);
  const std::string mine = layout.OfValue(cluster::Entry::kValue, key, u"v");
  const std::string childs = layout.OfValue(cluster::Entry::kValue, {u"A", u"B"}, u"v");
  const std::string siblings = layout.OfValue(cluster::Entry::kValue, {u"AB"}, u"v");
  EXPECT_TRUE(mine >= own.begin && mine < own.end);
  EXPECT_FALSE(childs >= own.begin && childs < own.end);
  EXPECT_TRUE(childs >= below.begin && childs < below.end);
  EXPECT_FALSE(siblings >= below.begin && siblings < below.end);
}

TEST(Layout, EntriesRefuseWhatThisCodeDidNotWrite) {
  std::u16string name, cls;
  ASSERT_TRUE(cluster::DecodeRecord(cluster::EncodeRecord(u"Na\u00efve", u"cls"), &name, &cls));
  EXPECT_EQ(name, u"Na\u00efve");
  EXPECT_EQ(cls, u"cls");
  const std::string bad[] = {"", std::string("\x05\0\0\0ab", 6), std::string("\x01\0\0\0ab\0\0\0\0x", 11)};
  for (const auto& bytes : bad) EXPECT_FALSE(cluster::DecodeRecord(bytes, &name, &cls));
  reg::Value value;
  const BYTE data[] = {1, 2, 0, 4};
  ASSERT_TRUE(cluster::DecodeValue(cluster::EncodeValue(REG_BINARY, data, 4), &value));
  EXPECT_EQ(value.type, REG_BINARY);
  EXPECT_EQ(value.data, reg::Bytes(data, data + 4));
  EXPECT_FALSE(cluster::DecodeValue("abc", &value));
  EXPECT_EQ(cluster::DecodeStamp(cluster::EncodeStamp(0x0123456789ABCDEFull)), 0x0123456789ABCDEFull);
  EXPECT_EQ(cluster::DecodeStamp("short"), 0u);
}

TEST(Json, ReadsTheGatewaysReplies) {
  const char* reply =
      R"({"header":{"revision":"7"},"succeeded":true,"responses":[{"response_range":{"kvs":[)"
      R"({"key":"L3AvYQ==","create_revision":"5","value":"aGk="}],"count":"1"}}],)"
      R"("note":"caf\u00e9 \ud83d\udce7 \"q\" \\ \/","n":-12,"f":1.5e3,"nil":null,"no":false,"list":[ 1 , [ ] , { } ]})";
  cluster::json::Value v;
  ASSERT_TRUE(cluster::json::Parse(reply, &v));
  EXPECT_EQ(v.Find("header")->Find("revision")->AsInt(), 7);
  EXPECT_TRUE(v.Find("succeeded")->AsBool());
  EXPECT_EQ(
      v.Find("responses")->items[0].Find("response_range")->Find("kvs")->items[0].Find("create_revision")->AsInt(), 5);
  EXPECT_EQ(v.Find("note")->text, "caf\xC3\xA9 \xF0\x9F\x93\xA7 \"q\" \\ /");
  EXPECT_EQ(v.Find("n")->AsInt(), -12);
  EXPECT_FALSE(v.Find("no")->AsBool());
  EXPECT_EQ(v.Find("list")->items.size(), 3u);
  EXPECT_EQ(v.Find("missing"), nullptr);

  const char* bad[] = {"",
                       "{",
                       R"({"a":})",
                       R"({"a" 1})",
                       R"([1,])",
                       R"("unterminated)",
                       R"("bad \x escape")",
                       R"({"a":1} trailing)",
                       "tru",
                       "\"ctl \x01 char\"",
                       R"("\u12")"};
  for (const char* text : bad) EXPECT_FALSE(cluster::json::Parse(text, &v)) << text;
  EXPECT_FALSE(cluster::json::Parse(std::string(100, '[') + std::string(100, ']'), &v)) << "nesting is bounded";
  EXPECT_TRUE(cluster::json::Parse(std::string(20, '[') + std::string(20, ']'), &v));
}

TEST(Membership, EndpointsMustBePlainEtcdClientUrls) {
  struct Case {
    const char16_t* url;
    bool ok;
  } cases[] = {
      {u"http://127.0.0.1:2379", true},
      {u"https://etcd-1.example:2379", true},
      {u"HTTP://node", true},
      {u"http://[::1]:2379", true},
      {u"http://user:secret@127.0.0.1:2379", false},  // credentials would be kept in the registry
      {u"http://127.0.0.1:2379/v3", false},
      {u"http://127.0.0.1:2379?x", false},
      {u"ftp://127.0.0.1:2379", false},
      {u"127.0.0.1:2379", false},
      {u"http://", false},
      {u"http://host:0", false},
      {u"http://host:65536", false},
      {u"http://host:", false},
      {u"http://[::1", false},
      {u"http://bad host", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cluster::CheckEndpoint(c.url) == ERROR_SUCCESS, c.ok) << ToUtf8(c.url);
}

TEST(Membership, IsKeptInTheLocalRegistry) {
  ScopedRoot root;
  cluster::NodeConfig config;
  EXPECT_EQ(cluster::ReadNodeConfig(&config), ERROR_CLUSTER_NODE_NOT_FOUND);
  EXPECT_EQ(ClusterSharedKeyPath(), "");
  EXPECT_EQ(OpenCluster(nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLUSTER_NODE_NOT_FOUND));

  config.endpoints = {u"http://127.0.0.1:1", u"http://bad host:2"};
  EXPECT_EQ(cluster::WriteNodeConfig(config), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(cluster::ReadNodeConfig(&config), ERROR_CLUSTER_NODE_NOT_FOUND) << "nothing written";

  config = cluster::NodeConfig();
  config.endpoints = {u"http://127.0.0.1:1", u"https://127.0.0.1:2"};
  config.sharedKeyFile = u"/etc/plat/cluster.key";
  ASSERT_EQ(cluster::WriteNodeConfig(config), ERROR_SUCCESS);
  cluster::NodeConfig read;
  ASSERT_EQ(cluster::ReadNodeConfig(&read), ERROR_SUCCESS);
  EXPECT_EQ(read.endpoints, config.endpoints);
  EXPECT_EQ(read.name, cluster::kDefaultClusterName);
  EXPECT_EQ(read.prefix, cluster::DefaultKeyPrefix(cluster::kDefaultClusterName));
  EXPECT_EQ(ClusterSharedKeyPath(), "/etc/plat/cluster.key");

  // What `plat reg` shows an administrator.
  UniqueKey key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, cluster::kParametersKey, 0, KEY_READ, key.out()), ERROR_SUCCESS);
  DWORD type = 0, size = 0;
  ASSERT_EQ(RegQueryValueExW(key.get(), u"Endpoints", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_MULTI_SZ);
  std::u16string multi(size / 2, u'?');
  ASSERT_EQ(RegQueryValueExW(key.get(), u"Endpoints", nullptr, nullptr, reinterpret_cast<BYTE*>(multi.data()), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(multi, std::u16string(u"http://127.0.0.1:1\0https://127.0.0.1:2\0\0", 40))
      << "each string and the list end with a terminator";

  EXPECT_EQ(cluster::RemoveNodeConfig(), ERROR_SUCCESS);
  EXPECT_EQ(cluster::ReadNodeConfig(&read), ERROR_CLUSTER_NODE_NOT_FOUND);
  EXPECT_EQ(cluster::RemoveNodeConfig(), ERROR_CLUSTER_NODE_NOT_FOUND);
  EXPECT_EQ(ClusterSharedKeyPath(), "");
}

// ---------------------------------------------------------------------------------------------
// One etcd member, one node.

class ClusterApi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(etcd_.ok()) << etcd_.error();
    Join(etcd_, u"Api");
    cluster_ = OpenCluster(nullptr);
    ASSERT_NE(cluster_, nullptr) << GetLastError();
    root_ = GetClusterKey(cluster_, KEY_ALL_ACCESS);
    ASSERT_NE(root_, nullptr);
  }
  void TearDown() override {
    if (root_) ClusterRegCloseKey(root_);
    if (cluster_) CloseCluster(cluster_);
  }

  HKEY Create(HKEY parent, const char16_t* path, DWORD* disposition = nullptr, REGSAM access = KEY_ALL_ACCESS) {
    HKEY key = nullptr;
    EXPECT_EQ(ClusterRegCreateKey(parent, path, 0, access, nullptr, &key, disposition), ERROR_SUCCESS) << ToUtf8(path);
    return key;
  }

  EtcdCluster etcd_{1};
  ScopedRoot root_dir_;
  HCLUSTER cluster_ = nullptr;
  HKEY root_ = nullptr;
};

TEST_F(ClusterApi, OpenClusterAcceptsThisClusterOnly) {
  WCHAR computer[64];
  DWORD size = 64;
  ASSERT_TRUE(GetComputerNameW(computer, &size));
  struct Case {
    std::u16string name;
    bool opens;
  } cases[] = {{u"", true}, {u"api", true}, {u"API", true}, {computer, true}, {u"SomeOtherCluster", false}};
  for (const auto& c : cases) {
    ClusterHandle h(OpenCluster(c.name.c_str()));
    EXPECT_EQ(h.get() != nullptr, c.opens) << ToUtf8(c.name);
    if (!c.opens) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));
    }
  }
}

TEST_F(ClusterApi, AClusterThatHasJustAnsweredIsNotAskedAgainOnOpen) {
  HKEY key = Create(root_, u"Fresh");  // a request the cluster answers
  const std::uint64_t before = cluster::EtcdClient::RequestsSent();
  ClusterHandle again(OpenCluster(nullptr));
  EXPECT_NE(again.get(), nullptr);
  EXPECT_EQ(cluster::EtcdClient::RequestsSent(), before);
  ClusterRegCloseKey(key);
  // Once the member has gone, its closed connection is noticed without waiting for a reply
  // (Stopped.CallersFallBackToTheLocalRegistryWhenEtcdIsDown).
}

TEST_F(ClusterApi, HandlesAreCheckedAndOutliveTheirCluster) {
  HCLUSTER other = OpenCluster(nullptr);
  ASSERT_NE(other, nullptr);
  Key key(GetClusterKey(other, KEY_ALL_ACCESS));
  ASSERT_TRUE(CloseCluster(other));
  EXPECT_FALSE(CloseCluster(other));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(GetClusterKey(other, KEY_READ), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // The key works after its cluster handle is gone, as callers open, take the root and close.
  EXPECT_EQ(SetString(key.get(), u"v", u"x"), ERROR_SUCCESS);
  EXPECT_EQ(GetString(key.get(), u"v"), u"x");

  // Registry keys and cluster keys are not interchangeable.
  UniqueKey local;
  ASSERT_EQ(
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, local.out(), nullptr),
      ERROR_SUCCESS);
  EXPECT_EQ(ClusterRegQueryValue(local.get(), u"v", nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
  EXPECT_EQ(ClusterRegCloseKey(local.get()), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegQueryValueExW(key.get(), u"v", nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
  EXPECT_EQ(ClusterRegCloseKey(reinterpret_cast<HKEY>(cluster_)), ERROR_INVALID_HANDLE);
  EXPECT_EQ(ClusterRegCloseKey(nullptr), ERROR_INVALID_HANDLE);

  HKEY once = GetClusterKey(cluster_, KEY_READ);
  EXPECT_EQ(ClusterRegCloseKey(once), ERROR_SUCCESS);
  EXPECT_EQ(ClusterRegCloseKey(once), ERROR_INVALID_HANDLE);
  HKEY result = reinterpret_cast<HKEY>(0x1234);
  EXPECT_EQ(ClusterRegOpenKey(once, u"x", KEY_READ, &result), ERROR_INVALID_HANDLE);
  EXPECT_EQ(result, nullptr);
}

TEST_F(ClusterApi, KeysAreCreatedOnceAndFoundInAnyCase) {
  DWORD disposition = 0;
  Key created(Create(root_, u"SOFTWARE\\Zel\\Prod", &disposition));
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  Key again(Create(root_, u"software\\ZEL\\prod\\", &disposition));
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  Key middle(Create(root_, u"Software\\Zel", &disposition));
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY) << "created on the way down";
  EXPECT_EQ(SetString(created.get(), u"xml Path", u"C:\\a.xml"), ERROR_SUCCESS);
  EXPECT_EQ(GetString(again.get(), u"XML PATH"), u"C:\\a.xml");

  struct Case {
    const char16_t* path;
    LONG result;
  } cases[] = {
      {u"SOFTWARE\\ZEL\\PROD", ERROR_SUCCESS},
      {u"software\\zel\\prod\\", ERROR_SUCCESS},
      {u"", ERROR_SUCCESS},
      {nullptr, ERROR_SUCCESS},
      {u"SOFTWARE\\Zel\\Missing", ERROR_FILE_NOT_FOUND},
      {u"Nothing\\Below", ERROR_FILE_NOT_FOUND},
      {u"\\SOFTWARE", ERROR_BAD_PATHNAME},
      {u"SOFTWARE\\\\Zel", ERROR_BAD_PATHNAME},
      {u"SOFTWARE\\Zel\\\\", ERROR_BAD_PATHNAME},
  };
  for (const auto& c : cases) {
    Key key;
    EXPECT_EQ(ClusterRegOpenKey(root_, c.path, KEY_READ, key.put()), c.result) << ToUtf8(c.path ? c.path : u"(null)");
    EXPECT_EQ(key.get() != nullptr, c.result == ERROR_SUCCESS);
  }
  const std::u16string longest(kMaxKeyNameLength, u'k'), tooLong(kMaxKeyNameLength + 1, u'k');
  Key ok(Create(root_, longest.c_str()));
  Key refused;
  EXPECT_EQ(ClusterRegCreateKey(root_, tooLong.c_str(), 0, KEY_ALL_ACCESS, nullptr, refused.put(), nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ClusterRegCreateKey(root_, u"v", REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, refused.put(), nullptr),
            ERROR_NOT_SUPPORTED);
}

TEST_F(ClusterApi, OpenWithValuesReadsTheKeyAndAllItsValuesInOneRequest) {
  Key parent(Create(root_, u"Bulk"));
  Key key(Create(parent.get(), u"Child"));
  const DWORD number = 7;
  ASSERT_EQ(SetString(key.get(), u"beta", u"b"), ERROR_SUCCESS);
  ASSERT_EQ(ClusterRegSetValue(key.get(), u"Alpha", REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4), 0u);
  ASSERT_EQ(SetString(key.get(), nullptr, u"default"), ERROR_SUCCESS);
  Key other(Create(key.get(), u"Grandchild"));  // its values are not the key's
  ASSERT_EQ(SetString(other.get(), u"Deeper", u"x"), ERROR_SUCCESS);

  std::vector<ClusterValue> values{{u"stale", REG_NONE, {}}};
  Key opened;
  const std::uint64_t before = cluster::EtcdClient::RequestsSent();
  ASSERT_EQ(ClusterRegOpenKeyWithValues(parent.get(), u"child", KEY_READ, opened.put(), &values), ERROR_SUCCESS);
  EXPECT_EQ(cluster::EtcdClient::RequestsSent() - before, 1u);
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0].name, u"");  // the default value sorts first
  EXPECT_EQ(values[1].name, u"Alpha");
  EXPECT_EQ(values[1].type, REG_DWORD);
  EXPECT_EQ(values[1].data, std::vector<BYTE>({7, 0, 0, 0}));
  EXPECT_EQ(values[2].name, u"beta");
  EXPECT_EQ(values[2].type, REG_SZ);
  EXPECT_EQ(values[2].data.size(), 4u);
  // The handle is an ordinary one.
  EXPECT_EQ(ClusterRegSetValue(opened.get(), u"more", REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4),
            static_cast<DWORD>(ERROR_ACCESS_DENIED));
  Key self;
  ASSERT_EQ(ClusterRegOpenKeyWithValues(opened.get(), u"", KEY_READ, self.put(), &values), ERROR_SUCCESS);
  EXPECT_EQ(values.size(), 3u);

  struct Case {
    const char* what;
    HKEY base;
    const char16_t* path;
    REGSAM access;
    LONG result;
  } cases[] = {
      {"missing key", parent.get(), u"Nowhere", KEY_READ, ERROR_FILE_NOT_FOUND},
      {"no right to read values", parent.get(), u"Child", KEY_ENUMERATE_SUB_KEYS, ERROR_ACCESS_DENIED},
      {"bad path", parent.get(), u"\\Child", KEY_READ, ERROR_BAD_PATHNAME},
      {"not a cluster key", HKEY_LOCAL_MACHINE, u"Child", KEY_READ, ERROR_INVALID_HANDLE},
  };
  for (const auto& c : cases) {
    std::vector<ClusterValue> kept{{u"kept", REG_NONE, {}}};
    HKEY result = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(ClusterRegOpenKeyWithValues(c.base, c.path, c.access, &result, &kept), c.result) << c.what;
    EXPECT_EQ(result, nullptr) << c.what;
    EXPECT_EQ(kept.size(), 1u) << c.what;
  }
  // A handle whose key was deleted meanwhile.
  ASSERT_EQ(ClusterRegDeleteKey(key.get(), u"Grandchild"), ERROR_SUCCESS);
  ASSERT_EQ(ClusterRegDeleteKey(parent.get(), u"Child"), ERROR_SUCCESS);
  Key gone;
  EXPECT_EQ(ClusterRegOpenKeyWithValues(key.get(), u"", KEY_READ, gone.put(), &values), ERROR_KEY_DELETED);
}

TEST_F(ClusterApi, QueryValueReportsSizesAndNeverWritesPastTheBuffer) {
  Key key(Create(root_, u"Values"));
  const std::u16string text = u"hello";  // 12 bytes with its terminator
  ASSERT_EQ(SetString(key.get(), u"Greeting", text), ERROR_SUCCESS);

  struct Case {
    const char* what;
    const char16_t* name;
    bool withBuffer, withSize;
    DWORD capacity;
    LONG result;
    DWORD sizeAfter;
    bool written;
  } cases[] = {
      {"size only", u"Greeting", false, true, 0, ERROR_SUCCESS, 12, false},
      {"exact buffer", u"Greeting", true, true, 12, ERROR_SUCCESS, 12, true},
      {"larger buffer", u"greeting", true, true, 40, ERROR_SUCCESS, 12, true},
      {"one byte short", u"Greeting", true, true, 11, ERROR_MORE_DATA, 12, false},
      {"empty buffer", u"Greeting", true, true, 0, ERROR_MORE_DATA, 12, false},
      {"buffer without size", u"Greeting", true, false, 0, ERROR_INVALID_PARAMETER, 0, false},
      {"missing value", u"Absent", true, true, 40, ERROR_FILE_NOT_FOUND, 40, false},
      {"missing default value", nullptr, true, true, 40, ERROR_FILE_NOT_FOUND, 40, false},
  };
  for (const auto& c : cases) {
    BYTE buffer[64];
    std::memset(buffer, 0xCC, sizeof buffer);
    DWORD size = c.capacity, type = 0;
    const LONG r =
        ClusterRegQueryValue(key.get(), c.name, &type, c.withBuffer ? buffer : nullptr, c.withSize ? &size : nullptr);
    EXPECT_EQ(r, c.result) << c.what;
    if (c.withSize) {
      EXPECT_EQ(size, c.sizeAfter) << c.what;
    }
    if (r == ERROR_SUCCESS || r == ERROR_MORE_DATA) {
      EXPECT_EQ(type, REG_SZ) << c.what;
    }
    if (c.written) {
      EXPECT_EQ(std::memcmp(buffer, text.c_str(), 12), 0) << c.what;
    }
    const std::size_t untouchedFrom = c.written ? 12 : 0;
    for (std::size_t i = untouchedFrom; i < sizeof buffer; ++i)
      if (buffer[i] != 0xCC) {
        ADD_FAILURE() << c.what << ": byte " << i << " written";
        break;
      }
  }
}

TEST_F(ClusterApi, SetValueStoresBytesAndTypesExactly) {
  Key key(Create(root_, u"Typed"));
  const BYTE dword[4] = {1, 0, 0, 0}, qword[8] = {1, 2, 3, 4, 5, 6, 7, 8}, odd[3] = {0, 0, 1};
  const std::u16string unterminated = u"no end";
  struct Case {
    const char16_t* name;
    DWORD type;
    const BYTE* data;
    DWORD size;
    LONG result;
  } cases[] = {
      {u"Count", REG_DWORD, dword, 4, ERROR_SUCCESS},
      {u"Big", REG_QWORD, qword, 8, ERROR_SUCCESS},
      {u"Blob", REG_BINARY, odd, 3, ERROR_SUCCESS},
      {u"", REG_SZ, reinterpret_cast<const BYTE*>(unterminated.data()), 12, ERROR_SUCCESS},
      {u"Empty", REG_NONE, nullptr, 0, ERROR_SUCCESS},
      {u"ShortDword", REG_DWORD, odd, 3, ERROR_INVALID_PARAMETER},
      {u"LongDword", REG_DWORD, qword, 8, ERROR_INVALID_PARAMETER},
      {u"ShortQword", REG_QWORD, dword, 4, ERROR_INVALID_PARAMETER},
      {u"NoData", REG_BINARY, nullptr, 4, ERROR_INVALID_PARAMETER},
      {u"BadType", 12, odd, 3, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClusterRegSetValue(key.get(), c.name, c.type, c.data, c.size), static_cast<DWORD>(c.result))
        << ToUtf8(c.name);
    BYTE back[16];
    DWORD size = sizeof back, type = 99;
    const LONG read = ClusterRegQueryValue(key.get(), c.name, &type, back, &size);
    if (c.result != ERROR_SUCCESS) {
      EXPECT_EQ(read, ERROR_FILE_NOT_FOUND) << ToUtf8(c.name) << " must not be stored";
      continue;
    }
    ASSERT_EQ(read, ERROR_SUCCESS) << ToUtf8(c.name);
    EXPECT_EQ(type, c.type);
    ASSERT_EQ(size, c.size);
    if (c.size) {
      EXPECT_EQ(std::memcmp(back, c.data, c.size), 0) << ToUtf8(c.name);
    }
  }
  // The default value is the one with the empty name, however it is named.
  DWORD size = 0;
  EXPECT_EQ(ClusterRegQueryValue(key.get(), nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 12u);
}

// etcd bounds one request (1.5 MiB by default); a larger value is refused whole.
TEST_F(ClusterApi, AValueTooLargeForEtcdIsRefusedAndNothingIsStored) {
  Key key(Create(root_, u"Large"));
  const std::vector<BYTE> fits(512 * 1024, 0xAB), tooLarge(2 * 1024 * 1024, 0xCD);
  ASSERT_EQ(ClusterRegSetValue(key.get(), u"Blob", REG_BINARY, fits.data(), static_cast<DWORD>(fits.size())),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(ClusterRegSetValue(key.get(), u"Blob", REG_BINARY, tooLarge.data(), static_cast<DWORD>(tooLarge.size())),
            static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  std::vector<BYTE> back(fits.size());
  DWORD size = static_cast<DWORD>(back.size());
  ASSERT_EQ(ClusterRegQueryValue(key.get(), u"Blob", nullptr, back.data(), &size), ERROR_SUCCESS);
  EXPECT_EQ(back, fits) << "the earlier value stays";
}

TEST_F(ClusterApi, ValuesKeepTheirFirstSpellingAndDelete) {
  Key key(Create(root_, u"Spelling"));
  ASSERT_EQ(SetString(key.get(), u"Active Profile", u"one"), ERROR_SUCCESS);
  ASSERT_EQ(SetString(key.get(), u"ACTIVE PROFILE", u"two"), ERROR_SUCCESS);
  WCHAR name[32];
  DWORD cch = 32, type = 0;
  BYTE data[32];
  DWORD size = sizeof data;
  ASSERT_EQ(ClusterRegEnumValue(key.get(), 0, name, &cch, &type, data, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name, cch), u"Active Profile");
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(data)), u"two");
  cch = 32;
  EXPECT_EQ(ClusterRegEnumValue(key.get(), 1, name, &cch, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

  EXPECT_EQ(ClusterRegDeleteValue(key.get(), u"active profile"), ERROR_SUCCESS);
  EXPECT_EQ(ClusterRegDeleteValue(key.get(), u"active profile"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetString(key.get(), u"Active Profile"), u"error 2");
  // A new value after the deletion is spelled as now written.
  ASSERT_EQ(SetString(key.get(), u"ACTIVE profile", u"three"), ERROR_SUCCESS);
  cch = 32;
  ASSERT_EQ(ClusterRegEnumValue(key.get(), 0, name, &cch, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name, cch), u"ACTIVE profile");
}

TEST_F(ClusterApi, EnumerationIsInCaseInsensitiveNameOrder) {
  Key parent(Create(root_, u"Order"));
  for (const char16_t* name : {u"beta", u"Alpha", u"a b", u"a\\deeper", u"Zeta", u"_under", u"\u00e4rger"})
    Key(Create(parent.get(), name));
  const std::vector<std::u16string> expected = {u"a", u"a b", u"Alpha", u"beta", u"Zeta", u"_under", u"\u00e4rger"};
  EXPECT_EQ(ClusterChildren(parent.get()), expected);

  for (const char16_t* name : {u"Pass", u"IsAuth", u"port", u"From"}) ASSERT_EQ(SetString(parent.get(), name, u"x"), 0);
  std::vector<std::u16string> values;
  for (DWORD i = 0;; ++i) {
    WCHAR name[32];
    DWORD cch = 32;
    if (ClusterRegEnumValue(parent.get(), i, name, &cch, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    values.emplace_back(name, cch);
  }
  EXPECT_EQ(values, (std::vector<std::u16string>{u"From", u"IsAuth", u"Pass", u"port"}));

  // A name that does not fit is not written, and its length is reported.
  WCHAR small[5];
  std::fill(std::begin(small), std::end(small), u'#');
  DWORD cch = 5;
  EXPECT_EQ(ClusterRegEnumKey(parent.get(), 2, small, &cch, nullptr), ERROR_MORE_DATA);
  EXPECT_EQ(cch, 5u) << "\"Alpha\" needs 5 characters and a terminator";
  EXPECT_TRUE(std::all_of(std::begin(small), std::end(small), [](WCHAR c) { return c == u'#'; }));
  WCHAR fits[6];
  cch = 6;
  FILETIME written{};
  EXPECT_EQ(ClusterRegEnumKey(parent.get(), 2, fits, &cch, &written), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(fits), u"Alpha");
  EXPECT_NE(written.dwHighDateTime, 0u) << "a last write time is kept";
  EXPECT_EQ(ClusterRegEnumKey(parent.get(), 7, fits, &cch, nullptr), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(ClusterRegEnumKey(parent.get(), 0xFFFFFFFF, fits, &cch, nullptr), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(ClusterRegEnumKey(parent.get(), 0, nullptr, &cch, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(ClusterApi, DeleteKeyRefusesKeysWithSubkeysAndOldHandlesSeeTheDeletion) {
  Key product(Create(root_, u"Products\\P1"));
  Key profiles(Create(root_, u"Products\\P1\\Profiles"));
  ASSERT_EQ(SetString(product.get(), u"xml Path", u"p"), ERROR_SUCCESS);

  EXPECT_EQ(ClusterRegDeleteKey(root_, u"Products\\P1"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(GetString(product.get(), u"xml Path"), u"p") << "nothing changed";
  EXPECT_EQ(ClusterRegDeleteKey(root_, u"Products\\P1\\Missing"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ClusterRegDeleteKey(root_, u""), ERROR_ACCESS_DENIED) << "the root stays";
  EXPECT_EQ(ClusterRegDeleteKey(root_, u"\\Products"), ERROR_BAD_PATHNAME);
  EXPECT_EQ(ClusterRegDeleteKey(product.get(), u"PROFILES"), ERROR_SUCCESS);
  EXPECT_EQ(ClusterRegDeleteKey(root_, u"products\\p1"), ERROR_SUCCESS);

  // Every operation through a handle of a deleted key says so, also after the path is
  // created again: the new key is another key.
  for (bool recreated : {false, true}) {
    if (recreated) Key(Create(root_, u"Products\\P1\\Profiles"));
    const char* when = recreated ? "after re-creation" : "after deletion";
    BYTE buf[8];
    DWORD size = sizeof buf;
    EXPECT_EQ(ClusterRegQueryValue(product.get(), u"xml Path", nullptr, buf, &size), ERROR_KEY_DELETED) << when;
    EXPECT_EQ(SetString(product.get(), u"xml Path", u"q"), ERROR_KEY_DELETED) << when;
    EXPECT_EQ(ClusterRegDeleteValue(product.get(), u"xml Path"), ERROR_KEY_DELETED) << when;
    WCHAR name[16];
    DWORD cch = 16;
    EXPECT_EQ(ClusterRegEnumKey(product.get(), 0, name, &cch, nullptr), ERROR_KEY_DELETED) << when;
    Key child;
    EXPECT_EQ(ClusterRegOpenKey(product.get(), u"Profiles", KEY_READ, child.put()), ERROR_KEY_DELETED) << when;
    EXPECT_EQ(ClusterRegCreateKey(product.get(), u"New", 0, KEY_ALL_ACCESS, nullptr, child.put(), nullptr),
              ERROR_KEY_DELETED)
        << when;
    EXPECT_EQ(ClusterRegDeleteKey(product.get(), u""), ERROR_KEY_DELETED) << when;
  }
  Key fresh;
  EXPECT_EQ(ClusterRegOpenKey(root_, u"Products\\P1", KEY_ALL_ACCESS, fresh.put()), ERROR_SUCCESS);
  EXPECT_EQ(GetString(fresh.get(), u"xml Path"), u"error 2") << "values went with the old key";
  EXPECT_EQ(ClusterChildren(fresh.get()), std::vector<std::u16string>{u"Profiles"});
}

TEST_F(ClusterApi, HandlesCarryTheirAccess) {
  Key made(Create(root_, u"Access"));
  ASSERT_EQ(SetString(made.get(), u"v", u"x"), ERROR_SUCCESS);
  struct Case {
    REGSAM access;
    LONG query, set, enumerate;
  } cases[] = {
      {KEY_READ, ERROR_SUCCESS, ERROR_ACCESS_DENIED, ERROR_SUCCESS},
      {KEY_SET_VALUE, ERROR_ACCESS_DENIED, ERROR_SUCCESS, ERROR_ACCESS_DENIED},
      {KEY_QUERY_VALUE, ERROR_SUCCESS, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
      {0x2001F, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_SUCCESS},
      {MAXIMUM_ALLOWED, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_SUCCESS},
  };
  for (const auto& c : cases) {
    Key key;
    ASSERT_EQ(ClusterRegOpenKey(root_, u"Access", c.access, key.put()), ERROR_SUCCESS);
    DWORD size = 0;
    EXPECT_EQ(ClusterRegQueryValue(key.get(), u"v", nullptr, nullptr, &size), c.query) << std::hex << c.access;
    EXPECT_EQ(SetString(key.get(), u"v", u"y"), c.set) << std::hex << c.access;
    EXPECT_EQ(ClusterRegDeleteValue(key.get(), u"nothing"), c.set == ERROR_SUCCESS ? ERROR_FILE_NOT_FOUND : c.set);
    WCHAR name[8];
    DWORD cch = 8;
    EXPECT_EQ(ClusterRegEnumKey(key.get(), 0, name, &cch, nullptr),
              c.enumerate == ERROR_SUCCESS ? ERROR_NO_MORE_ITEMS : c.enumerate)
        << std::hex << c.access;
  }
}

// Writers on several threads, each with its own handle, as concurrent clients of the alert
// server are: no write to a different value of the same key may be lost.
TEST_F(ClusterApi, ConcurrentWritesToDifferentValuesAllLand) {
  Key(Create(root_, u"Shared"));
  constexpr int kThreads = 4, kValues = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Key key;
      if (ClusterRegOpenKey(root_, u"Shared", KEY_ALL_ACCESS, key.put()) != ERROR_SUCCESS) ++failures;
      for (int v = 0; v < kValues; ++v) {
        const std::u16string name = ToUtf16("t" + std::to_string(t) + "v" + std::to_string(v));
        if (SetString(key.get(), name.c_str(), name) != ERROR_SUCCESS) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  Key key;
  ASSERT_EQ(ClusterRegOpenKey(root_, u"Shared", KEY_READ, key.put()), ERROR_SUCCESS);
  for (int t = 0; t < kThreads; ++t)
    for (int v = 0; v < kValues; ++v) {
      const std::u16string name = ToUtf16("t" + std::to_string(t) + "v" + std::to_string(v));
      EXPECT_EQ(GetString(key.get(), name.c_str()), name);
    }
}

// One thread keeps creating a child under a key while another keeps deleting that key: every
// interleaving must leave a tree in which no key outlived its parent.
TEST_F(ClusterApi, CreatingUnderAKeyThatIsBeingDeletedLeavesNoOrphans) {
  constexpr int kRounds = 40;
  std::atomic<int> unexpected{0}, created{0}, deleted{0};
  for (int round = 0; round < kRounds; ++round) {
    Key parent(Create(root_, u"Race"));
    std::atomic<bool> go{false};
    std::thread creator([&] {
      while (!go.load()) std::this_thread::yield();
      Key child;
      // Through the handle: the parent may be gone (ERROR_KEY_DELETED), never half there.
      const LONG r = ClusterRegCreateKey(parent.get(), u"Child", 0, KEY_ALL_ACCESS, nullptr, child.put(), nullptr);
      if (r == ERROR_SUCCESS) ++created;
      else if (r != ERROR_KEY_DELETED) ++unexpected;
    });
    std::thread deleter([&] {
      while (!go.load()) std::this_thread::yield();
      const LONG r = ClusterRegDeleteKey(root_, u"Race");
      if (r == ERROR_SUCCESS) ++deleted;
      else if (r != ERROR_ACCESS_DENIED) ++unexpected;
    });
    go = true;
    creator.join();
    deleter.join();
    // Whichever won, the other saw it: never both a new child and a deleted parent.
    Key race, child;
    const LONG parentNow = ClusterRegOpenKey(root_, u"Race", KEY_READ, race.put());
    const LONG childNow = ClusterRegOpenKey(root_, u"Race\\Child", KEY_READ, child.put());
    EXPECT_TRUE(parentNow == ERROR_SUCCESS || childNow == ERROR_FILE_NOT_FOUND) << "round " << round;
    if (childNow == ERROR_SUCCESS) {
      ASSERT_EQ(ClusterRegDeleteKey(root_, u"Race\\Child"), ERROR_SUCCESS);
    }
    if (parentNow == ERROR_SUCCESS) {
      ASSERT_EQ(ClusterRegDeleteKey(root_, u"Race"), ERROR_SUCCESS);
    }
  }
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_GE(created.load() + deleted.load(), kRounds) << "in every round one of them wins";
  cluster::NodeConfig config;
  ASSERT_EQ(cluster::ReadNodeConfig(&config), ERROR_SUCCESS);
  ExpectTreeConsistent(config);
}

// ---------------------------------------------------------------------------------------------
// The local view HKEY_LOCAL_MACHINE\Cluster.

TEST_F(ClusterApi, LocalViewShowsTheClusterDatabase) {
  // Written through the registry, read through the cluster API, and the other way round.
  UniqueKey viaRegistry;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Cluster\\SOFTWARE\\Zel\\Products\\P1", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, viaRegistry.out(), nullptr),
            ERROR_SUCCESS);
  const DWORD seven = 7;
  ASSERT_EQ(
      RegSetValueExW(viaRegistry.get(), u"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&seven), 4),
      ERROR_SUCCESS);
  Key viaCluster;
  ASSERT_EQ(ClusterRegOpenKey(root_, u"software\\zel\\products\\p1", KEY_ALL_ACCESS, viaCluster.put()), ERROR_SUCCESS);
  DWORD number = 0, size = 4, type = 0;
  EXPECT_EQ(ClusterRegQueryValue(viaCluster.get(), u"TypesSupported", &type, reinterpret_cast<BYTE*>(&number), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(number, 7u);
  EXPECT_EQ(type, REG_DWORD);
  ASSERT_EQ(SetString(viaCluster.get(), u"xml Path", u"/x.xml"), ERROR_SUCCESS);
  Key(Create(viaCluster.get(), u"Profiles"));
  Key(Create(viaCluster.get(), u"SMTP"));
  WCHAR text[32];
  size = sizeof text;
  ASSERT_EQ(RegQueryValueExW(viaRegistry.get(), u"XML PATH", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(text), u"/x.xml");

  // Both views enumerate the same names in the same order.
  EXPECT_EQ(RegistryChildren(viaRegistry.get()), ClusterChildren(viaCluster.get()));
  UniqueKey clusterRoot;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Cluster", 0, KEY_READ, clusterRoot.out()), ERROR_SUCCESS);
  EXPECT_EQ(RegistryChildren(clusterRoot.get()), ClusterChildren(root_));
  const auto machine = RegistryChildren(HKEY_LOCAL_MACHINE);
  EXPECT_NE(std::find(machine.begin(), machine.end(), u"Cluster"), machine.end());
  DWORD subKeys = 0, values = 0;
  ASSERT_EQ(RegQueryInfoKeyW(viaRegistry.get(), nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr,
                             nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subKeys, 2u);
  EXPECT_EQ(values, 2u);

  // Deletion through the view: a key with subkeys stays, a tree goes at once.
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Cluster\\SOFTWARE\\Zel"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteTreeW(viaRegistry.get(), nullptr), ERROR_SUCCESS);
  EXPECT_EQ(ClusterChildren(viaCluster.get()), std::vector<std::u16string>{}) << "emptied, key kept";
  EXPECT_EQ(GetString(viaCluster.get(), u"xml Path"), u"error 2");
  Key(Create(viaCluster.get(), u"Profiles\\Work"));
  EXPECT_EQ(SHDeleteKeyW(HKEY_LOCAL_MACHINE, u"Cluster\\SOFTWARE\\Zel"), static_cast<DWORD>(ERROR_SUCCESS));
  Key gone;
  EXPECT_EQ(ClusterRegOpenKey(root_, u"SOFTWARE\\Zel", KEY_READ, gone.put()), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ClusterChildren(root_), std::vector<std::u16string>{u"SOFTWARE"});
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Cluster"), ERROR_ACCESS_DENIED) << "the database's root stays";

  // Change notification is not offered on the cluster database.
  UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  UniqueKey notify;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Cluster", 0, KEY_NOTIFY, notify.out()), ERROR_SUCCESS);
  EXPECT_EQ(RegNotifyChangeKeyValue(notify.get(), TRUE, REG_NOTIFY_CHANGE_NAME, event.get(), TRUE),
            ERROR_NOT_SUPPORTED);
  ExpectTreeConsistent([] {
    cluster::NodeConfig c;
    cluster::ReadNodeConfig(&c);
    return c;
  }());
}

TEST(LocalView, AMachineThatIsNoNodeHasNoClusterKey) {
  ScopedRoot root;
  UniqueKey key;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Cluster", 0, KEY_READ, key.out()), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Cluster\\SOFTWARE", 0, KEY_READ, key.out()), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Cluster\\SOFTWARE", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.out(),
                            nullptr),
            ERROR_ACCESS_DENIED);
  const auto machine = RegistryChildren(HKEY_LOCAL_MACHINE);
  EXPECT_EQ(std::find(machine.begin(), machine.end(), u"Cluster"), machine.end());
}

// ---------------------------------------------------------------------------------------------
// Several nodes, several members, members lost.

// Two machines (two platform roots) joined to one etcd; the second also reads through `plat`
// in its own process.
TEST(TwoNodes, SeeEachOthersWrites) {
  EtcdCluster etcd(1);
  ASSERT_TRUE(etcd.ok()) << etcd.error();
  ScopedRoot nodeB, nodeA, outsider;  // constructed last = entered: nodeA is current below
  nodeA.Enter();
  Join(etcd, u"Pair");
  nodeB.Enter();
  Join(etcd, u"pair");

  nodeA.Enter();
  Key fromA;
  {
    ClusterHandle c(OpenCluster(nullptr));
    ASSERT_NE(c.get(), nullptr);
    Key root(GetClusterKey(c.get(), KEY_ALL_ACCESS));
    ASSERT_EQ(ClusterRegCreateKey(root.get(), u"SOFTWARE\\Shared", 0, KEY_ALL_ACCESS, nullptr, fromA.put(), nullptr),
              ERROR_SUCCESS);
  }
  ASSERT_EQ(SetString(fromA.get(), u"Server", u"written by A"), ERROR_SUCCESS);

  nodeB.Enter();
  {
    ClusterHandle c(OpenCluster(nullptr));
    ASSERT_NE(c.get(), nullptr);
    Key root(GetClusterKey(c.get(), KEY_ALL_ACCESS)), shared;
    ASSERT_EQ(ClusterRegOpenKey(root.get(), u"software\\shared", KEY_ALL_ACCESS, shared.put()), ERROR_SUCCESS);
    EXPECT_EQ(GetString(shared.get(), u"Server"), u"written by A");
    ASSERT_EQ(SetString(shared.get(), u"Server", u"written by B"), ERROR_SUCCESS);
  }
  EXPECT_EQ(GetString(fromA.get(), u"Server"), u"written by B") << "nothing is cached between calls";

#ifdef PLAT_TOOL
  int status = -1;
  const std::string out = RunProgram({PLAT_TOOL, "reg", "query", "HKLM\\Cluster\\SOFTWARE\\Shared", "/v", "Server"},
                                     &status, {"PLAT_ROOT=" + nodeB.path()});
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("written by B"), std::string::npos) << out;
  RunProgram({PLAT_TOOL, "reg", "add", "HKLM\\Cluster\\SOFTWARE\\Shared\\FromTool", "/v", "n", "/t", "REG_DWORD", "/d",
              "5", "/f"},
             &status, {"PLAT_ROOT=" + nodeB.path()});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ClusterChildren(fromA.get()), std::vector<std::u16string>{u"FromTool"});
#endif

  // B deletes the key A holds; A's handle learns it.
  nodeB.Enter();
  EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Cluster\\SOFTWARE\\Shared"), ERROR_SUCCESS);
  EXPECT_EQ(GetString(fromA.get(), u"Server"), u"error 1018");

  outsider.Enter();
  EXPECT_EQ(OpenCluster(nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLUSTER_NODE_NOT_FOUND));
}

// The losses a three-member cluster must ride out: the member the client talks to, and the
// leader (whose loss forces an election).
class ThreeMembers : public ::testing::TestWithParam<const char*> {};

TEST_P(ThreeMembers, KeepServingWithOneMemberKilled) {
  EtcdCluster etcd(3);
  ASSERT_TRUE(etcd.ok()) << etcd.error();
  ScopedRoot root;
  Join(etcd, u"Trio");
  ClusterHandle c(OpenCluster(nullptr));
  ASSERT_NE(c.get(), nullptr);
  Key clusterRoot(GetClusterKey(c.get(), KEY_ALL_ACCESS)), before;
  ASSERT_EQ(ClusterRegCreateKey(clusterRoot.get(), u"Before", 0, KEY_ALL_ACCESS, nullptr, before.put(), nullptr), 0);
  ASSERT_EQ(SetString(before.get(), u"v", u"1"), ERROR_SUCCESS);

  const int victim = std::string(GetParam()) == "leader" ? etcd.Leader() : 0;
  ASSERT_GE(victim, 0);
  etcd.Kill(victim);

  EXPECT_EQ(GetString(before.get(), u"v"), u"1");
  Key after;
  ASSERT_EQ(ClusterRegCreateKey(clusterRoot.get(), u"After\\Deep", 0, KEY_ALL_ACCESS, nullptr, after.put(), nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(SetString(after.get(), u"v", u"2"), ERROR_SUCCESS);
  EXPECT_EQ(GetString(after.get(), u"v"), u"2");
  EXPECT_EQ(ClusterChildren(clusterRoot.get()), (std::vector<std::u16string>{u"After", u"Before"}));
  EXPECT_EQ(ClusterRegDeleteKey(clusterRoot.get(), u"Before"), ERROR_SUCCESS);
  ClusterHandle again(OpenCluster(nullptr));
  EXPECT_NE(again.get(), nullptr) << "a node with a quorum is still a node";

  // The member comes back on its old data and catches up.
  ASSERT_TRUE(etcd.Restart(victim)) << etcd.error();
  const std::string range =
      std::string(R"({"key":")") + "L3BsYXQv" /* "/plat/" */ + R"(","range_end":"L3BsYXQw","count_only":true})";
  EXPECT_NE(cluster::testing::HttpRequest(etcd.ClientUrl(victim) + "/v3/kv/range", range, "", 5000).find("\"count\""),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Loss, ThreeMembers, ::testing::Values("first", "leader"),
                         [](const auto& info) { return std::string(info.param) + "Member"; });

// A member that accepts connections but never answers (SIGSTOP) while the two others keep a
// quorum. It is the first endpoint, where every new client starts: the client gives it a share
// of the bound and moves on, so the node stays a node and its calls land on the cluster.
TEST(HungMember, CallsGoOnToTheMembersThatAnswer) {
  EtcdCluster etcd(3);
  ASSERT_TRUE(etcd.ok()) << etcd.error();
  ScopedRoot root;
  Join(etcd, u"Hung");
  etcd.Pause(0);
  ClusterHandle c(OpenCluster(nullptr));
  ASSERT_NE(c.get(), nullptr) << "error " << GetLastError();
  Key clusterRoot(GetClusterKey(c.get(), KEY_ALL_ACCESS)), k;
  ASSERT_EQ(ClusterRegCreateKey(clusterRoot.get(), u"Hung\\Deep", 0, KEY_ALL_ACCESS, nullptr, k.put(), nullptr),
            ERROR_SUCCESS);
  const std::uint64_t before = cluster::EtcdClient::RequestsSent();
  EXPECT_EQ(SetString(k.get(), u"v", u"on the cluster"), ERROR_SUCCESS);
  EXPECT_EQ(GetString(k.get(), u"v"), u"on the cluster");
  EXPECT_EQ(cluster::EtcdClient::RequestsSent() - before, 2u) << "the silent member is not asked again";
  // What the other members hold, asked directly: the write went to the cluster.
  const std::string range = R"({"key":"L3BsYXQv","range_end":"L3BsYXQw","count_only":true})";  // "/plat/"
  EXPECT_NE(cluster::testing::HttpRequest(etcd.ClientUrl(2) + "/v3/kv/range", range, "", 5000).find("\"count\""),
            std::string::npos);
  testing::internal::CaptureStdout();
  const int status = Plat({"status"});
  const std::string said = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0) << said;
  EXPECT_NE(said.find("State:       online"), std::string::npos) << said;
  etcd.Resume(0);
}

// Without a quorum the one member left neither answers nor refuses until its own timeout, far
// beyond the bound: a caller waits for one bound, and the calls that follow within a moment
// fail at once without asking, whatever handle they use.
TEST(NoQuorum, AnUnansweredClusterIsNotAskedAgainForAMoment) {
  EtcdCluster etcd(3);
  ASSERT_TRUE(etcd.ok()) << etcd.error();
  ScopedRoot root;
  Join(etcd, u"Lost");
  ClusterHandle c(OpenCluster(nullptr));
  ASSERT_NE(c.get(), nullptr);
  Key held(GetClusterKey(c.get(), KEY_ALL_ACCESS));
  etcd.Kill(0);  // the member this client talks to: its connections close
  etcd.Kill(1);
  EXPECT_EQ(OpenCluster(nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));
  const std::uint64_t before = cluster::EtcdClient::RequestsSent();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(OpenCluster(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));
  }
  Key child;
  EXPECT_EQ(ClusterRegOpenKey(held.get(), u"SOFTWARE", KEY_READ, child.put()), RPC_S_SERVER_UNAVAILABLE);
  EXPECT_EQ(cluster::EtcdClient::RequestsSent() - before, 0u);

#ifdef PLAT_TOOL
  // The cluster's view is missing meanwhile, and plat says why.
  int status = -1;
  const std::string out =
      RunProgram({PLAT_TOOL, "reg", "query", "HKLM\\Cluster\\SOFTWARE"}, &status, {"PLAT_ROOT=" + root.path()});
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("plat: the cluster could not be reached"), std::string::npos) << out;
#endif
}

// Members that all refuse at once are asked once each, not round after round to the bound; a
// member that is back is used at once.
TEST(NoMembers, EveryMemberRefusingEndsTheRequestAfterOneRound) {
  EtcdCluster etcd(3);
  ASSERT_TRUE(etcd.ok()) << etcd.error();
  ScopedRoot root;
  Join(etcd, u"Gone");
  etcd.StopAll();
  const std::uint64_t before = cluster::EtcdClient::RequestsSent();
  EXPECT_EQ(OpenCluster(nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));
  EXPECT_EQ(cluster::EtcdClient::RequestsSent() - before, 3u);
}

// How the alert server's settings code writes one setting: the cluster database when a
// cluster can be opened, else the local registry.
LONG WriteSetting(const char16_t* path, const char16_t* name, const std::u16string& text) {
  const std::u16string stored = text + u'\0';
  const auto* data = reinterpret_cast<const BYTE*>(stored.data());
  const auto size = static_cast<DWORD>(stored.size() * 2);
  if (HCLUSTER c = OpenCluster(nullptr)) {
    Key root(GetClusterKey(c, KEY_ALL_ACCESS)), key;
    CloseCluster(c);
    LONG r = ClusterRegCreateKey(root.get(), path, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr);
    return r == ERROR_SUCCESS ? static_cast<LONG>(ClusterRegSetValue(key.get(), name, REG_SZ, data, size)) : r;
  }
  UniqueKey key;
  LONG r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.out(), nullptr);
  return r == ERROR_SUCCESS ? RegSetValueExW(key.get(), name, 0, REG_SZ, data, size) : r;
}

TEST(Stopped, CallersFallBackToTheLocalRegistryWhenEtcdIsDown) {
  EtcdCluster etcd(1);
  ASSERT_TRUE(etcd.ok()) << etcd.error();
  ScopedRoot root;
  Join(etcd, u"Down");
  ASSERT_EQ(WriteSetting(u"SOFTWARE\\Zel\\Mail", u"Where", u"cluster"), ERROR_SUCCESS);
  ClusterHandle c(OpenCluster(nullptr));
  ASSERT_NE(c.get(), nullptr);
  Key held(GetClusterKey(c.get(), KEY_ALL_ACCESS));

  etcd.StopAll();
  EXPECT_EQ(OpenCluster(nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));
  // A handle opened before the loss reports it instead of hanging.
  Key child;
  EXPECT_EQ(ClusterRegOpenKey(held.get(), u"SOFTWARE", KEY_READ, child.put()), RPC_S_SERVER_UNAVAILABLE);

  ASSERT_EQ(WriteSetting(u"SOFTWARE\\Zel\\Mail", u"Where", u"local"), ERROR_SUCCESS);
  UniqueKey local;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Zel\\Mail", 0, KEY_READ, local.out()), ERROR_SUCCESS);
  WCHAR text[16];
  DWORD size = sizeof text;
  ASSERT_EQ(RegQueryValueExW(local.get(), u"Where", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size), 0);
  EXPECT_EQ(std::u16string(text), u"local");
  UniqueKey view;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Cluster", 0, KEY_READ, view.out()), ERROR_FILE_NOT_FOUND);
  cluster::NodeConfig config;
  EXPECT_EQ(cluster::ReadNodeConfig(&config), ERROR_SUCCESS) << "still a node: the cluster is only away";
}

// ---------------------------------------------------------------------------------------------
// https endpoints.

TEST(Tls, TheServersCertificateIsVerified) {
  EtcdCluster etcd(1, /*tls=*/true);
  ASSERT_TRUE(etcd.ok()) << etcd.error();
  ScopedRoot root;
  struct Case {
    const char* what;
    std::string caFile;
    bool opens;
  } cases[] = {
      {"the CA that signed the member", etcd.caFile(), true},
      {"another CA", etcd.otherCaFile(), false},
      {"the system store", "", false},
  };
  for (const auto& c : cases) {
    Join(etcd, u"Secure", c.caFile);
    ClusterHandle h(OpenCluster(nullptr));
    EXPECT_EQ(h.get() != nullptr, c.opens) << c.what;
    if (!h.get()) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE)) << c.what;
      continue;
    }
    Key r(GetClusterKey(h.get(), KEY_ALL_ACCESS)), k;
    ASSERT_EQ(ClusterRegCreateKey(r.get(), u"Tls", 0, KEY_ALL_ACCESS, nullptr, k.put(), nullptr), ERROR_SUCCESS);
    EXPECT_EQ(SetString(k.get(), u"v", u"over https"), ERROR_SUCCESS);
    EXPECT_EQ(GetString(k.get(), u"v"), u"over https");
  }
}

// Members that require client certificates (etcd's --client-cert-auth): a node without one,
// or with one another CA signed, is refused by etcd; a node joined with its certificate works,
// and join keeps the certificate and key below the root, mode 0600.
TEST(Tls, MembersThatRequireClientCertificatesServeOnlyNodesWithOne) {
  EtcdCluster etcd(3, /*tls=*/true, /*clientCerts=*/true);
  ASSERT_TRUE(etcd.ok()) << etcd.error();
  ScopedRoot root;
  std::string urls;
  for (const auto& url : etcd.ClientUrls()) urls += (urls.empty() ? "" : ",") + url;
  const std::vector<std::string> join = {"join",      "--endpoints", urls, "--key-file", root.path() + "/cluster.key",
                                         "--ca-file", etcd.caFile()};
  const struct Case {
    const char* what;
    std::vector<std::string> options;
    int exit;
  } cases[] = {
      {"no certificate", {}, 1},
      {"a certificate another CA signed",
       {"--client-cert", etcd.otherCertFile(), "--client-key", etcd.otherKeyFile()},
       1},
      {"a certificate without its key", {"--client-cert", etcd.clientCertFile()}, 1},
      {"the node's certificate", {"--client-cert", etcd.clientCertFile(), "--client-key", etcd.clientKeyFile()}, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = join;
    args.insert(args.end(), c.options.begin(), c.options.end());
    EXPECT_EQ(Plat(args), c.exit) << c.what;
    EXPECT_EQ(IsNode(), c.exit == 0) << c.what;
  }
  cluster::NodeConfig config;
  ASSERT_EQ(cluster::ReadNodeConfig(&config), ERROR_SUCCESS);
  for (const auto* file : {&config.clientCertFile, &config.clientKeyFile}) {
    const std::string path = ToUtf8(*file);
    EXPECT_EQ(path.rfind(root.path() + "/", 0), 0u) << path << " is not below the root";
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
  }
  {
    ClusterHandle c(OpenCluster(nullptr));
    ASSERT_NE(c.get(), nullptr);
    Key r(GetClusterKey(c.get(), KEY_ALL_ACCESS)), k;
    ASSERT_EQ(ClusterRegCreateKey(r.get(), u"Tls", 0, KEY_ALL_ACCESS, nullptr, k.put(), nullptr), ERROR_SUCCESS);
    EXPECT_EQ(SetString(k.get(), u"v", u"with a client certificate"), ERROR_SUCCESS);
    EXPECT_EQ(GetString(k.get(), u"v"), u"with a client certificate");
  }
  config.clientCertFile.clear();
  config.clientKeyFile.clear();
  ASSERT_EQ(cluster::WriteNodeConfig(config), ERROR_SUCCESS);
  EXPECT_FALSE(IsNode()) << "etcd served a node without a certificate";
}

// ---------------------------------------------------------------------------------------------
// plat cluster.

int Plat(std::vector<std::string> args) {
  args.insert(args.begin(), "cluster");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return PlatClusterMain(static_cast<int>(args.size()), argv.data());
}

bool IsNode() {
  ClusterHandle c(OpenCluster(nullptr));
  return c.get() != nullptr;
}

TEST(PlatCluster, JoinStatusLeave) {
  EtcdCluster etcd(1);
  ASSERT_TRUE(etcd.ok()) << etcd.error();
  ScopedRoot root;
  const std::string url = etcd.ClientUrl(0);
  const std::string dead = "http://127.0.0.1:1";
  struct Step {
    std::vector<std::string> args;
    int exit;
    DWORD openError;  // what OpenCluster(NULL) reports afterwards; 0 = it opens
  } steps[] = {
      {{"status"}, 1, ERROR_CLUSTER_NODE_NOT_FOUND},
      {{}, 1, ERROR_CLUSTER_NODE_NOT_FOUND},
      {{"frob"}, 1, ERROR_CLUSTER_NODE_NOT_FOUND},
      {{"join"}, 1, ERROR_CLUSTER_NODE_NOT_FOUND},
      {{"join", "--endpoints", "not-a-url"}, 1, ERROR_CLUSTER_NODE_NOT_FOUND},
      {{"join", "--endpoints", "http://me:secret@127.0.0.1:2379"}, 1, ERROR_CLUSTER_NODE_NOT_FOUND},
      {{"join", "--endpoints", dead}, 1, ERROR_CLUSTER_NODE_NOT_FOUND},
      {{"join", "--endpoints", url, "--ca-file", "/nonexistent/ca.crt"}, 1, ERROR_CLUSTER_NODE_NOT_FOUND},
      {{"join", "--endpoints", dead + "," + url + "/", "--name", "Tooling", "--key-file", "shared.key"}, 0, 0},
      {{"status"}, 0, 0},  // one member does not answer, the cluster does
      {{"join", "--endpoints", url, "--name", "Tooling", "--key-file", "shared.key"}, 0, 0},
      {{"status"}, 0, 0},
      {{"leave", "now"}, 1, 0},
      {{"leave"}, 0, ERROR_CLUSTER_NODE_NOT_FOUND},
      {{"leave"}, 1, ERROR_CLUSTER_NODE_NOT_FOUND},
      {{"join", "--endpoints", url}, 1, ERROR_CLUSTER_NODE_NOT_FOUND},  // no shared key file
      {{"join", "--no-check", "--endpoints", dead, "--key-file", "shared.key"}, 0, RPC_S_SERVER_UNAVAILABLE},
      {{"status"}, 1, RPC_S_SERVER_UNAVAILABLE},
  };
  for (const auto& s : steps) {
    std::string line;
    for (const auto& a : s.args) line += a + " ";
    EXPECT_EQ(Plat(s.args), s.exit) << line;
    ClusterHandle c(OpenCluster(nullptr));
    EXPECT_EQ(c.get() ? 0u : GetLastError(), s.openError) << line;
  }
  // join kept the key file's absolute path; leave removed it with the membership.
  ASSERT_EQ(Plat({"join", "--endpoints", url, "--key-file", "shared.key"}), 0);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(ClusterSharedKeyPath(), std::string(cwd) + "/shared.key");
  EXPECT_TRUE(IsNode());
  unlink("shared.key");  // made by the first join
}

// Every node needs the same shared key: join makes one where none is yet (and says to copy
// it), uses one that is there, refuses one that is no key; status warns a node without one.
TEST(PlatCluster, JoinNeedsTheSharedKeyAndStatusWarnsWithout) {
  EtcdCluster etcd(1);
  ASSERT_TRUE(etcd.ok()) << etcd.error();
  ScopedRoot root;
  const std::string url = etcd.ClientUrl(0);
  const std::string key = root.path() + "/cluster.key";
  testing::internal::CaptureStdout();
  ASSERT_EQ(Plat({"join", "--endpoints", url, "--key-file", key}), 0);
  const std::string said = testing::internal::GetCapturedStdout();
  EXPECT_NE(said.find("Copy it"), std::string::npos) << said;
  EXPECT_NE(said.find(key), std::string::npos) << said;
  struct stat st {};
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::vector<BYTE> blob, back;
  const BYTE secret[] = {'p', 'w'};
  ASSERT_EQ(ProtectData(secret, &blob, key), ERROR_SUCCESS);
  // A second join keeps the key that is there.
  ASSERT_EQ(Plat({"join", "--endpoints", url, "--key-file", key}), 0);
  EXPECT_EQ(UnprotectData(blob, &back, key), ERROR_SUCCESS);
  const std::string notAKey = root.path() + "/not-a.key";
  std::ofstream(notAKey) << "short";
  EXPECT_EQ(Plat({"join", "--endpoints", url, "--key-file", notAKey}), 1);
  EXPECT_EQ(ClusterSharedKeyPath(), key);

  // A node that joined before keys were needed.
  cluster::NodeConfig config;
  ASSERT_EQ(cluster::ReadNodeConfig(&config), ERROR_SUCCESS);
  config.sharedKeyFile.clear();
  ASSERT_EQ(cluster::WriteNodeConfig(config), ERROR_SUCCESS);
  testing::internal::CaptureStdout();
  Plat({"status"});
  const std::string status = testing::internal::GetCapturedStdout();
  EXPECT_NE(status.find("Warning:     no shared key"), std::string::npos) << status;
}

#ifdef PLAT_TOOL
// libplat loads libcurl on first use: a program starts and works without it, and what needs it
// fails with a reason that names it instead of crashing.
TEST(PlatCluster, WithoutLibcurlProgramsStartAndTheClusterSaysWhyItIsAway) {
  EtcdCluster etcd(1);
  ASSERT_TRUE(etcd.ok()) << etcd.error();
  ScopedRoot root;
  ASSERT_EQ(Plat({"join", "--endpoints", etcd.ClientUrl(0), "--key-file", root.path() + "/cluster.key"}), 0);
  int status = -1;
  std::string out = RunProgram({PLAT_TOOL, "cluster", "status"}, &status, {"PLAT_ROOT=" + root.path()});
  ASSERT_EQ(status, 0) << "the node answers with libcurl: " << out;

  // A file by libcurl's name that is no library, found first through LD_LIBRARY_PATH.
  const std::string fake = root.path() + "/lib";
  ASSERT_EQ(mkdir(fake.c_str(), 0700), 0);
  std::ofstream(fake + "/libcurl.so.4") << "not a library";
  const char* saved = std::getenv("LD_LIBRARY_PATH");
  const std::string savedValue = saved ? saved : "";
  setenv("LD_LIBRARY_PATH", fake.c_str(), 1);
  const std::string query =
      RunProgram({PLAT_TOOL, "reg", "query", "HKLM\\SOFTWARE"}, &status, {"PLAT_ROOT=" + root.path()});
  const int queryStatus = status;
  out = RunProgram({PLAT_TOOL, "cluster", "status"}, &status, {"PLAT_ROOT=" + root.path()});
  if (saved) setenv("LD_LIBRARY_PATH", savedValue.c_str(), 1);
  else unsetenv("LD_LIBRARY_PATH");

  EXPECT_EQ(queryStatus, 0) << query;
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("does not answer: libcurl.so.4 could not be loaded"), std::string::npos) << out;
  EXPECT_NE(out.find("State:       offline"), std::string::npos) << out;
}
#endif

}  // namespace
