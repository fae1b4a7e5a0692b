/*
 * Collects the host names a workspace sends to and resolves them on one worker thread, so callers
 * never wait for a lookup. Names enter a queue through refresh; the worker takes them one at a
 * time, stores each outcome in a table and passes a copy to the publish callback when an entry
 * changes. mu_ guards the queue, table and flags, while publish_mu_ keeps deliveries in order.
 * Where both are held, publish_mu_ is taken first.
 */
#include "plimo/app/runtime/runtime_hosts.hpp"

#include <exception>
#include <utility>

#include "plimo/base/ascii.hpp"
#include "plimo/base/log.hpp"
#include "plimo/base/unicode.hpp"

namespace plimo::app {

namespace {

constexpr std::string_view kLogTarget = "plimo::runtime";

void add_name(std::vector<std::string>& out, std::string_view host) {
  const std::string_view h = base::unicode::trim(host);
  if (!host_needs_lookup(h)) return;
  for (const std::string& seen : out) {
    // The match is exact, so "Studio" and "studio" stay two entries, while " studio " trims to a
    // duplicate of the latter.
    if (seen == h) return;
  }
  out.emplace_back(h);
}

}  // namespace

bool host_needs_lookup(std::string_view h) {
  if (h.empty() || base::ascii_iequals(h, "localhost")) return false;
  // The engine reads plain literals itself; brackets and zone suffixes go through the table.
  if (h.front() != '[' && h.find('%') == std::string_view::npos && platform::SocketAddr::parse_ip(h, 0)) return false;
  return true;
}

std::vector<std::string> workspace_host_names(const core::Settings& settings, const core::Scene& scene) {
  std::vector<std::string> out;
  add_name(out, settings.output.target_host);
  add_name(out, settings.vrchat.host);
  for (const core::OutputTarget& t : settings.props.outputs) {
    if (t.host) add_name(out, *t.host);
  }
  for (const core::Actor& a : scene.actors) {
    for (const core::OutputTarget& t : a.outputs) {
      if (t.host) add_name(out, *t.host);
    }
  }
  return out;
}

HostResolver::HostResolver(HostLookup lookup, Publish publish)
    : lookup_(std::move(lookup)), publish_(std::move(publish)) {}

base::Result<std::unique_ptr<HostResolver>, std::string> HostResolver::start(HostLookup lookup, Publish publish) {
  std::unique_ptr<HostResolver> r(new HostResolver(std::move(lookup), std::move(publish)));
  HostResolver* self = r.get();
  // The thread captures a raw pointer, which stays valid because the object lives on the heap and
  // moving the unique_ptr doesn't relocate it.
  auto thread = base::NamedThread::spawn(std::string(kResolveThreadName), [self] { self->run(); });
  if (!thread) return base::unexpected(thread.error());
  r->thread_ = std::move(*thread);
  return r;
}

HostResolver::~HostResolver() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    queue_.clear();
    queued_.clear();
  }
  cv_.notify_all();
  // A lookup already under way has to return before the join does; names still queued are dropped.
  if (thread_.joinable()) thread_.join();
}

void HostResolver::refresh(const std::vector<std::string>& names) {
  {
    std::lock_guard lock(mu_);
    for (const std::string& n : names) {
      // A name already waiting isn't queued twice, but one already in the table is looked up
      // again.
      if (queued_.insert(n).second) queue_.push_back(n);
    }
  }
  cv_.notify_all();
}

void HostResolver::with_table(const std::function<void(const core::HostTable&)>& fn) {
  std::lock_guard publishing(publish_mu_);
  core::HostTable copy;
  {
    std::lock_guard lock(mu_);
    copy = table_;
  }
  // fn runs without mu_ but under publish_mu_, so the worker can't deliver a newer table until fn
  // returns.
  fn(copy);
}

// An empty outer optional means no lookup has finished for the name; an empty inner one means the
// latest lookup found no address.
std::optional<std::optional<platform::SocketAddr>> HostResolver::cached(std::string_view name) const {
  std::lock_guard lock(mu_);
  const auto it = table_.find(name);
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

bool HostResolver::idle() const {
  std::lock_guard lock(mu_);
  return queue_.empty() && !busy_;
}

void HostResolver::run() {
  for (;;) {
    std::string name;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      name = std::move(queue_.front());
      queue_.pop_front();
      // Erased before the lookup starts, so a refresh arriving meanwhile queues the name again.
      queued_.erase(name);
      // Set under the same lock as the pop, so idle() can't report true between the two.
      busy_ = true;
    }
    std::optional<platform::SocketAddr> found;
    try {
      if (lookup_) found = lookup_(name);
    } catch (const std::exception& e) {
      base::log_debug(kLogTarget, std::string("host lookup failed: ") + e.what());
      found.reset();
    }
    if (!found) base::log_warn(kLogTarget, "호스트 '" + name + "'의 주소를 찾지 못했어요");
    std::lock_guard publishing(publish_mu_);
    bool changed = false;
    core::HostTable copy;
    {
      std::lock_guard lock(mu_);
      auto it = table_.find(name);
      if (it == table_.end()) {
        table_.emplace(name, found);
        changed = true;
      } else if (it->second != found) {
        // A failed lookup also replaces an earlier address, and that counts as a change.
        it->second = found;
        changed = true;
      }
      if (changed && !stop_) copy = table_;
      // Once stopping, the result stays in the table but isn't published.
      if (stop_) changed = false;
    }
    try {
      if (changed && publish_) publish_(copy);
    } catch (const std::exception& e) {
      base::log_error(kLogTarget, std::string("host table not delivered: ") + e.what());
    }
    std::lock_guard lock(mu_);
    busy_ = false;
  }
}

}  // namespace plimo::app
