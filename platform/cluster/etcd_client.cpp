/*
 * Implements the etcd client: it builds etcd v3 JSON gateway bodies by hand, sends them through
 * pooled libcurl easy handles and reads the JSON replies back into the reply structs. In request
 * bodies, byte fields are base64 and 64-bit numbers are quoted strings. Every public call goes
 * through Post. Post leases a handle from the Pool, tries endpoints in the order AttemptOrder
 * gives, and updates the client's shared state: preferred_, silentUntil_, lastAnswer_ and the
 * unanswered window guarded by unansweredMutex_. Probe sends nothing when AnsweredJustNow sees
 * both a fresh 200 and idle connections that are all still open.
 */
#include "platform/cluster/etcd_client.h"

#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "platform/cluster/json.h"
#include "platform/core/base64.h"

namespace cluster {
namespace {

using Clock = std::chrono::steady_clock;

// A reply larger than this is not something this client asked for.
constexpr std::size_t kMaxReplyBytes = 256u << 20;
// Caps the connect phase of one attempt at one second, even when the attempt's share is longer, so
// most of a long share remains for the reply itself.
constexpr long kConnectBoundMs = 1000;
// No attempt gets less, however many endpoints share a short bound.
constexpr long kMinShareMs = 100;
// Post sleeps this long between rounds so that members answering "not now" are not asked again in
// a tight loop; the pause is shortened to what is left of the bound.
constexpr auto kRoundPause = std::chrono::milliseconds(50);

std::atomic<std::uint64_t> g_requestsSent{0};

const char* TargetName(Compare::Target t) {
  switch (t) {
    case Compare::Target::kCreate: return "CREATE";
    case Compare::Target::kMod: return "MOD";
    case Compare::Target::kVersion: return "VERSION";
  }
  return "CREATE";
}

const char* TargetField(Compare::Target t) {
  switch (t) {
    case Compare::Target::kCreate: return "create_revision";
    case Compare::Target::kMod: return "mod_revision";
    case Compare::Target::kVersion: return "version";
  }
  return "create_revision";
}

const char* ResultName(Compare::Result r) {
  switch (r) {
    case Compare::Result::kEqual: return "EQUAL";
    case Compare::Result::kGreater: return "GREATER";
    case Compare::Result::kLess: return "LESS";
    case Compare::Result::kNotEqual: return "NOT_EQUAL";
  }
  return "EQUAL";
}

// Appends "name":"<base64>" with no leading comma. Base64 lets keys and values of any bytes,
// including NUL, pass through the JSON gateway.
void AppendField(std::string* out, const char* name, std::string_view bytes) {
  *out += '"';
  *out += name;
  *out += "\":\"";
  *out += Base64Encode(bytes);
  *out += '"';
}

void AppendKeyRange(std::string* out, const std::string& key, const std::string& rangeEnd) {
  AppendField(out, "key", key);
  if (!rangeEnd.empty()) {
    *out += ',';
    AppendField(out, "range_end", rangeEnd);
  }
}

// The gateway writes int64 fields as quoted strings, so the limit goes out as "limit":"10". A
// limit of 0 is left out, which means no limit.
void AppendRangeBody(std::string* out, const Op& op) {
  *out += '{';
  AppendKeyRange(out, op.key, op.rangeEnd);
  if (op.limit > 0) *out += ",\"limit\":\"" + std::to_string(op.limit) + '"';
  if (op.countOnly) *out += ",\"count_only\":true";
  *out += '}';
}

// Declared ahead because AppendOp and AppendTxn call each other for nested transactions.
void AppendTxn(std::string* out, const std::vector<Compare>& compare, const std::vector<Op>& success,
               const std::vector<Op>& failure);

void AppendOp(std::string* out, const Op& op) {
  switch (op.kind) {
    case Op::Kind::kRange:
      *out += "{\"request_range\":";
      AppendRangeBody(out, op);
      break;
    case Op::Kind::kPut:
      *out += "{\"request_put\":{";
      AppendField(out, "key", op.key);
      *out += ',';
      AppendField(out, "value", op.value);
      *out += '}';
      break;
    case Op::Kind::kDelete:
      *out += "{\"request_delete_range\":{";
      AppendKeyRange(out, op.key, op.rangeEnd);
      *out += '}';
      break;
    case Op::Kind::kTxn:
      *out += "{\"request_txn\":";
      // A nested transaction has only a then branch, so its failure list is written as an empty
      // array.
      AppendTxn(out, op.compare, op.then, {});
      break;
  }
  *out += '}';
}

void AppendOps(std::string* out, const char* name, const std::vector<Op>& ops) {
  *out += '"';
  *out += name;
  *out += "\":[";
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (i) *out += ',';
    AppendOp(out, ops[i]);
  }
  *out += ']';
}

// For a compare {key "a", kMod, kLess, number 7} this writes
// {"key":"YQ==","target":"MOD","result":"LESS","mod_revision":"7"}, followed by the success and
// failure arrays.
void AppendTxn(std::string* out, const std::vector<Compare>& compare, const std::vector<Op>& success,
               const std::vector<Op>& failure) {
  std::string& body = *out;
  body += "{\"compare\":[";
  for (std::size_t i = 0; i < compare.size(); ++i) {
    const Compare& c = compare[i];
    if (i) body += ',';
    body += '{';
    AppendKeyRange(&body, c.key, c.rangeEnd);
    body += ",\"target\":\"";
    body += TargetName(c.target);
    body += "\",\"result\":\"";
    body += ResultName(c.result);
    body += "\",\"";
    body += TargetField(c.target);
    body += "\":\"" + std::to_string(c.number) + "\"}";
  }
  body += "],";
  AppendOps(&body, "success", success);
  body += ',';
  AppendOps(&body, "failure", failure);
  body += '}';
}

std::string TxnBody(const Txn& txn) {
  std::string body;
  AppendTxn(&body, txn.compare, txn.success, txn.failure);
  return body;
}

// The gateway omits default values, so an absent field reads as zero or empty: no count gives 0,
// no kvs gives no items, and no value gives an empty value. Returns false only when kvs is not an
// array, an item has no key, or base64 fails to decode. In that case *out may keep the items read
// so far.
bool ReadRange(const json::Value& v, RangeReply* out) {
  out->count = v.Find("count") ? v.Find("count")->AsInt() : 0;
  out->kvs.clear();
  const json::Value* kvs = v.Find("kvs");
  if (kvs == nullptr) return true;
  if (kvs->kind != json::Value::Kind::kArray) return false;
  for (const json::Value& item : kvs->items) {
    KeyValue kv;
    const json::Value* key = item.Find("key");
    const json::Value* value = item.Find("value");
    if (key == nullptr || !Base64Decode(key->text, &kv.key)) return false;
    if (value != nullptr && !Base64Decode(value->text, &kv.value)) return false;
    if (const auto* n = item.Find("create_revision")) kv.createRevision = n->AsInt();
    if (const auto* n = item.Find("mod_revision")) kv.modRevision = n->AsInt();
    if (const auto* n = item.Find("version")) kv.version = n->AsInt();
    out->kvs.push_back(std::move(kv));
  }
  return true;
}

// An absent succeeded reads as false. Every response item adds one OpReply, whatever its kind, so
// a put's empty reply keeps positions in step with the operations. Only range and delete replies
// carry data here.
bool ReadTxn(const json::Value& v, TxnReply* out) {
  out->succeeded = v.Find("succeeded") != nullptr && v.Find("succeeded")->AsBool();
  const json::Value* header = v.Find("header");
  out->revision = header && header->Find("revision") ? header->Find("revision")->AsInt() : 0;
  out->responses.clear();
  const json::Value* responses = v.Find("responses");
  if (responses == nullptr) return true;
  if (responses->kind != json::Value::Kind::kArray) return false;
  for (const json::Value& item : responses->items) {
    OpReply reply;
    if (const auto* range = item.Find("response_range")) {
      if (!ReadRange(*range, &reply.range)) return false;
    } else if (const auto* del = item.Find("response_delete_range")) {
      reply.deleted = del->Find("deleted") ? del->Find("deleted")->AsInt() : 0;
    }
    out->responses.push_back(std::move(reply));
  }
  return true;
}

// Write callback that appends each chunk to the std::string set as WRITEDATA. Returning 0, less
// than n, makes libcurl end the transfer with a write error, which Classify treats as kRetry.
size_t CollectReply(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t n = size * count;
  if (body->size() + n > kMaxReplyBytes) return 0;  // aborts the transfer
  body->append(data, n);
  return n;
}

// How one attempt at one endpoint ended.
enum class Attempt {
  kAnswered,  // the member answered (any HTTP status that is not "try elsewhere")
  kRetry,     // unreachable or not serving now: try another member, or this one later
  kUnusable,  // this endpoint cannot work for this client (bad URL, certificate refused)
};

// Unsupported scheme, malformed URL and TLS set-up or verification failures mark the endpoint
// unusable for the rest of this request. Every other code, such as refusal, failed resolution or
// timeout, is kRetry.
Attempt Classify(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_CONNECT_ERROR: return Attempt::kUnusable;
    default: return Attempt::kRetry;
  }
}

}  // namespace

