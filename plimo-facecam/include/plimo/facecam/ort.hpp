#pragma once
// ONNX Runtime loaded at run time from the face-tracking runtime ("ort/libonnxruntime.so.1"):
// one library and one environment per process, kept until the process ends; sessions on the
// CPU; float tensors in and out.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/base/result.hpp"

namespace plimo::facecam {

class OrtContext;

// The outputs of one run, in the session's output order; they own their values.
class OrtOutputs {
 public:
  OrtOutputs() = default;
  OrtOutputs(OrtOutputs&&) noexcept;
  OrtOutputs& operator=(OrtOutputs&&) noexcept;
  OrtOutputs(const OrtOutputs&) = delete;
  OrtOutputs& operator=(const OrtOutputs&) = delete;
  ~OrtOutputs();

  std::size_t size() const { return names_.size(); }
  const std::string& name(std::size_t i) const { return names_[i]; }
  // The output as 32-bit floats, or the runtime's error when it is no float tensor.
  base::Result<std::span<const float>, std::string> floats(std::size_t i) const;
  base::Result<std::vector<std::int64_t>, std::string> shape(std::size_t i) const;

 private:
  friend class OrtSession;
  void release();
  std::shared_ptr<OrtContext> ctx_;
  std::vector<std::string> names_;
  std::vector<void*> values_;
};

// The named output as floats; "missing yunet output" when no output has that exact name.
base::Result<std::span<const float>, std::string> ort_output_by_name(const OrtOutputs& outputs, std::string_view name);

class OrtSession {
 public:
  OrtSession() = default;
  OrtSession(OrtSession&&) noexcept;
  OrtSession& operator=(OrtSession&&) noexcept;
  OrtSession(const OrtSession&) = delete;
  OrtSession& operator=(const OrtSession&) = delete;
  ~OrtSession();

  const std::vector<std::string>& input_names() const { return inputs_; }
  const std::vector<std::string>& output_names() const { return outputs_; }
  // The model file's name (no folder), for messages; empty for a session not built from a file.
  const std::string& model_name() const { return model_; }
  // Runs the model with one float input over `data` (which must hold exactly the shape's element
  // count); the tensor borrows the buffer for the run.
  base::Result<OrtOutputs, std::string> run(std::span<float> data, std::span<const std::int64_t> shape);

 private:
  friend class OrtContext;
  std::shared_ptr<OrtContext> ctx_;
  void* session_ = nullptr;
  std::vector<std::string> inputs_;
  std::vector<std::string> outputs_;
  std::string model_;
};

class OrtContext : public std::enable_shared_from_this<OrtContext> {
 public:
  // The process's context: the first call loads the library (a failure is not remembered, so a
  // later call tries again) and creates the environment "vozezed"; later calls give the same
  // context whatever path they name.
  static base::Result<std::shared_ptr<OrtContext>, std::string> create(const std::filesystem::path& library);

  // A session for a model file: "model not found: <path> (...)" when there is no such file, the
  // runtime's own text under "loading <path>: " when it cannot be loaded.
  base::Result<OrtSession, std::string> session_build(const std::filesystem::path& model);

  // "unresolved" before the first session, then "CPU" (the only provider of this build).
  std::string provider_name() const;
  // Threads within one operator; 0 keeps the runtime's default.
  void set_intra_op_threads(unsigned threads) { intra_op_threads_ = threads; }
  // The library's own version text.
  std::string library_version() const;

  struct Api;
  const Api& api() const { return *api_; }

 private:
  friend class OrtSession;
  OrtContext() = default;
  std::shared_ptr<const Api> api_;
  void* env_ = nullptr;
  void* memory_info_ = nullptr;
  mutable std::mutex resolution_mutex_;
  bool resolved_ = false;
  unsigned intra_op_threads_ = 0;
};

// Loads the library the way the context does and gives its version, without keeping it or
// creating anything: the same error texts as OrtContext::create.
base::Result<std::string, std::string> ort_probe_library(const std::filesystem::path& library);

// Whether the inference library has been loaded into this process (it then stays).
bool ort_library_loaded();

}  // namespace plimo::facecam
