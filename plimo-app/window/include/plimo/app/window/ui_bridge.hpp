#pragma once
// The window face without the toolkit: the same state, commands and events, served to a browser
// on this machine. The page and its assets come from the embedded table; commands are POSTs to
// "/invoke" and events one server-sent event stream ("/events"). Every command and the event
// stream need the run's token; every request must name our own address as its Host, and a
// request from a page of another origin is refused. Only a loopback address is bound.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/app/cli/cli.hpp"
#include "plimo/app/commands/gui_host.hpp"
#include "plimo/app/tasks/task.hpp"
#include "plimo/app/window/assets.hpp"
#include "plimo/app/window/window.hpp"
#include "plimo/base/result.hpp"
#include "plimo/base/thread.hpp"
#include "plimo/platform/tcp.hpp"

namespace plimo::app::window {

inline constexpr std::string_view kBridgeTokenHeader = "x-plimo-token";
inline constexpr std::size_t kBridgeMaxConnections = 32;
inline constexpr std::size_t kBridgeBodyLimit = 1048576;

// "127.0.0.1:PORT" (any 127.0.0.0/8 address, port 0 for any free one); anything else is
// refused with a text naming it.
base::Result<platform::SocketAddr, std::string> ui_bridge_address(std::string_view text);

// The page's events for the browsers connected to "/events": of the events of one name still
// waiting for a stream, only the newest is sent.
class BridgeEvents final : public commands::EventSink {
 public:
  struct Stream {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::string, std::string>> pending;  // in order; one per name
    bool closed = false;
  };
  void emit(std::string_view name, const std::string& payload_json) override;
  std::shared_ptr<Stream> subscribe();
  void unsubscribe(const std::shared_ptr<Stream>& s);
  // Ends every stream.
  void close_all();

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Stream>> streams_;
  bool closed_ = false;
};

class UiBridge {
 public:
  // Binds `addr` and serves on the thread "plimo-ui-bridge"; commands go to `dispatcher`.
  // `page_loaded` runs each time the page itself (not an asset) is served: a load or reload.
  static base::Result<std::unique_ptr<UiBridge>, std::string> start(const platform::SocketAddr& addr, std::string token,
                                                                    const Dispatcher& dispatcher,
                                                                    const EmbeddedAssets& assets,
                                                                    std::shared_ptr<BridgeEvents> events,
                                                                    std::function<void()> page_loaded = {});
  ~UiBridge();
  UiBridge(const UiBridge&) = delete;
  UiBridge& operator=(const UiBridge&) = delete;
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  // Closes the listener and every stream and waits for the connections to end.
  void stop();

 private:
  UiBridge(std::string token, const Dispatcher& dispatcher, const EmbeddedAssets& assets,
           std::shared_ptr<BridgeEvents> events)
      : token_(std::move(token)), dispatcher_(dispatcher), assets_(assets), events_(std::move(events)) {}
  void accept_loop(platform::TcpListener listener);
  void serve(platform::TcpStream stream);
  void reap(bool all);

  const std::string token_;
  const Dispatcher& dispatcher_;
  const EmbeddedAssets& assets_;
  std::shared_ptr<BridgeEvents> events_;
  std::function<void()> page_loaded_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  platform::TcpListener::Waker waker_;
  std::optional<base::NamedThread> accept_;
  std::mutex conn_mu_;
  std::vector<base::NamedThread> conns_;
  bool stopped_ = false;
};

// `plimo --ui-bridge 127.0.0.1:PORT`: prints the page's address (with the token) on standard
// output and serves until Ctrl+C or SIGTERM; the end is the window's (runtime shut down, a
// recording saved).
TaskResult ui_bridge_main(const Cli& cli);

}  // namespace plimo::app::window