Op Op::Range(std::string key, std::string rangeEnd, std::int64_t limit) {
  Op op;
  op.kind = Kind::kRange;
  op.key = std::move(key);
  op.rangeEnd = std::move(rangeEnd);
  op.limit = limit;
  return op;
}

Op Op::Count(std::string key, std::string rangeEnd) {
  Op op = Range(std::move(key), std::move(rangeEnd));
  op.countOnly = true;
  return op;
}

Op Op::Put(std::string key, std::string value) {
  Op op;
  op.kind = Kind::kPut;
  op.key = std::move(key);
  op.value = std::move(value);
  return op;
}

Op Op::If(std::vector<Compare> compare, std::vector<Op> then) {
  Op op;
  op.kind = Kind::kTxn;
  op.compare = std::move(compare);
  op.then = std::move(then);
  return op;
}

Op Op::Delete(std::string key, std::string rangeEnd) {
  Op op;
  op.kind = Kind::kDelete;
  op.key = std::move(key);
  op.rangeEnd = std::move(rangeEnd);
  return op;
}

// Drops trailing 0xFF bytes, then raises the last remaining byte: "ab" gives "ac" and "a\xFF"
// gives "b". The byte is changed through unsigned char, so the comparison and the increment do not
// depend on whether char is signed.
std::string PrefixEnd(std::string prefix) {
  while (!prefix.empty()) {
    auto& last = reinterpret_cast<unsigned char&>(prefix.back());
    if (last != 0xFF) {
      ++last;
      return prefix;
    }
    prefix.pop_back();
  }
  return prefix;
}

