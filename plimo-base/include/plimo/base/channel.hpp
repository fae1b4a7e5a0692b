#pragma once
// Channels between threads: bounded (senders wait while it is full) and unbounded queues with
// any number of senders and one receiver, timed and non-blocking sends and receives, a fair
// select over two receivers with a deadline, and a one-shot reply channel.
//
// Either side can go away. When every sender is gone the receiver still takes what is queued
// and then gets Disconnected; when the receiver is gone every send fails at once with
// Disconnected (a sender blocked on a full channel wakes up) and what was queued is dropped.
// A send that does not happen hands its value back in the SendFailure.
//
//   auto [tx, rx] = channel_bounded<int>(16);
//   tx.send(1);                                  // waits while 16 are queued
//   auto v = rx.recv_timeout(std::chrono::milliseconds(100));
//   if (v) use(*v); else if (v.error() == RecvError::Disconnected) stop();
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "plimo/base/clock.hpp"
#include "plimo/base/result.hpp"

namespace plimo::base {

enum class SendError : std::uint8_t {
  Full,          // try_send on a full channel
  Timeout,       // the deadline passed with the channel still full
  Disconnected,  // the receiver is gone
};

enum class RecvError : std::uint8_t {
  Empty,         // try_recv with nothing queued
  Timeout,       // the deadline passed with nothing queued
  Disconnected,  // nothing queued and every sender is gone
};

template <class T>
struct SendFailure {
  SendError error;
  T value;  // the value that was not sent
};

template <class T>
using SendResult = Status<SendFailure<T>>;
template <class T>
using RecvResult = Result<T, RecvError>;

// now + timeout, or none when that instant cannot be represented (the wait is then unbounded).
inline std::optional<MonoTime> deadline_after(Nanos timeout) {
  const MonoTime now = std::chrono::steady_clock::now();
  if (timeout <= Nanos::zero()) return now;
  if (timeout > MonoTime::max() - now) return std::nullopt;
  return now + timeout;
}

namespace detail {

// Lets one thread wait on several channels at once: each channel it watches sets the flag and
// wakes it when something arrives or a side goes away.
struct SelectSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;

