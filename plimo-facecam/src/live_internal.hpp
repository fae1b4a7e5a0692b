#pragma once
// The run's side of the face-camera state: taking the registration requests and answering them.
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plimo/base/result.hpp"
#include "plimo/facecam/live.hpp"

namespace plimo::facecam::live_detail {

// One registration request with its caller's side. The run claims it before carrying it out;
// a caller that gave up first withdraws it, and then it is never carried out.
struct PendingRequest {
  enum class State : std::uint8_t { Waiting, Claimed, Withdrawn, Answered };
  IdentityRequest request;
  std::mutex m;
  std::condition_variable cv;
  State state = State::Waiting;
  base::Status<std::string> answer = base::Ok{};

  // False when the caller has already stopped waiting.
  bool claim();
  void give(base::Status<std::string> result);
};

// The running tracker's own list of people is in the status: called inside the status update
// that put it there.
void people_published();

// Every request waiting now, in arrival order.
std::vector<std::shared_ptr<PendingRequest>> requests_take();

// Held while the store file is edited without a tracker, and while a starting run reads it, so
// neither sees half of the other.
std::unique_lock<std::mutex> store_edit_lock();

// A registered-faces store that cannot be read or does not hold: the file's name, the cause and
// what the user can do; the file itself is never touched for it.
std::string store_read_failure(const std::filesystem::path& path, const std::string& cause);

}  // namespace plimo::facecam::live_detail
