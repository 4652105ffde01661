/*
 * Link sends requests to one server over a small pool of connections. Transact borrows an idle
 * channel, or opens one that joins with the token, then sends one frame and reads one reply. It
 * hands the channel to the Exchange, whose destructor gives it back. Once broken_ is set, Transact
 * refuses and GiveBack drops channels.
 */
#include "platform/com/remote/link.h"

namespace com::remote {

struct Exchange::Channel {
  UniqueFd fd;
  FrameReader frames;
};

namespace {
// Idle connections a link keeps for later requests; beyond these, a connection that was only
// needed while many requests were in flight is closed.
constexpr std::size_t kMaxIdle = 8;
}  // namespace

Exchange::Exchange() = default;

Exchange::~Exchange() {
  // Only an exchange filled in by Transact has a link and channel to return.
  if (link_ != nullptr && channel_) link_->GiveBack(std::move(channel_));
}

Link::Link(UniqueFd first, std::uint64_t token, std::string joinPath) : token_(token), joinPath_(std::move(joinPath)) {
  auto channel = std::make_unique<Exchange::Channel>();
  channel->fd = std::move(first);
  idle_.push_back(std::move(channel));
}

Link::~Link() = default;

std::unique_ptr<Exchange::Channel> Link::Borrow() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto channel = std::move(idle_.back());
      idle_.pop_back();
      return channel;
    }
  }
  // No idle channel: a new one is connected to the join path outside the lock, so a slow connect
  // does not block other borrowers.
  auto channel = std::make_unique<Exchange::Channel>();
  channel->fd = ConnectSocket(joinPath_);
  if (!channel->fd) return nullptr;
  Writer join;
  join.U32(static_cast<std::uint32_t>(Request::kJoin));
  join.U64(token_);
  Reader reply;
  // The join counts only when the reply is exactly one S_OK. Any other answer, or a failed
  // connect, yields nullptr, and Transact then breaks the link.
  if (!SendFrame(channel->fd.get(), join) || channel->frames.Next(channel->fd.get(), &reply) != FrameReader::kOk ||
      reply.Take<std::int32_t>() != S_OK || !reply.AtEnd())
    return nullptr;
  return channel;
}

void Link::GiveBack(std::unique_ptr<Exchange::Channel> channel) {
  if (broken_) return;
  std::lock_guard lock(mutex_);
  // With kMaxIdle channels already idle, this one is destroyed here.
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(channel));
}

HRESULT Link::Transact(Writer& request, Exchange* exchange) {
  if (broken_) return RPC_E_DISCONNECTED;
  std::unique_ptr<Exchange::Channel> channel = Borrow();
  Reader reply;
  if (channel == nullptr || !SendFrame(channel->fd.get(), request) ||
      channel->frames.Next(channel->fd.get(), &reply) != FrameReader::kOk) {
    Break();
    return RPC_E_DISCONNECTED;
  }
  exchange->link_ = this;
  exchange->channel_ = std::move(channel);
  exchange->reply_ = reply;
  return S_OK;
}

}  // namespace com::remote
