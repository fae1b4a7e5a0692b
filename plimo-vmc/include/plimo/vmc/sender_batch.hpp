#pragma once
// Datagrams queued for one VMC sender and sent together: one system call for a whole frame
// instead of one per datagram and target.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "plimo/osc/osc.hpp"
#include "plimo/platform/udp.hpp"
#include "plimo/vmc/sender.hpp"

namespace plimo::vmc {

// The bytes of each added datagram are copied into an arena, because the bundle writer reuses
// its buffer for the next datagram. The arena and the lists keep their room from flush to
// flush, so once they have grown to a frame's size, queuing and sending allocate nothing.
class VmcSendBatch {
 public:
  explicit VmcSendBatch(std::size_t arena_bytes = 16 * 1024, std::size_t datagrams = 64);

  void add(osc::ByteView datagram, const platform::SocketAddr& target);
  // Sends everything queued, in the order added, through `sender`, and empties the batch. Every
  // datagram is counted as vmc_send_datagram counts it (packets, bytes, errors, last error, the
  // paced warning); a failing one does not stop those after it.
  void flush(VmcSender& sender);

  bool empty() const { return queued_.empty(); }
  std::size_t size() const { return queued_.size(); }

 private:
  struct Queued {
    std::size_t offset;
    std::size_t size;
    platform::SocketAddr target;
  };
  std::vector<std::uint8_t> arena_;
  std::vector<Queued> queued_;
  std::vector<platform::UdpSocket::Outgoing> items_;
  std::vector<platform::UdpSocket::SendOutcome> outcomes_;
};

}  // namespace plimo::vmc
