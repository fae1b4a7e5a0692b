// The NatNet client: command socket, data socket and thread, requests, connection state and
// the discovered lists.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "natnet_log.hpp"
#include "plimo/base/log.hpp"
#include "plimo/base/thread.hpp"
#include "plimo/base/unicode.hpp"
#include "plimo/platform/udp_receiver.hpp"
#include "plimo/sources/natnet.hpp"
#include "plimo/sources/udp_errors.hpp"

namespace plimo::sources {

namespace {

using base::MonoTime;
using platform::SocketAddr;
using platform::UdpSocket;

// Same family and address; the port does not count. Compares the raw addresses, so the
// receive loop allocates nothing.
bool same_ip(const SocketAddr& a, const SocketAddr& b) {
  // The family has to match first, because the casts below read the raw address as the struct of
  // that family.
  if (a.is_v6() != b.is_v6()) return false;
  if (a.is_v6()) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(a.raw());
    const auto* y = reinterpret_cast<const sockaddr_in6*>(b.raw());
    return std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
  }
  // Both values are in network byte order, so they can be compared without conversion.
  return reinterpret_cast<const sockaddr_in*>(a.raw())->sin_addr.s_addr ==
         reinterpret_cast<const sockaddr_in*>(b.raw())->sin_addr.s_addr;
}

// Accepts IPv4 only. The longest dotted form has 15 characters, so longer text is turned away
// without parsing.
std::optional<SocketAddr> ipv4_literal(std::string_view text) {
  if (text.size() >= 16) return std::nullopt;
  auto a = SocketAddr::parse_ip(text, 0);
  if (!a || a->is_v6()) return std::nullopt;
  return a;
}

// The data socket as the mode wants it; the error of the step that failed.
base::Result<UdpSocket, base::SysError> open_data_socket(const core::OptiTrackSettings& s,
                                                         const std::optional<SocketAddr>& local) {
  // Loopback-only mode narrows a unicast socket to this machine; a multicast socket is bound to
  // any address in either case.
  const SocketAddr at = !s.multicast && platform::loopback_only() ? SocketAddr::v4_loopback(s.data_port)
                                                                  : SocketAddr::v4_any(s.data_port);
  auto sock = UdpSocket::bind(at, UdpSocket::BindOptions{true, kNatNetDataBufferBytes});
  if (!sock) return sock;
  if (s.multicast) {
    const auto group = natnet_multicast_group(s.multicast_group);
    // No system call has failed here, so the error is built by hand to give callers the same error
    // type as the other steps.
    if (!group) return base::unexpected(base::SysError{EINVAL, "멀티캐스트 그룹 주소가 잘못됐어요"});
    if (auto st = sock->join_multicast_v4(*group, local); !st) return base::unexpected(std::move(st).error());
  }
  // Without a timeout the data thread would sit in recv_from on a silent network and not see that
  // it has to end, and joining it would hang.
  if (auto st = sock->set_recv_timeout(platform::kReceivePollTimeout); !st) {
    return base::unexpected(std::move(st).error());
  }
  return sock;
}

// Receive errors: a harmless one goes on at once, any other after a short pause.
void after_receive_error(const base::SysError& e, base::Clock& clock) {
  if (receive_error_is_harmless(e)) return;
  // Keeps an error that returns at once on each call from turning the receive loop into a busy
  // loop.
  clock.sleep_until(clock.now() + kNatNetReceiveErrorPause);
}

// One run of the connection. The calling thread sends requests, reports status and reads the
// command socket, while a second thread reads the data socket; both pass packets to
// natnet_handle_packet with the same NatNetState. The context, settings and clock are held by
// reference and must outlive the object.
class Client {
 public:
  Client(SourceContext& ctx, const core::OptiTrackSettings& s, base::Clock& clock)
      : ctx_(ctx), s_(s), clock_(clock), sink_(ctx) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Also when a failure escapes the loop: the data thread is told to end and joined.
  ~Client() { finish(); }

