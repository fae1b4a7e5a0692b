// The process-wide face-camera state: status, registration requests, store path, gains.
#include <algorithm>
#include <atomic>
#include <deque>
#include <utility>

#include "live_internal.hpp"
#include "plimo/base/text_escape.hpp"
#include "plimo/facecam/identity_ops.hpp"
#include "plimo/facecam/live.hpp"

namespace plimo::facecam {
namespace live_detail {
namespace {

// Each mutex guards the fields listed below it and nothing else. The atomics can be read without a
// lock, so a test of running is only a snapshot and must be repeated wherever a change in between
// matters.
struct Shared {
  std::mutex status_m;
  FacecamStatus status;

  std::mutex queue_m;
  std::deque<std::shared_ptr<PendingRequest>> queue;

  std::mutex store_m;
  std::optional<std::filesystem::path> store_path;
  std::uint64_t slot_limit = kFacecamSlots;

  std::mutex edit_m;

  std::atomic<bool> running{false};
  // The running tracker has published its own list of people (set under status_m).
  std::atomic<bool> people_live{false};

  std::mutex gains_m;
  std::optional<ArkitGains> gains;
};

// Made on first use and never destroyed: threads of any lifetime may reach it.
Shared& shared() {
  static Shared* s = new Shared();
  return *s;
}

}  // namespace

bool PendingRequest::claim() {
  // Claiming and withdrawing both happen under m and both start from Waiting, so exactly one of
  // them wins. The waiter is not woken here, because its condition looks for Answered alone.
  std::lock_guard lock(m);
  if (state != State::Waiting) return false;
  state = State::Claimed;
  return true;
}

void PendingRequest::give(base::Status<std::string> result) {
  {
    std::lock_guard lock(m);
    // The first answer stands, and one for a withdrawn request is dropped because its caller has
    // already returned.
    if (state == State::Withdrawn || state == State::Answered) return;
    answer = std::move(result);
    state = State::Answered;
  }
  // Notified after the lock is released, so the woken caller does not run straight into a mutex
  // that is still held.
  cv.notify_all();
}

std::vector<std::shared_ptr<PendingRequest>> requests_take() {
  Shared& s = shared();
  std::lock_guard lock(s.queue_m);
  std::vector<std::shared_ptr<PendingRequest>> out(std::make_move_iterator(s.queue.begin()),
                                                   std::make_move_iterator(s.queue.end()));
  // Moving the pointers out leaves empty ones behind in the deque, so it must be cleared before
  // the lock is released or the next call would hand them out.
  s.queue.clear();
  return out;
}

std::unique_lock<std::mutex> store_edit_lock() { return std::unique_lock(shared().edit_m); }

std::string store_read_failure(const std::filesystem::path& path, const std::string& cause) {
  const std::string name = base::escape_controls(path.filename().string());
  return "등록된 얼굴 파일 " + name + "을 읽지 못했어요 (" + cause + "). 파일은 그대로 두었어요: " + name +
         "을 고치거나 다른 곳으로 옮기면 얼굴 추적이 다시 시작돼요 (옮기면 얼굴을 다시 등록해야 해요)";
}

}  // namespace live_detail

using live_detail::PendingRequest;
using live_detail::shared;

namespace {

const char* const kNoAnswer = "tracker did not answer";

// Waits for the running tracker's answer: 3 s for it to take the request up; once taken up it
// is carried out, so its answer is waited for.
base::Status<std::string> ask_tracker(IdentityRequest request) {
  // The queue and this call share ownership, so the tracker can still claim or answer the request
  // after the caller has left.
  auto pending = std::make_shared<PendingRequest>();
  pending->request = std::move(request);
  {
    auto& s = shared();
    std::lock_guard lock(s.queue_m);
    s.queue.push_back(pending);
  }
  std::unique_lock lock(pending->m);
  const auto deadline = std::chrono::steady_clock::now() + kIdentityAnswerWait;
  // Waits for the answer, not for the claim. An answer given before this line is not lost, since
  // the condition is tested before sleeping. A request claimed but not yet answered at the
  // deadline goes on to the second wait.
  pending->cv.wait_until(lock, deadline, [&] { return pending->state == PendingRequest::State::Answered; });
  // The lock is still held from the wait, so no claim can slip in between this test and the
  // withdrawal. The withdrawn entry stays in the queue until the next requests_take, and its claim
  // then fails.
  if (pending->state == PendingRequest::State::Waiting) {
    pending->state = PendingRequest::State::Withdrawn;
    return base::unexpected(std::string(kNoAnswer));
  }
  // Taken up: a store write at most stands between it and its answer.
  const bool answered = pending->cv.wait_for(lock, std::chrono::seconds(60),
                                             [&] { return pending->state == PendingRequest::State::Answered; });
  // Giving up here does not undo the request: it stays Claimed, and a later give only stores an
  // answer that nobody reads.
  if (!answered) return base::unexpected(std::string(kNoAnswer));
  return pending->answer;
}

// The store file edited while no tracker runs.
base::Status<std::string> edit_store(const IdentityRequest& r, const std::filesystem::path& path,
                                     std::uint64_t slot_limit) {
  auto store = identity_store_load_or_empty(path);
  // A store that fails to load ends the edit before any write, which is what keeps the file as it
  // was.
  if (!store) return base::unexpected(live_detail::store_read_failure(path, store.error()));
  switch (r.kind) {
    case IdentityRequestKind::Register:
      return base::unexpected(std::string("카메라를 켜고 얼굴이 보일 때 등록할 수 있어요"));
    case IdentityRequestKind::Unregister: {
      const auto id = person_id_parse(r.person_id);
      if (!id) return base::unexpected(std::string(kInvalidPersonIdText));
      // Same answer as with the camera on; nothing to write.
      if (std::erase_if(store->people, [&](const RegisteredPerson& p) { return p.id == *id; }) == 0) {
        return base::unexpected(std::string(kPersonNotRegisteredText));
      }
      return identity_store_write(path, *store);
    }
    case IdentityRequestKind::Update: {
      const auto id = person_id_parse(r.person_id);
      if (!id) return base::unexpected(std::string(kInvalidPersonIdText));
      if (auto refused = person_name_refusal(r.name)) return base::unexpected(std::move(*refused));
      // The limit is exclusive: with slot_limit 4, slot 3 passes and slot 4 is refused.
      if (r.slot >= slot_limit) return base::unexpected(slot_range_text(slot_limit));
      auto& people = store->people;
      // The person's own entry is left out of the test, so a change of name alone, with the slot
      // kept, is not refused. The test comes before the lookup, so an unknown id asking for a
      // taken slot gets the slot message.
      if (std::any_of(people.begin(), people.end(),
                      [&](const RegisteredPerson& p) { return p.id != *id && p.slot == r.slot; })) {
        return base::unexpected(std::string(kSlotReservedText));
      }
      auto it = std::find_if(people.begin(), people.end(), [&](const RegisteredPerson& p) { return p.id == *id; });
      if (it == people.end()) return base::unexpected(std::string(kPersonNotRegisteredText));
      it->name = person_name_trimmed(r.name);
      it->slot = r.slot;
      return identity_store_write(path, *store);
    }
  }
  // Reached only when kind matches none of the cases above.
  return base::unexpected(std::string(kNoAnswer));
}

}  // namespace

base::Status<std::string> facecam_identity_command(IdentityRequest request) {
  auto& s = shared();
  if (s.running.load()) return ask_tracker(std::move(request));
  std::optional<std::filesystem::path> path;
  std::uint64_t limit = kFacecamSlots;
  {
    // Path and limit are copied under one lock, so they come from the same
    // facecam_identity_store_set_path call.
    std::lock_guard lock(s.store_m);
    path = s.store_path;
    limit = s.slot_limit;
  }
  if (!path) return base::unexpected(std::string("no registration store"));
  // One edit at a time, and none while a starting run reads the file.
  auto edit = live_detail::store_edit_lock();
  // A run may have started between the first test and getting the lock, so running is tested
  // again. The lock is released before asking, because a starting run needs it to read the store
  // and could not answer while this call held it.
  if (s.running.load()) {
    edit.unlock();
    return ask_tracker(std::move(request));
  }
  return edit_store(request, *path, limit);
}

void facecam_identity_store_set_path(const std::optional<std::filesystem::path>& path, std::uint64_t slot_limit) {
  auto& s = shared();
  std::lock_guard lock(s.store_m);
  s.store_path = path;
  s.slot_limit = slot_limit;
}

base::Result<IdentityStore, std::string> identity_store_load_or_empty(const std::filesystem::path& path) {
  return identity_store_read_file(path);
}

FacecamStatus facecam_status_snapshot() {
  auto& s = shared();
  FacecamStatus out;
  bool people_live = false;
  {
    std::lock_guard lock(s.status_m);
    out = s.status;
    // Read under the same lock as the copy, so the flag speaks of exactly the list that was
    // copied.
    people_live = s.people_live.load();
  }
  if (s.running.load()) {
    if (people_live) return out;
    // A run that is starting (models loading, input opening) lists the registered persons from
    // the store until it publishes its own list.
  } else {
    // Only the copy is changed; the shared status keeps its last values.
    out.running = false;
    out.fps = 0;
  }
  std::optional<std::filesystem::path> path;
  {
    std::lock_guard lock(s.store_m);
    path = s.store_path;
  }
  if (!path) return out;
  // A store that cannot be read leaves the list empty, and the snapshot carries no error for it.
  out.people.clear();
  if (auto store = identity_store_load_or_empty(*path)) {
    for (const RegisteredPerson& p : store->people) {
      FacecamPerson row;
      row.track_id = p.id;
      row.person_id = person_id_text(p.id);
      row.name = p.name;
      row.slot = p.slot;
      row.registered = true;
      out.people.push_back(std::move(row));
    }
    // Every row got its slot in the loop above, so the dereference holds. Equal slots keep the
    // order of the store.
    std::stable_sort(out.people.begin(), out.people.end(),
                     [](const FacecamPerson& a, const FacecamPerson& b) { return *a.slot < *b.slot; });
  }
  return out;
}

void facecam_status_update(const std::function<void(FacecamStatus&)>& edit) {
  auto& s = shared();
  std::lock_guard lock(s.status_m);
  // The callback runs with status_m held. It must not call facecam_status_snapshot,
  // facecam_status_update or facecam_tracker_running_set, which lock the same non-recursive mutex.
  edit(s.status);
}

void facecam_gains_set(const std::optional<ArkitGains>& gains) {
  auto& s = shared();
  std::lock_guard lock(s.gains_m);
  s.gains = gains;
}

std::optional<ArkitGains> facecam_gains() {
  auto& s = shared();
  std::lock_guard lock(s.gains_m);
  return s.gains;
}

void facecam_tracker_running_set(bool running) {
  auto& s = shared();
  {
    std::lock_guard lock(s.status_m);
    // Cleared before running changes, so a new run never passes off the previous run's list as its
    // own.
    s.people_live.store(false);
  }
  s.running.store(running);
}

void live_detail::people_published() { shared().people_live.store(true); }
bool facecam_tracker_running() { return shared().running.load(); }

void facecam_identity_requests_drop() {
  for (auto& p : live_detail::requests_take()) {
    // Claiming first skips callers that have withdrawn; the others are answered now and need not
    // sit out their wait.
    if (p->claim()) p->give(base::unexpected(std::string(kNoAnswer)));
  }
}

}  // namespace plimo::facecam