// Easy handles kept for reuse, so that a handle's open connections serve the next request.
// The pool also knows the sockets its handles hold, so it can tell whether the connections
// they keep are still open without sending anything.
class EtcdClient::Pool {
 public:
  // Handle owns curl and headers, which only Free releases. Its address is libcurl's data for the
  // socket callbacks; that address stays valid as the Handle passes between pool and lease,
  // because only the unique_ptr moves.
  struct Handle {
    CURL* curl = nullptr;
    curl_slist* headers = nullptr;
    std::vector<curl_socket_t> sockets;  // the connections libcurl holds for this handle
  };

  // A handle lent out for one request and given back when the lease ends.
  class Lease {
   public:
    Lease(Pool* pool, std::unique_ptr<Handle> handle) : pool_(pool), handle_(std::move(handle)) {
      error_[0] = '\0';
      curl_easy_setopt(handle_->curl, CURLOPT_ERRORBUFFER, error_);
    }
    ~Lease() {
      // Nothing of this request may be reachable from the handle once it is back in the pool.
      curl_easy_setopt(handle_->curl, CURLOPT_ERRORBUFFER, nullptr);
      curl_easy_setopt(handle_->curl, CURLOPT_WRITEDATA, nullptr);
      curl_easy_setopt(handle_->curl, CURLOPT_POSTFIELDS, nullptr);
      pool_->Give(std::move(handle_));
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    CURL* curl() const { return handle_->curl; }
    char* error() { return error_; }

   private:
    Pool* pool_;
    std::unique_ptr<Handle> handle_;
    char error_[CURL_ERROR_SIZE];
  };

  // Frees idle handles only. Every lease must end before the pool is destroyed, since a lease's
  // destructor gives its handle back to the pool.
  ~Pool() {
    for (auto& h : idle_) Free(*h);
  }

