// A client of etcd's v3 JSON gateway (POST /v3/kv/...), over libcurl.
//
// Requests go to one endpoint at a time. When an endpoint cannot be reached or answers that it
// cannot serve now (no leader, request timed out), the request moves on to the next endpoint,
// round after round, until it succeeds or its time bound runs out. Each attempt gets a share of
// the bound (the bound over the number of endpoints), so a member that accepts connections but
// never answers (stopped, hung) costs one share, and the others are still tried within the
// bound. The endpoint that last answered is tried first next time; one that let an attempt run
// out is tried last for kSilentMemoryMs. A round in which every endpoint refused at once ends
// the request there: waiting out the bound would not change the answer. A request that timed
// out may still have been applied: callers make their writes conditional (transactions) or
// idempotent.
//
// A request that found no member answering within its bound is remembered for
// kUnansweredMemoryMs: requests of that client in that time fail at once, without being sent,
// so a call that makes many requests waits for one bound, not one per request. Refusals are
// not remembered: they cost nothing to ask again, so a member that restarts is used at once.
//
// Results are platform error numbers: RPC_S_SERVER_UNAVAILABLE when no endpoint answered
// within the bound, ERROR_INVALID_PARAMETER when etcd refused the request itself (too large,
// too many operations), ERROR_INVALID_DATA for a reply that cannot be read.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/errors.h"

namespace cluster {

struct EtcdConfig {
  std::vector<std::string> endpoints;  // "http://host:port" or "https://host:port"
  std::string caFile;                  // CA bundle that signs the members' certificates; "" = system store
  std::string certFile, keyFile;       // this client's certificate and key (PEM) for members that ask
                                       // for one; "" = none
};

struct KeyValue {
  std::string key, value;
  std::int64_t createRevision = 0, modRevision = 0, version = 0;
};

struct RangeReply {
  std::vector<KeyValue> kvs;
  std::int64_t count = 0;  // keys in the range, also beyond a limit
};

// One condition of a transaction. With rangeEnd, every key in [key, rangeEnd) must satisfy it,
// and an empty range compares as a key whose numbers are all 0.
struct Compare {
  enum class Target { kCreate, kMod, kVersion };
  enum class Result { kEqual, kGreater, kLess, kNotEqual };
  std::string key, rangeEnd;
  Target target = Target::kCreate;
  Result result = Result::kEqual;
  std::int64_t number = 0;
};

struct Op {
  enum class Kind { kRange, kPut, kDelete, kTxn };
  Kind kind = Kind::kRange;
  std::string key, rangeEnd, value;  // rangeEnd "" = the single key
  std::int64_t limit = 0;            // ranges: 0 = no limit
  bool countOnly = false;
  std::vector<Compare> compare;  // kTxn: a nested transaction that runs `then` when
  std::vector<Op> then;          // every compare holds, and nothing otherwise

  static Op Range(std::string key, std::string rangeEnd = {}, std::int64_t limit = 0);
  static Op Count(std::string key, std::string rangeEnd);
  static Op Put(std::string key, std::string value);
  static Op Delete(std::string key, std::string rangeEnd = {});
  static Op If(std::vector<Compare> compare, std::vector<Op> then);
};

struct OpReply {
  RangeReply range;          // for a range
  std::int64_t deleted = 0;  // for a delete
};

struct Txn {
  std::vector<Compare> compare;
  std::vector<Op> success, failure;
};

struct TxnReply {
  bool succeeded = false;
  std::int64_t revision = 0;       // the store's revision after the transaction
  std::vector<OpReply> responses;  // one per operation of the branch that ran
};

// The end of the range of every key that starts with `prefix`: the prefix with its last byte
// raised by one (bytes 0xFF dropped first). "" for an empty or all-0xFF prefix.
std::string PrefixEnd(std::string prefix);

class EtcdClient {
 public:
  // Time bound of one request, across all the endpoints it tries.
  static constexpr unsigned kDefaultBoundMs = 5000;

  // The process's client for `config`: clients with equal configurations share connections.
  // Never nullptr. Safe from any thread.
  static std::shared_ptr<EtcdClient> Get(const EtcdConfig& config);

  explicit EtcdClient(EtcdConfig config);
  ~EtcdClient();
  EtcdClient(const EtcdClient&) = delete;
  EtcdClient& operator=(const EtcdClient&) = delete;

  // Runs a transaction: the compares, then the success or the failure operations, atomically.
  // On success fills *reply. Safe for concurrent use by multiple threads.
  LSTATUS RunTxn(const Txn& txn, TxnReply* reply, unsigned boundMs = kDefaultBoundMs);
  LSTATUS Range(const std::string& key, const std::string& rangeEnd, RangeReply* reply,
                unsigned boundMs = kDefaultBoundMs);
  LSTATUS Put(const std::string& key, const std::string& value, unsigned boundMs = kDefaultBoundMs);

  // ERROR_SUCCESS when a quorum of the cluster answers a linearizable read of `key` within
  // `boundMs`. On failure, *detail (optional) receives the last transport error, which names
  // endpoints but holds nothing secret. Nothing is sent when a request of this client was
  // answered less than kFreshAnswerMs ago and every connection it keeps is still open (a
  // member that stops closes its side): callers that open the cluster for each short piece of
  // work then pay one round trip per piece, not two. A quorum lost within that time shows at
  // the next request instead.
  LSTATUS Probe(const std::string& key, unsigned boundMs, std::string* detail = nullptr);
  static constexpr unsigned kFreshAnswerMs = 1000;
  static constexpr unsigned kUnansweredMemoryMs = 2000;
  static constexpr unsigned kSilentMemoryMs = 10000;

  const EtcdConfig& config() const { return config_; }

  // HTTP requests sent by every client of this process so far, each attempt at an endpoint
  // counted (for benchmarks that count round trips). Safe from any thread.
  static std::uint64_t RequestsSent();

 private:
  class Pool;
  LSTATUS Post(const char* path, const std::string& body, std::string* replyBody, unsigned boundMs,
               std::string* detail);

  bool AnsweredJustNow();
  bool UnansweredJustNow(std::string* detail);
  std::vector<std::size_t> AttemptOrder();

  EtcdConfig config_;
  std::unique_ptr<Pool> pool_;
  std::atomic<std::size_t> preferred_{0};
  std::atomic<std::int64_t> lastAnswer_{0};  // steady clock ticks of the last answered request
  // Steady clock ticks until which each endpoint counts as silent (0: it is not).
  std::unique_ptr<std::atomic<std::int64_t>[]> silentUntil_;
  std::mutex unansweredMutex_;
  std::int64_t unansweredUntil_ = 0;  // guarded by unansweredMutex_, as is the next
  std::string unansweredDetail_;
};

}  // namespace cluster
