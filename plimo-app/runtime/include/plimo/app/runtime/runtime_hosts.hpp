#pragma once
// Output host names for the engine, looked up off the runtime's lock. A push of the workspace
// asks for every name again and hands the engine what is known by then; the thread
// "plimo-resolve" does the lookups and gives the engine the whole table again whenever a result
// changed. So an operation that holds the runtime lock never waits for the system's resolver.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/app/runtime/runtime_links.hpp"
#include "plimo/base/result.hpp"
#include "plimo/base/thread.hpp"
#include "plimo/core/config/scene.hpp"
#include "plimo/core/config/settings.hpp"
#include "plimo/core/engine/engine.hpp"

namespace plimo::app {

inline constexpr std::string_view kResolveThreadName = "plimo-resolve";

// True when the trimmed host text needs the system's resolver: not empty, not "localhost" in
// any case and not an IP literal as the engine reads one.
bool host_needs_lookup(std::string_view trimmed);

// The distinct trimmed host texts of the configuration that need a lookup, in first-seen order:
// the output target host, the VRChat host, the props outputs' hosts and every actor output's.
std::vector<std::string> workspace_host_names(const core::Settings& settings, const core::Scene& scene);

class HostResolver {
 public:
  // Gets the whole table after a lookup changed it; called on the resolver thread under the
  // table's publishing lock.
  using Publish = std::function<void(const core::HostTable&)>;

  // Starts "plimo-resolve". Fails with the system's text.
  static base::Result<std::unique_ptr<HostResolver>, std::string> start(HostLookup lookup, Publish publish);
  // Stops and joins the thread; a lookup under way is waited for.
  ~HostResolver();
  HostResolver(const HostResolver&) = delete;
  HostResolver& operator=(const HostResolver&) = delete;

  // Queues the names for a fresh lookup (a name already queued is not queued twice).
  void refresh(const std::vector<std::string>& names);
  // Runs fn with the current table under the publishing lock, so what fn sends to the engine is
  // never overtaken by an older table.
  void with_table(const std::function<void(const core::HostTable&)>& fn);
  // The last result for a name: none when it was never looked up, else the address or none.
  std::optional<std::optional<platform::SocketAddr>> cached(std::string_view name) const;
  // True when no lookup is queued or under way (for tests).
  bool idle() const;

 private:
  HostResolver(HostLookup lookup, Publish publish);
  void run();

  HostLookup lookup_;
  Publish publish_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::set<std::string, std::less<>> queued_;
  bool busy_ = false;
  bool stop_ = false;
  core::HostTable table_;
  std::mutex publish_mu_;
  base::NamedThread thread_;
};

}  // namespace plimo::app