  // nullptr when libcurl cannot make a handle.
  std::unique_ptr<Lease> Take(const EtcdConfig& config) {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        std::unique_ptr<Handle> h = std::move(idle_.back());
        idle_.pop_back();
        return std::make_unique<Lease>(this, std::move(h));
      }
    }
    auto h = std::make_unique<Handle>();
    h->curl = curl_easy_init();
    if (h->curl == nullptr) return nullptr;
    h->headers = curl_slist_append(nullptr, "Content-Type: application/json");
    // An empty Expect header stops libcurl from adding Expect: 100-continue to larger POSTs, which
    // would cost a wait for an interim reply.
    h->headers = curl_slist_append(h->headers, "Expect:");
    curl_easy_setopt(h->curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h->curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h->curl, CURLOPT_PROXY, "");  // members are reached directly, whatever *_proxy says
    curl_easy_setopt(h->curl, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(h->curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h->curl, CURLOPT_HTTPHEADER, h->headers);
    curl_easy_setopt(h->curl, CURLOPT_WRITEFUNCTION, CollectReply);
    curl_easy_setopt(h->curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h->curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // The socket callbacks keep Handle::sockets equal to the descriptors libcurl holds open for
    // this handle, which is what ConnectionsOpen inspects.
    curl_easy_setopt(h->curl, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
    curl_easy_setopt(h->curl, CURLOPT_OPENSOCKETDATA, h.get());
    curl_easy_setopt(h->curl, CURLOPT_CLOSESOCKETFUNCTION, CloseSocket);
    curl_easy_setopt(h->curl, CURLOPT_CLOSESOCKETDATA, h.get());
    // TLS files are applied only when a handle is built. The pool belongs to one client and Take
    // is always given that client's config, so every handle gets the same files.
    if (!config.caFile.empty()) curl_easy_setopt(h->curl, CURLOPT_CAINFO, config.caFile.c_str());
    if (!config.certFile.empty()) {
      curl_easy_setopt(h->curl, CURLOPT_SSLCERT, config.certFile.c_str());
      curl_easy_setopt(h->curl, CURLOPT_SSLKEY, config.keyFile.c_str());
    }
    return std::make_unique<Lease>(this, std::move(h));
  }

  // True when the idle handles hold at least one connection and none of them has been closed
  // or broken by its peer since (a member that stopped or restarted closes its side). Nothing
  // is read from or sent on the connections.
  bool ConnectionsOpen() {
    // Holding the lock keeps Take and Give out, so only handles not in use are checked. Returns
    // false on the first closed socket, and also when no idle handle holds any socket.
    std::lock_guard lock(mutex_);
    bool any = false;
    for (const auto& h : idle_) {
      for (curl_socket_t fd : h->sockets) {
        if (!Open(fd)) return false;
        any = true;
      }
    }
    return any;
  }

 private:
  static constexpr std::size_t kMaxIdle = 8;

  // An idle HTTP connection has nothing to read: readable means closed, reset or unasked data.
  static bool Open(curl_socket_t fd) {
    // A zero timeout makes poll report only the current state. A result of 0 means no event; 1
    // (readable or hung up) and -1 (error) both count as not open.
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    return poll(&p, 1, 0) == 0;
  }

  static curl_socket_t OpenSocket(void* data, curlsocktype, curl_sockaddr* address) {
    const int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd >= 0) static_cast<Handle*>(data)->sockets.push_back(fd);
    return fd >= 0 ? fd : CURL_SOCKET_BAD;
  }

  static int CloseSocket(void* data, curl_socket_t fd) {
    auto& sockets = static_cast<Handle*>(data)->sockets;
    sockets.erase(std::remove(sockets.begin(), sockets.end(), fd), sockets.end());
    return close(fd);
  }

  // The handle is freed outside the lock once kMaxIdle (8) handles are already idle.
  void Give(std::unique_ptr<Handle> h) {
    {
      std::lock_guard lock(mutex_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(std::move(h));
        return;
      }
    }
    Free(*h);
  }

  static void Free(Handle& h) {
    curl_easy_cleanup(h.curl);
    curl_slist_free_all(h.headers);
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<Handle>> idle_;
};

// The id joins the endpoints in order, each followed by a newline, then the three file names
// separated by NUL bytes. The same endpoints listed in another order therefore get a separate
// client.
std::shared_ptr<EtcdClient> EtcdClient::Get(const EtcdConfig& config) {
  // Kept for the life of the process (never destroyed, so no static destructor races a
  // request): a node talks to one cluster, and tests to a handful.
  static auto* mutex = new std::mutex;
  static auto* clients = new std::map<std::string, std::shared_ptr<EtcdClient>>;
  std::string id;
  for (const auto& e : config.endpoints) id += e + '\n';
  id += '\0' + config.caFile + '\0' + config.certFile + '\0' + config.keyFile;
  std::lock_guard lock(*mutex);
  auto& client = (*clients)[id];
  if (!client) client = std::make_shared<EtcdClient>(config);
  return client;
}

// silentUntil_ holds one atomic per endpoint, each starting at zero (not silent). libcurl's global
// setup runs once per process, before this client can make its first handle.
EtcdClient::EtcdClient(EtcdConfig config)
    : config_(std::move(config)),
      pool_(std::make_unique<Pool>()),
      silentUntil_(std::make_unique<std::atomic<std::int64_t>[]>(config_.endpoints.size())) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

EtcdClient::~EtcdClient() = default;

std::uint64_t EtcdClient::RequestsSent() { return g_requestsSent.load(std::memory_order_relaxed); }

// Rotates the endpoint indices to start at the one that last answered, then moves silent ones to
// the back while keeping their order. With three endpoints, preferred 1 and endpoint 2 silent,
// rotation gives 1,2,0 and the partition gives 1,0,2.
std::vector<std::size_t> EtcdClient::AttemptOrder() {
  const std::size_t n = config_.endpoints.size();
  const std::size_t start = preferred_.load();
  const std::int64_t now = Clock::now().time_since_epoch().count();
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < n; ++i) order.push_back((start + i) % n);
  std::stable_partition(order.begin(), order.end(), [&](std::size_t i) { return silentUntil_[i].load() <= now; });
  return order;
}

// True while a recent request found no member answering; *detail then receives that request's
// reason. A 200 from any request sets unansweredUntil_ to 0 and so ends the window.
bool EtcdClient::UnansweredJustNow(std::string* detail) {
  std::lock_guard lock(unansweredMutex_);
  if (Clock::now().time_since_epoch().count() >= unansweredUntil_) return false;
  if (detail) *detail = unansweredDetail_ + " (moments ago; not asked again yet)";
  return true;
}

LSTATUS EtcdClient::Post(const char* path, const std::string& body, std::string* replyBody, unsigned boundMs,
                         std::string* detail) {
  const std::size_t n = config_.endpoints.size();
  if (n == 0) return RPC_S_SERVER_UNAVAILABLE;
  if (UnansweredJustNow(detail)) return RPC_S_SERVER_UNAVAILABLE;
  const auto deadline = Clock::now() + std::chrono::milliseconds(boundMs);
  // For example, a bound of 5000 over 3 endpoints gives 1666 ms per attempt, and a bound of 200
  // over 3 gives 66, raised to 100. No attempt gets more than what is left of the bound.
  const long share = std::max<long>(static_cast<long>(boundMs / n), kMinShareMs);
  std::vector<bool> unusable(n, false);
  const std::vector<std::size_t> order = AttemptOrder();
  auto lease = pool_->Take(config_);
  if (!lease) {
    // No handle: libcurl could not be loaded (its error text says so) or is out of memory.
    if (detail) *detail = curl_easy_strerror(CURLE_FAILED_INIT);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  CURL* curl = lease->curl();
  char* error = lease->error();
  // libcurl does not copy POSTFIELDS, so body must stay alive until the last attempt ends; the
  // caller's reference does that.
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, replyBody);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  std::string why;
  bool waited = false;  // some attempt took time: a member was silent or answered "not now"
  for (;;) {
    bool tried = false, roundWaited = false;
    for (const std::size_t index : order) {
      if (unusable[index]) continue;
      // Checked before each attempt. When the bound runs out mid-round, the round stops, and the
      // outer loop then ends because no time is left either.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      tried = true;
      const long attemptMs = std::min<long>(left, share);
      const std::string url = config_.endpoints[index] + path;
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, attemptMs);
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::min<long>(attemptMs, kConnectBoundMs));
      replyBody->clear();
      error[0] = '\0';
      g_requestsSent.fetch_add(1, std::memory_order_relaxed);
      const CURLcode code = curl_easy_perform(curl);
      long status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      // A 5xx status, such as no leader, or no status at all, is retried elsewhere. Any other
      // status means the member answered.
      Attempt outcome =
          code == CURLE_OK ? (status >= 500 || status == 0 ? Attempt::kRetry : Attempt::kAnswered) : Classify(code);
      if (outcome == Attempt::kAnswered) {
        preferred_.store(index);
        silentUntil_[index].store(0);
        // Only a 200 refreshes lastAnswer_ for AnsweredJustNow and clears the unanswered window.
        // Any other answered status, such as a 4xx for a request etcd refuses, returns at once
        // without trying other members.
        if (status == 200) {
          lastAnswer_.store(Clock::now().time_since_epoch().count());
          std::lock_guard lock(unansweredMutex_);
          unansweredUntil_ = 0;
          return ERROR_SUCCESS;
        }
        if (detail) *detail = config_.endpoints[index] + ": HTTP " + std::to_string(status);
        return ERROR_INVALID_PARAMETER;
      }
      if (outcome == Attempt::kUnusable) unusable[index] = true;
      // A timed-out attempt marks the endpoint silent for kSilentMemoryMs (10 s), which puts it
      // last in AttemptOrder for later requests. An unusable endpoint is only skipped within this
      // request.
      if (code == CURLE_OPERATION_TIMEDOUT) {
        const auto until = Clock::now() + std::chrono::milliseconds(kSilentMemoryMs);
        silentUntil_[index].store(until.time_since_epoch().count());
      }
      // A refused connection answers at once; anything else took time and may change.
      if (outcome == Attempt::kRetry && code != CURLE_COULDNT_CONNECT && code != CURLE_COULDNT_RESOLVE_HOST)
        roundWaited = true;
      why = config_.endpoints[index] + ": " +
            (code != CURLE_OK ? (error[0] ? std::string(error) : curl_easy_strerror(code))
                              : "HTTP " + std::to_string(status));
    }
    waited = waited || roundWaited;
    // The request ends when no attempt ran, because every endpoint was unusable or the bound was
    // spent. It also ends when every attempt in the round failed at once, by a refused connection,
    // a failed resolution or an unusable endpoint.
    if (!tried || !roundWaited) break;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    std::this_thread::sleep_for(std::min<Clock::duration>(kRoundPause, left));
  }
  if (detail) *detail = why;
  // Example: three members that all refuse connections end after one round with waited false, so
  // no unanswered window is opened.
  if (waited) {
    std::lock_guard lock(unansweredMutex_);
    unansweredUntil_ = (Clock::now() + std::chrono::milliseconds(kUnansweredMemoryMs)).time_since_epoch().count();
    unansweredDetail_ = why;
  }
  return RPC_S_SERVER_UNAVAILABLE;
}