  // Sets up the addresses, sockets, shared state and data thread in that order, then enters loop,
  // which relies on them. A bad server address, a failed command socket or a failed multicast data
  // socket ends the run as Finished.
  RunOutcome run() {
    start_ = clock_.now();
    const std::string_view server_text = base::unicode::trim(s_.server_ip);
    auto server = SocketAddr::parse_ip(server_text, s_.command_port);
    if (!server) {
      source_report_status(ctx_, SourceState::failed("Motive IP '" + s_.server_ip + "'가 올바르지 않아요"), {});
      return RunOutcome::Finished;
    }
    server_ = *server;
    server_ip_ = server_.ip_string();
    // Blank or unusable text leaves this empty, and the sockets are then opened without a chosen
    // local address.
    local_ = ipv4_literal(base::unicode::trim(s_.local_ip));

    source_report_status(ctx_, SourceState::connecting(), server_.to_string());

    auto command = platform::udp_bind_receiver(local_, 0);
    if (!command) {
      source_report_status(ctx_, SourceState::failed("명령 소켓을 열지 못했어요: " + command.error().message), {});
      return RunOutcome::Finished;
    }
    command_ = std::move(*command);

    std::shared_ptr<UdpSocket> data;
    if (auto sock = open_data_socket(s_, local_)) {
      data = std::make_shared<UdpSocket>(std::move(*sock));
    } else if (s_.multicast) {
      // Multicast cannot go on without this socket, because only it joins the group. In unicast
      // mode the run continues, as the command socket can take the frames too.
      source_report_status(ctx_, SourceState::failed(platform::udp_bind_error_text(sock.error(), s_.data_port)),
                           "multicast");
      return RunOutcome::Finished;
    } else {
      base::log_warn(kNatNetLogTarget, "optitrack: 데이터 포트 " + std::to_string(s_.data_port) +
                                           "을(를) 쓸 수 없어서 명령 소켓으로 받아요 (" + sock.error().message + ")");
    }

    state_ = std::make_shared<NatNetState>();
    // Separate from the context's stop flag, so finish can end the data thread while the source
    // itself has not been stopped.
    running_ = std::make_shared<std::atomic<bool>>(true);
    if (data) {
      // The closure shares ownership of the socket, flag and state, and has its own context. The
      // clock is only referenced, which holds because finish joins the thread before the client is
      // gone. In unicast mode packets are taken from the server's address only; in multicast mode
      // the sender is not filtered.
      auto thread = base::NamedThread::spawn(
          std::string(kNatNetDataThread),
          [ctx = ctx_.duplicate(), data, running = running_, state = state_, fingers = s_.fingers,
           only_from = s_.multicast ? std::nullopt : std::optional<SocketAddr>(server_),
           &clock = clock_]() { natnet_data_thread(ctx, *data, *running, *state, fingers, only_from, clock); },
          kSourceThreadStack);
      if (thread) data_thread_ = std::move(*thread);
    }
    return loop();
  }