  void notify() {
    {
      std::lock_guard lock(mu);
      ready = true;
    }
    cv.notify_one();
  }
};

bool fair_coin();

// A fixed ring of `capacity` slots, reserved once: a bounded channel queues and takes values
// without touching the heap. Slots hold a value only between push_back and pop_front.
template <class T>
class Ring {
 public:
  Ring() = default;
  explicit Ring(std::size_t capacity) : slots_(std::allocator<T>().allocate(capacity)), capacity_(capacity) {}
  Ring(Ring&& o) noexcept { swap(o); }
  Ring& operator=(Ring&& o) noexcept {
    Ring gone(std::move(o));
    swap(gone);
    return *this;
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring() {
    while (size_ != 0) pop_front();
    if (slots_ != nullptr) std::allocator<T>().deallocate(slots_, capacity_);
  }

  void swap(Ring& o) noexcept {
    std::swap(slots_, o.slots_);
    std::swap(capacity_, o.capacity_);
    std::swap(head_, o.head_);
    std::swap(size_, o.size_);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Only with size() < capacity.
  void push_back(T&& v) {
    std::size_t at = head_ + size_;
    if (at >= capacity_) at -= capacity_;
    std::construct_at(slots_ + at, std::move(v));
    ++size_;
  }
  // Only when not empty.
  T& front() { return slots_[head_]; }
  void pop_front() {
    std::destroy_at(slots_ + head_);
    if (++head_ == capacity_) head_ = 0;
    --size_;
  }

 private:
  T* slots_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

template <class T>
struct ChannelCore {
  explicit ChannelCore(std::size_t cap) : capacity(cap) {
    if (bounded()) ring = Ring<T>(cap);
  }

  std::mutex mu;
  std::condition_variable not_empty;  // the receiver waits here
  std::condition_variable not_full;   // senders wait here
  std::deque<T> queue;                // unbounded channels
  Ring<T> ring;                       // bounded channels
  const std::size_t capacity;         // max(): unbounded
  std::size_t senders = 1;
  bool receiver_alive = true;
  std::vector<SelectSignal*> watchers;

  bool bounded() const { return capacity != std::numeric_limits<std::size_t>::max(); }
  std::size_t size() const { return bounded() ? ring.size() : queue.size(); }
  void push(T&& v) {
    if (bounded()) {
      ring.push_back(std::move(v));
    } else {
      queue.push_back(std::move(v));
    }
  }
  // Only when size() > 0.
  T pop() {
    if (bounded()) {
      T v = std::move(ring.front());
      ring.pop_front();
      return v;
    }
    T v = std::move(queue.front());
    queue.pop_front();
    return v;
  }

  // Called with mu held whenever the receiver has something new to see.
  void wake_receiver() {
    not_empty.notify_one();
    for (SelectSignal* w : watchers) w->notify();
  }
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel_with_capacity(std::size_t capacity);

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : core_(o.core_) {
    if (core_) {
      std::lock_guard lock(core_->mu);
      ++core_->senders;
    }
  }
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      Sender copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      reset();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~Sender() { reset(); }

  // False for a default-made or moved-from sender, which fails every send with Disconnected.
  explicit operator bool() const { return core_ != nullptr; }

  // Waits while the channel is full, without a deadline.
  SendResult<T> send(T value) { return push(std::move(value), true, std::nullopt); }
  // Waits while the channel is full, at most `timeout` (unbounded when now + timeout overflows).
  SendResult<T> send_timeout(T value, Nanos timeout) { return push(std::move(value), true, deadline_after(timeout)); }
  SendResult<T> send_deadline(T value, MonoTime deadline) { return push(std::move(value), true, deadline); }
  // Never waits: Full when the channel is full.
  SendResult<T> try_send(T value) { return push(std::move(value), false, std::nullopt); }

  // True once the receiver is gone (or this sender holds no channel).
  bool is_disconnected() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mu);
    return !core_->receiver_alive;
  }

  // Drops this sender's hold on the channel; the last one disconnects the receiver.
  void reset() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mu);
      if (--core_->senders == 0) core_->wake_receiver();
    }
    core_.reset();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel_with_capacity<T>(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  SendResult<T> push(T&& value, bool wait, std::optional<MonoTime> deadline) {
    auto fail = [&](SendError e) { return SendResult<T>(unexpected(SendFailure<T>{e, std::move(value)})); };
    if (!core_) return fail(SendError::Disconnected);
    detail::ChannelCore<T>& c = *core_;
    std::unique_lock lock(c.mu);
    for (;;) {
      if (!c.receiver_alive) return fail(SendError::Disconnected);
      if (c.size() < c.capacity) break;
      if (!wait) return fail(SendError::Full);
      if (deadline) {
        if (std::chrono::steady_clock::now() >= *deadline) return fail(SendError::Timeout);
        c.not_full.wait_until(lock, *deadline);
      } else {
        c.not_full.wait(lock);
      }
    }
    c.push(std::move(value));
    c.wake_receiver();
    return Ok{};
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// What select_recv found.
enum class Selected : std::uint8_t {
  First,               // `first` holds a value of the first receiver
  Second,              // `second` holds a value of the second receiver
  FirstDisconnected,   // the first channel is empty and has no sender any more
  SecondDisconnected,  // the same for the second
  Timeout,             // the deadline passed with neither ready
};

template <class A, class B>
struct SelectResult {
  Selected which = Selected::Timeout;
  std::optional<A> first;
  std::optional<B> second;
};

namespace detail {
// select_recv's body; a null clock waits in real time.
template <class A, class B>
SelectResult<A, B> select_recv_on(Receiver<A>& a, Receiver<B>& b, std::optional<MonoTime> deadline, Clock* clock);
}  // namespace detail

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  explicit operator bool() const { return core_ != nullptr; }

  RecvResult<T> recv() { return pop(true, std::nullopt); }
  RecvResult<T> recv_timeout(Nanos timeout) { return pop(true, deadline_after(timeout)); }
  RecvResult<T> recv_deadline(MonoTime deadline) { return pop(true, deadline); }
  RecvResult<T> try_recv() { return pop(false, std::nullopt); }

  std::size_t len() const {
    if (!core_) return 0;
    std::lock_guard lock(core_->mu);
    return core_->size();
  }
  // none for an unbounded channel.
  std::optional<std::size_t> capacity() const {
    if (!core_ || !core_->bounded()) return std::nullopt;
    return core_->capacity;
  }

  // Disconnects the senders and drops what is queued.
  void close() {
    if (!core_) return;
    std::deque<T> dropped;
    detail::Ring<T> dropped_ring;
    {
      std::lock_guard lock(core_->mu);
      core_->receiver_alive = false;
      dropped.swap(core_->queue);
      dropped_ring.swap(core_->ring);
      core_->not_full.notify_all();
    }
    core_.reset();
    // The dropped values go here, outside the lock: they may own senders of this channel.
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel_with_capacity<T>(std::size_t);
  template <class A, class B>
  friend SelectResult<A, B> detail::select_recv_on(Receiver<A>&, Receiver<B>&, std::optional<MonoTime>, Clock*);
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  // One look without waiting: a value, Disconnected, or Empty.
  RecvResult<T> poll_locked(detail::ChannelCore<T>& c) {
    if (c.size() != 0) {
      RecvResult<T> v(c.pop());
      c.not_full.notify_one();
      return v;
    }
    if (c.senders == 0) return unexpected(RecvError::Disconnected);
    return unexpected(RecvError::Empty);
  }

  RecvResult<T> pop(bool wait, std::optional<MonoTime> deadline) {
    if (!core_) return unexpected(RecvError::Disconnected);
    detail::ChannelCore<T>& c = *core_;
    std::unique_lock lock(c.mu);
    for (;;) {
      RecvResult<T> r = poll_locked(c);
      if (r || r.error() != RecvError::Empty || !wait) return r;
      if (deadline) {
        if (std::chrono::steady_clock::now() >= *deadline) return unexpected(RecvError::Timeout);
        c.not_empty.wait_until(lock, *deadline);
      } else {
        c.not_empty.wait(lock);
      }
    }
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel_with_capacity(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

// A capacity of 0 is taken as 1. Room for `capacity` values is reserved here, once; sends and
// receives then never allocate for the channel itself.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel_bounded(std::size_t capacity) {
  return channel_with_capacity<T>(capacity == 0 ? 1 : capacity);
}

template <class T>
std::pair<Sender<T>, Receiver<T>> channel_unbounded() {
  return channel_with_capacity<T>(std::numeric_limits<std::size_t>::max());
}

// Waits on both receivers at once until one has a value or is disconnected, or the deadline
// passes (none: no deadline). Both are looked at once even when the deadline has already
// passed. When both are ready the one served is picked at random each time, so neither can
// starve the other.
template <class A, class B>
SelectResult<A, B> select_recv(Receiver<A>& a, Receiver<B>& b, std::optional<MonoTime> deadline) {
  return detail::select_recv_on(a, b, deadline, nullptr);
}

// The same with the deadline on `clock`: a manual clock ends the wait when it is moved to the
// deadline, whatever the real time.
template <class A, class B>
SelectResult<A, B> select_recv(Receiver<A>& a, Receiver<B>& b, Clock& clock, MonoTime deadline) {
  return detail::select_recv_on(a, b, deadline, &clock);
}

namespace detail {

template <class A, class B>
SelectResult<A, B> select_recv_on(Receiver<A>& a, Receiver<B>& b, std::optional<MonoTime> deadline, Clock* clock) {
  SelectResult<A, B> out;
  if (!a.core_) {
    out.which = Selected::FirstDisconnected;
    return out;
  }
  if (!b.core_) {
    out.which = Selected::SecondDisconnected;
    return out;
  }
  detail::SelectSignal signal;
  auto watch = [&signal](auto& core, bool on) {
    std::lock_guard lock(core.mu);
    if (on) {
      core.watchers.push_back(&signal);
    } else {
      std::erase(core.watchers, &signal);
    }
  };
  watch(*a.core_, true);
  watch(*b.core_, true);
  // Looks at one side; true when it decided the outcome.
  auto try_a = [&] {
    std::lock_guard lock(a.core_->mu);
    RecvResult<A> r = a.poll_locked(*a.core_);
    if (r) {
      out.which = Selected::First;
      out.first.emplace(std::move(*r));
      return true;
    }
    if (r.error() == RecvError::Disconnected) {
      out.which = Selected::FirstDisconnected;
      return true;
    }
    return false;
  };
  auto try_b = [&] {
    std::lock_guard lock(b.core_->mu);
    RecvResult<B> r = b.poll_locked(*b.core_);
    if (r) {
      out.which = Selected::Second;
      out.second.emplace(std::move(*r));
      return true;
    }
    if (r.error() == RecvError::Disconnected) {
      out.which = Selected::SecondDisconnected;
      return true;
    }
    return false;
  };
  for (;;) {
    const bool done = detail::fair_coin() ? (try_a() || try_b()) : (try_b() || try_a());
    if (done) break;
    std::unique_lock lock(signal.mu);
    if (!signal.ready) {
      if (deadline) {
        bool woken = false;
        if (clock != nullptr) {
          while (!signal.ready && clock->now() < *deadline) clock->wait_until(signal.cv, lock, *deadline);
          woken = signal.ready;
        } else {
          woken = signal.cv.wait_until(lock, *deadline, [&] { return signal.ready; });
        }
        if (!woken) {
          lock.unlock();
          // One last look: something may have come in right at the deadline.
          if (detail::fair_coin() ? (try_a() || try_b()) : (try_b() || try_a())) break;
          out.which = Selected::Timeout;
          break;
        }
      } else {
        signal.cv.wait(lock, [&] { return signal.ready; });
      }
    }
    signal.ready = false;
  }
  watch(*a.core_, false);
  watch(*b.core_, false);
  return out;
}

}  // namespace detail

// ---- One-shot reply ----------------------------------------------------------------------------

// The answering end: sends at most one value, which uses it up.
template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(Sender<T> tx) : tx_(std::move(tx)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) noexcept = default;
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;

  explicit operator bool() const { return static_cast<bool>(tx_); }
  // Never waits. Fails with Disconnected when the asker has stopped waiting (or it was sent before).
  SendResult<T> send(T value) {
    Sender<T> tx = std::move(tx_);
    return tx.try_send(std::move(value));
  }

 private:
  Sender<T> tx_;
};

// The asking end. Disconnected means the answering end was dropped without an answer.
template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(Receiver<T> rx) : rx_(std::move(rx)) {}

  RecvResult<T> recv() { return rx_.recv(); }
  RecvResult<T> recv_timeout(Nanos timeout) { return rx_.recv_timeout(timeout); }
  RecvResult<T> try_recv() { return rx_.try_recv(); }

 private:
  Receiver<T> rx_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto [tx, rx] = channel_bounded<T>(1);
  return {OneshotSender<T>(std::move(tx)), OneshotReceiver<T>(std::move(rx))};
}

}  // namespace plimo::base