// The reply must hold exactly one response per operation of the branch etcd reports as run. With
// succeeded set and two success operations, any count other than two gives ERROR_INVALID_DATA.
LSTATUS EtcdClient::RunTxn(const Txn& txn, TxnReply* reply, unsigned boundMs) {
  std::string body;
  if (LSTATUS s = Post("/v3/kv/txn", TxnBody(txn), &body, boundMs, nullptr); s != ERROR_SUCCESS) return s;
  json::Value v;
  if (!json::Parse(body, &v) || !ReadTxn(v, reply)) return ERROR_INVALID_DATA;
  // Callers index the replies by the position of their operations.
  const std::size_t expected = reply->succeeded ? txn.success.size() : txn.failure.size();
  return reply->responses.size() == expected ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

LSTATUS EtcdClient::Range(const std::string& key, const std::string& rangeEnd, RangeReply* reply, unsigned boundMs) {
  std::string request;
  AppendRangeBody(&request, Op::Range(key, rangeEnd));
  std::string body;
  if (LSTATUS s = Post("/v3/kv/range", request, &body, boundMs, nullptr); s != ERROR_SUCCESS) return s;
  json::Value v;
  return json::Parse(body, &v) && ReadRange(v, reply) ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

LSTATUS EtcdClient::Put(const std::string& key, const std::string& value, unsigned boundMs) {
  std::string request = "{";
  AppendField(&request, "key", key);
  request += ',';
  AppendField(&request, "value", value);
  request += '}';
  std::string body;
  return Post("/v3/kv/put", request, &body, boundMs, nullptr);
}

// Both conditions must hold: a 200 less than kFreshAnswerMs ago, and idle connections that exist
// and are all still open.
bool EtcdClient::AnsweredJustNow() {
  const auto answered = Clock::time_point(Clock::duration(lastAnswer_.load()));
  return Clock::now() - answered < std::chrono::milliseconds(kFreshAnswerMs) && pool_->ConnectionsOpen();
}

// A count-only range of the single key, so the reply carries no values. detail receives the last
// failure from Post.
LSTATUS EtcdClient::Probe(const std::string& key, unsigned boundMs, std::string* detail) {
  if (AnsweredJustNow()) return ERROR_SUCCESS;
  std::string request;
  AppendRangeBody(&request, Op::Count(key, {}));
  std::string body;
  return Post("/v3/kv/range", request, &body, boundMs, detail);
}

}  // namespace cluster
