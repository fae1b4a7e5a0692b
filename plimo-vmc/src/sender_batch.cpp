/*
 * Gathers datagrams in one byte arena and hands them to the socket in a single call, then counts
 * each outcome against its own target.
 */
#include "plimo/vmc/sender_batch.hpp"

namespace plimo::vmc {

VmcSendBatch::VmcSendBatch(std::size_t arena_bytes, std::size_t datagrams) {
  arena_.reserve(arena_bytes);
  queued_.reserve(datagrams);
  items_.reserve(datagrams);
  outcomes_.reserve(datagrams);
}

void VmcSendBatch::add(osc::ByteView datagram, const platform::SocketAddr& target) {
  // Offsets, not pointers: the arena may still move while it grows during a frame.
  queued_.push_back(Queued{arena_.size(), datagram.size(), target});
  arena_.insert(arena_.end(), datagram.begin(), datagram.end());
}

void VmcSendBatch::flush(VmcSender& sender) {
  if (queued_.empty()) return;
  // Pointers are taken only now that the arena has stopped growing. They reach into arena_ and
  // queued_, so both stay untouched until the sending and counting are done.
  items_.clear();
  for (const Queued& q : queued_) {
    items_.push_back({osc::ByteView(arena_.data() + q.offset, q.size), &q.target});
  }
  outcomes_.resize(items_.size());
  sender.socket.send_batch(items_, outcomes_);
  for (std::size_t i = 0; i < queued_.size(); ++i) vmc_count_send(sender, outcomes_[i], queued_[i].target);
  queued_.clear();
  arena_.clear();
}

}  // namespace plimo::vmc