 private:
  // Each pass copies the shared state, sends the requests that are due, updates the status,
  // publishes the lists and then receives at most one packet. The timed steps run only between
  // receives, so the command socket must not block for long.
  RunOutcome loop() {
    const auto connect = natnet_connect_request();
    const auto defs_request = natnet_model_defs_request();
    const auto keep_alive = natnet_keep_alive_request();
    std::vector<std::uint8_t> buffer(kNatNetBufferBytes);
    const MonoTime now0 = clock_.now();
    // Dated back so that the first connect request, and the first definitions request once the
    // version is known, need not wait for an interval of up to ten seconds to pass.
    MonoTime last_connect = now0 - std::chrono::seconds(10);
    MonoTime last_defs = now0 - std::chrono::seconds(10);
    // These start at the current time instead, so the first keep-alive and the first lists come
    // one interval later.
    MonoTime last_keep_alive = now0, last_publish = now0;
    bool streaming = false;
    // The refused values last shown in the status, and when.
    std::uint64_t bones_shown = 0, bodies_shown = 0;
    std::optional<MonoTime> counts_shown_at;

    while (!ctx_.stopped()) {
      const MonoTime now = clock_.now();
      bool version_known, missing;
      std::optional<MonoTime> defs_at, frame_at;
      std::uint64_t dropped_bones, dropped_bodies;
      {
        // The lock covers only the copies, so sending and reporting below do not hold up the data
        // thread. The rest of the pass works from this one snapshot.
        std::lock_guard lock(state_->mu);
        version_known = state_->version_known;
        defs_at = state_->defs_at;
        missing = state_->definitions_missing;
        frame_at = state_->last_frame_at;
        dropped_bones = state_->dropped_bones;
        dropped_bodies = state_->dropped_bodies;
      }

      if (version_known) {
        // Definitions are asked for at the retry interval until they have arrived and none is
        // missing, then at the refresh interval to pick up changes.
        const auto wait =
            missing || !defs_at ? base::Nanos(kNatNetDefsRetryInterval) : base::Nanos(kNatNetDefsRefreshInterval);
        if (now - last_defs >= wait) {
          (void)command_.send_to(defs_request, server_);
          last_defs = now;
        }
      } else if (now - last_connect >= kNatNetConnectInterval) {
        (void)command_.send_to(connect, server_);
        last_connect = now;
      }
      // Only unicast needs these; in multicast mode no keep-alive is sent.
      if (!s_.multicast && now - last_keep_alive >= kNatNetKeepAliveInterval) {
        (void)command_.send_to(keep_alive, server_);
        last_keep_alive = now;
      }

      if (frame_at) {
        const bool recent = now - *frame_at < kNatNetFrameRecent;
        const bool counts_changed = dropped_bones != bones_shown || dropped_bodies != bodies_shown;
        // The start of streaming is reported at once, changed counts only when the last report is
        // old enough. If the dropped bones go from 0 to 4 and then 9 within one period, the next
        // report comes after it and shows 9.
        if ((recent && !streaming) ||
            (recent && counts_changed && (!counts_shown_at || now - *counts_shown_at >= kNatNetDropReportPeriod))) {
          bones_shown = dropped_bones;
          bodies_shown = dropped_bodies;
          counts_shown_at = now;
          source_report_status(ctx_, SourceState::connected(),
                               natnet_streaming_detail(server_ip_, s_.multicast, bones_shown, bodies_shown));
          streaming = true;
        } else if (!recent && streaming) {
          source_report_status(ctx_, SourceState::retrying(), server_ip_ + ": 프레임 없음");
          {
            std::lock_guard lock(state_->mu);
            // Sends the loop back to connect requests, since definitions are asked for only while
            // the version is known. A server that was restarted is greeted afresh this way.
            state_->version_known = false;
          }
          streaming = false;
        }
      } else if (now - start_ > kNatNetSilentAfter) {
        // Reached only while no frame time is recorded; a stream that stops later is handled
        // above. The text tells a server that answered but sends no frames from one that has not
        // answered.
        source_report_status(ctx_, SourceState::retrying(),
                             version_known ? "연결됐지만 프레임이 없어요. Motive 스트리밍 설정을 확인해 주세요"
                                           : "Motive가 응답하지 않아요. IP와 방화벽을 확인해 주세요");
      }

      if (now - last_publish >= kNatNetPublishInterval) {
        // Both lists come from one call but go out as two events, because skeletons and rigid
        // bodies have different discovery kinds.
        auto [skeletons, bodies] = natnet_discovered(*state_);
        source_send(ctx_, ev::Discovered{std::move(skeletons), kSourceOptitrack,
                                         DiscoveryKind::subjects(SourceBackend::Optitrack)});
        source_send(
            ctx_, ev::Discovered{std::move(bodies), kSourceOptitrack, DiscoveryKind::props(SourceBackend::Optitrack)});
        last_publish = now;
      }

      if (auto got = command_.recv_from(buffer)) {
        // The server streams from any port of its IP, but answers from its command port only.
        if (same_ip(got->from, server_)) {
          // Packets from the server's other ports are handled too, but only one that also matches
          // the command port is marked as the server's own answer.
          const NatNetSender from = got->from == server_ ? NatNetSender::Server : NatNetSender::Other;
          natnet_handle_packet(sink_, NatNetBytes(buffer.data(), got->size), *state_, s_.fingers, clock_.now(), from);
        }
      } else {
        // A receive error on the command socket does not end the run; the loop goes on, after a
        // pause if the error is not a harmless one.
        after_receive_error(got.error(), clock_);
      }

      // The thread should end only after a stop, so a finished one here means that it broke off.
      // The joinable test skips this when no data thread was started.
      if (data_thread_.joinable() && data_thread_.finished() && !ctx_.stopped()) {
        base::log_error(kNatNetLogTarget, "optitrack: 데이터 수신 스레드가 비정상 종료했어요");
        source_report_status(ctx_, SourceState::failed("데이터 수신이 멈췄어요"), {});
        // Joins the old thread before the restart, so that it no longer uses the data socket when
        // a new run opens one.
        finish();
        return RunOutcome::Restart;
      }
    }
    finish();
    return RunOutcome::Finished;
  }

  // May be called more than once: after the join the thread is no longer joinable, and the
  // destructor's call then does nothing further. After an early return from run the flag is still
  // null, hence the check.
  void finish() {
    // Must come before the join, which would otherwise wait for a thread that has not been told to
    // end.
    if (running_) running_->store(false);
    if (data_thread_.joinable()) data_thread_.join();
  }

  SourceContext& ctx_;
  const core::OptiTrackSettings& s_;
  base::Clock& clock_;
  ContextSink sink_;
  MonoTime start_{};
  // Holds the command port as well, so it serves both as the target of requests and for the exact
  // match in loop.
  SocketAddr server_;
  std::string server_ip_;
  std::optional<SocketAddr> local_;
  UdpSocket command_;
  // Used by both threads; loop takes its mutex to read or change the fields.
  std::shared_ptr<NatNetState> state_;
  std::shared_ptr<std::atomic<bool>> running_;
  base::NamedThread data_thread_;
};

}  // namespace

// Counts of zero are left out: with 3 dropped bones and no dropped bodies in unicast mode, the
// address is followed by "(unicast, 버린 본 3개)".
std::string natnet_streaming_detail(std::string_view ip, bool multicast, std::uint64_t dropped_bones,
                                    std::uint64_t dropped_bodies) {
  std::string out(ip);
  out += multicast ? " (multicast" : " (unicast";
  if (dropped_bones > 0) out += ", 버린 본 " + std::to_string(dropped_bones) + "개";
  if (dropped_bodies > 0) out += ", 버린 리지드 바디 " + std::to_string(dropped_bodies) + "개";
  out += ")";
  return out;
}

// Gives none for IPv6 or unreadable text, which open_data_socket turns into an error.
std::optional<platform::SocketAddr> natnet_multicast_group(std::string_view text) {
  return ipv4_literal(base::unicode::trim(text));
}

// Takes the context by value so that the thread works on its own. Both stop conditions are checked
// between receives, so ending can take as long as one receive timeout.
void natnet_data_thread(SourceContext ctx, platform::UdpSocket& socket, const std::atomic<bool>& running,
                        NatNetState& state, bool fingers, const std::optional<platform::SocketAddr>& only_from,
                        base::Clock& clock) {
  ContextSink sink(ctx);
  // Allocated once and reused for each datagram, so it must not be read after the next receive.
  std::vector<std::uint8_t> buffer(kNatNetBufferBytes);
  while (!ctx.stopped() && running.load()) {
    auto got = socket.recv_from(buffer);
    if (!got) {
      after_receive_error(got.error(), clock);
      continue;
    }
    // Packets from other addresses are left out before any of their bytes are parsed. Only the
    // address counts, since the server may stream from any port.
    if (only_from && !same_ip(got->from, *only_from)) continue;
    // Marked as Other whatever the port, because answers to requests come in on the command
    // socket.
    natnet_handle_packet(sink, NatNetBytes(buffer.data(), got->size), state, fingers, clock.now(), NatNetSender::Other);
  }
}

// Each run builds a new Client, so a restart begins with fresh sockets and an empty state.
RunOutcome natnet_client_run(SourceContext& ctx, const core::OptiTrackSettings& settings, base::Clock& clock) {
  Client client(ctx, settings, clock);
  return client.run();
}

// Client keeps a reference to its settings; it refers to the copy inside this closure, so the
// caller's object may go away. The clock is not copied and must outlive the source.
SourceHandle spawn_optitrack_source(const core::OptiTrackSettings& settings, EventSender events, base::Clock& clock) {
  return spawn_supervised_source(
      kSourceOptitrack, std::move(events),
      [settings, &clock](SourceContext& ctx) { return natnet_client_run(ctx, settings, clock); }, clock);
}

}  // namespace plimo::sources
