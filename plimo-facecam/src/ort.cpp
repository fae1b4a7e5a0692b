/*
 * Reaches ONNX Runtime through its C function table, loaded from a library at run time, and wraps
 * its handles in owning C++ types. OrtContext::create loads the library once and makes the single
 * environment, session_build turns a model file into an OrtSession, and run feeds one float tensor
 * in and hands back an OrtOutputs. Sessions and outputs each hold a shared pointer to the context,
 * because the table they need to free their handles is reached through it. Runtime failures arrive
 * as status objects, which Api::take turns into strings that travel in base::Result.
 */
#include "plimo/facecam/ort.hpp"

#include <sys/stat.h>

#include <atomic>

#include "ort_api.hpp"
#include "plimo/base/log.hpp"
#include "plimo/base/text_escape.hpp"
#include "plimo/platform/dynlib.hpp"

namespace plimo::facecam {

using namespace ortc;

// Each call goes through fn, which casts the table entry at a slot to the given signature. Nothing
// checks that the two belong together, so a wrong pairing of Slot and Fn compiles and then calls
// with the wrong arguments.
struct OrtContext::Api {
  const void* const* table = nullptr;
  std::string version;
  template <class Fn>
  Fn fn(Slot s) const {
    return reinterpret_cast<Fn>(const_cast<void*>(table[s]));
  }
  // The status's text, released; empty for success.
  std::string take(OrtStatus* st) const {
    if (st == nullptr) return {};
    // The message belongs to the status, so it is copied into out before the status is released.
    const char* m = fn<GetErrorMessageFn>(kGetErrorMessage)(st);
    std::string out = m != nullptr ? std::string(m) : std::string("unknown ONNX Runtime error");
    fn<ReleaseFn>(kReleaseStatus)(st);
    return out;
  }
  // Null is accepted, so cleanup code can pass handles that were never filled in or were moved
  // away.
  void release(Slot s, void* p) const {
    if (p != nullptr) fn<ReleaseFn>(s)(p);
  }
};

namespace {

constexpr std::string_view kOrtLogTarget = "plimo::facecam::ort";

// Held for the whole of OrtContext::create, so that two first calls at once cannot load the
// library or make the environment twice.
std::mutex g_load_mutex;
// Atomic so that ort_library_loaded can read it without waiting for a load in progress.
std::atomic<bool> g_loaded{false};

// The library's table and the one context live until the process ends; never destroyed, so the
// runtime's environment stays reachable (and is never torn down behind running sessions).
struct Process {
  std::shared_ptr<const OrtContext::Api> api;
  std::shared_ptr<OrtContext> context;
};
Process& process() {
  static auto* p = new Process();
  return *p;
}

// The environment is created with the warning level, so severities from 2 up are expected: 2 is
// logged as a warning, 3 (error) and 4 (fatal) as errors. Control characters are escaped because
// the text comes from the runtime and may quote names found in a model.
void on_ort_log(void*, int severity, const char* category, const char*, const char*, const char* message) {
  std::string text = "ONNX Runtime";
  if (category != nullptr) text += std::string(" [") + category + "]";
  text += ": ";
  text += message != nullptr ? message : "";
  base::log(severity >= 3 ? base::LogLevel::Error : base::LogLevel::Warn, kOrtLogTarget, base::escape_controls(text));
}

// Opens the library, finds its one exported entry point and asks it for the function table. With
// keep set the library is pinned for the process; without it the returned table must not be
// called, and only the copied version string is meant to be used.
base::Result<std::shared_ptr<const OrtContext::Api>, std::string> load_library(const std::filesystem::path& path,
                                                                               bool keep) {
  auto lib = platform::DynLib::open(path);
  if (!lib) return base::unexpected(lib.error());
  auto get_base = lib->function<GetApiBaseFn>("OrtGetApiBase");
  if (!get_base) return base::unexpected(get_base.error());
  const OrtApiBase* api_base = (*get_base)();
  if (api_base == nullptr || api_base->GetApi == nullptr) {
    return base::unexpected(std::string("OrtGetApiBase gave no API table"));
  }
  const char* version = api_base->GetVersionString != nullptr ? api_base->GetVersionString() : nullptr;
  // GetApi answers null when the library is older than the requested API version, which is the
  // case reported below together with the version it gave.
  const void* table = api_base->GetApi(kApiVersion);
  if (table == nullptr) {
    return base::unexpected("version " + std::string(version != nullptr ? version : "?") + " is too old (API version " +
                            std::to_string(kApiVersion) + " or newer is needed)");
  }
  auto api = std::make_shared<OrtContext::Api>();
  api->table = static_cast<const void* const*>(table);
  // Copied into a string of its own, so it does not depend on the library staying mapped.
  api->version = version != nullptr ? version : "";
  // Function pointers into it are kept for the rest of the process.
  if (keep) lib->keep_loaded();
  return std::shared_ptr<const OrtContext::Api>(std::move(api));
}

// Puts the i-th input or output name, depending on the getter passed, into out and returns an
// error text that is empty on success. The runtime allocates the name with alloc, so it has to go
// back through the same allocator.
std::string fetch_name(const OrtContext::Api& api, SessionGetNameFn get, void* session, std::size_t i,
                       OrtAllocator* alloc, std::string& out) {
  char* name = nullptr;
  if (auto e = api.take(get(static_cast<OrtCSession*>(session), i, alloc, &name)); !e.empty()) return e;
  out = name != nullptr ? name : "";
  // The name is already copied, so a failure to free it is not reported; take still releases the
  // status.
  if (name != nullptr) (void)api.take(api.fn<AllocatorFreeFn>(kAllocatorFree)(alloc, name));
  return {};
}

}  // namespace

// True from the moment create has pinned a library, even if making the environment then failed. A
// probe does not change it.
bool ort_library_loaded() { return g_loaded.load(); }

// Tries a library without adopting it: neither the process-wide table nor the loaded flag is
// touched, so create may still be given another path afterwards.
base::Result<std::string, std::string> ort_probe_library(const std::filesystem::path& library) {
  auto api = load_library(library, false);
  if (!api) {
    return base::unexpected("failed to load ONNX Runtime from " + base::escape_controls(library.string()) + ": " +
                            api.error());
  }
  return (*api)->version;
}

base::Result<std::shared_ptr<OrtContext>, std::string> OrtContext::create(const std::filesystem::path& library) {
  std::lock_guard lock(g_load_mutex);
  auto& g_api = process().api;
  auto& g_context = process().context;
  // The first success decides for the whole process: later calls get the same context and their
  // path is ignored.
  if (g_context) return g_context;
  // The table is kept even when a later step fails, so a retry goes straight to the environment
  // and does not load a second library.
  if (!g_api) {
    auto api = load_library(library, true);
    if (!api) {
      return base::unexpected("failed to load ONNX Runtime from " + base::escape_controls(library.string()) + ": " +
                              api.error());
    }
    g_api = std::move(*api);
    g_loaded = true;
  }
  const Api& a = *g_api;
  OrtEnv* env = nullptr;
  // The log callback is a plain function with no state, hence the null parameter beside it.
  if (auto e = a.take(a.fn<CreateEnvWithCustomLoggerFn>(kCreateEnvWithCustomLogger)(&on_ort_log, nullptr,
                                                                                    kLoggingWarning, "vozezed", &env));
      !e.empty()) {
    return base::unexpected("ORT environment: " + e);
  }
  OrtMemoryInfo* info = nullptr;
  if (auto e = a.take(a.fn<CreateCpuMemoryInfoFn>(kCreateCpuMemoryInfo)(kArenaAllocator, kMemTypeDefault, &info));
      !e.empty()) {
    // No OrtContext owns the environment yet, so it is released by hand on this path.
    a.release(kReleaseEnv, env);
    return base::unexpected("ORT environment: " + e);
  }
  std::shared_ptr<OrtContext> ctx(new OrtContext());
  ctx->api_ = g_api;
  ctx->env_ = env;
  ctx->memory_info_ = info;
  // Stored only once fully built, so a failed attempt leaves g_context empty and the next call
  // tries again.
  g_context = ctx;
  return ctx;
}

std::string OrtContext::library_version() const { return api_->version; }

std::string OrtContext::provider_name() const {
  std::lock_guard lock(resolution_mutex_);
  // The answer changes at the first session_build that finds its model file, whether or not that
  // build succeeds.
  return resolved_ ? "CPU" : "unresolved";
}

base::Result<OrtSession, std::string> OrtContext::session_build(const std::filesystem::path& model) {
  struct stat st {};
  // Checked first so that a missing file gets a message saying how to obtain the models, not the
  // runtime's own error.
  if (::stat(model.c_str(), &st) != 0) {
    return base::unexpected("model not found: " + base::escape_controls(model.string()) +
                            " (run scripts/prepare_models.py)");
  }
  // Held until the function returns, so sessions of one context are built one at a time and
  // provider_name waits for a build in progress.
  std::lock_guard lock(resolution_mutex_);
  if (!resolved_) {
    // A trace line: the log's, not the program's output.
    base::log_debug(kOrtLogTarget, "using CPU");
    resolved_ = true;
  }
  const Api& a = *api_;
  const std::string where = "loading " + base::escape_controls(model.string()) + ": ";
  OrtSessionOptions* opts = nullptr;
  if (auto e = a.take(a.fn<CreateSessionOptionsFn>(kCreateSessionOptions)(&opts)); !e.empty()) {
    return base::unexpected(where + e);
  }
  // Frees the options on every return below, including success: the runtime needs them only while
  // the session is being created.
  struct OptsFree {
    const Api& a;
    OrtSessionOptions* o;
    ~OptsFree() { a.release(kReleaseSessionOptions, o); }
  } free_opts{a, opts};
  if (auto e = a.take(a.fn<SetGraphOptimizationLevelFn>(kSetSessionGraphOptimizationLevel)(opts, kGraphOptimizeAll));
      !e.empty()) {
    return base::unexpected(where + e);
  }
  // Zero means no preference and leaves the runtime's own thread count in place.
  if (intra_op_threads_ != 0) {
    if (auto e = a.take(a.fn<SetIntraOpNumThreadsFn>(kSetIntraOpNumThreads)(opts, static_cast<int>(intra_op_threads_)));
        !e.empty()) {
      return base::unexpected(where + e);
    }
  }
  // Worker threads that spin between model runs keep cores busy for nothing: a frame's runs
  // are milliseconds apart from the next frame's.
  for (const char* key : {"session.intra_op.allow_spinning", "session.inter_op.allow_spinning"}) {
    if (auto e = a.take(a.fn<AddSessionConfigEntryFn>(kAddSessionConfigEntry)(opts, key, "0")); !e.empty()) {
      return base::unexpected(where + e);
    }
  }
  OrtCSession* session = nullptr;
  if (auto e = a.take(a.fn<CreateSessionFn>(kCreateSession)(static_cast<OrtEnv*>(env_), model.c_str(), opts, &session));
      !e.empty()) {
    return base::unexpected(where + base::escape_controls(e));
  }
  // The session is handed to out before anything else can fail, so each early return below
  // releases it through the destructor. That needs ctx_ set as well, since the destructor does
  // nothing without it.
  OrtSession out;
  out.ctx_ = shared_from_this();
  out.session_ = session;
  out.model_ = base::escape_controls(model.filename().string());
  OrtAllocator* alloc = nullptr;
  if (auto e = a.take(a.fn<GetAllocatorWithDefaultOptionsFn>(kGetAllocatorWithDefaultOptions)(&alloc)); !e.empty()) {
    return base::unexpected(where + e);
  }
  std::size_t n_in = 0;
  std::size_t n_out = 0;
  if (auto e = a.take(a.fn<SessionGetCountFn>(kSessionGetInputCount)(session, &n_in)); !e.empty()) {
    return base::unexpected(where + e);
  }
  if (auto e = a.take(a.fn<SessionGetCountFn>(kSessionGetOutputCount)(session, &n_out)); !e.empty()) {
    return base::unexpected(where + e);
  }
  // Names are stored in index order; run relies on this to line up outputs_ with the values it
  // gets back.
  for (std::size_t i = 0; i < n_in; ++i) {
    std::string name;
    if (auto e = fetch_name(a, a.fn<SessionGetNameFn>(kSessionGetInputName), session, i, alloc, name); !e.empty()) {
      return base::unexpected(where + e);
    }
    out.inputs_.push_back(std::move(name));
  }
  for (std::size_t i = 0; i < n_out; ++i) {
    std::string name;
    if (auto e = fetch_name(a, a.fn<SessionGetNameFn>(kSessionGetOutputName), session, i, alloc, name); !e.empty()) {
      return base::unexpected(where + e);
    }
    out.outputs_.push_back(std::move(name));
  }
  return out;
}

// ---- Sessions ----------------------------------------------------------------------------------

OrtSession::OrtSession(OrtSession&& o) noexcept
    : ctx_(std::move(o.ctx_)),
      session_(o.session_),
      inputs_(std::move(o.inputs_)),
      outputs_(std::move(o.outputs_)),
      model_(std::move(o.model_)) {
  // Ownership has moved, so the source must not release the session too.
  o.session_ = nullptr;
}

OrtSession& OrtSession::operator=(OrtSession&& o) noexcept {
  if (this != &o) {
    // The old session goes first, while ctx_ still points at the context it was made with.
    if (ctx_) ctx_->api().release(kReleaseSession, session_);
    ctx_ = std::move(o.ctx_);
    session_ = o.session_;
    o.session_ = nullptr;
    inputs_ = std::move(o.inputs_);
    outputs_ = std::move(o.outputs_);
    model_ = std::move(o.model_);
  }
  return *this;
}

OrtSession::~OrtSession() {
  if (ctx_) ctx_->api().release(kReleaseSession, session_);
}

// Runs the model on one float tensor laid out as shape says. The buffer is lent to the runtime,
// not copied, so it must stay alive and unchanged until the call returns.
base::Result<OrtOutputs, std::string> OrtSession::run(std::span<float> data, std::span<const std::int64_t> shape) {
  // Catches a moved-from session, whose context and handle are both null.
  if (!ctx_ || session_ == nullptr) return base::unexpected(std::string("no session"));
  if (inputs_.size() != 1) {
    return base::unexpected("the model takes " + std::to_string(inputs_.size()) + " inputs, not one");
  }
  // The product of the dimensions must equal the number of floats: {1, 3, 192, 192} needs 110592.
  // An empty shape is a scalar and needs one float, and a zero dimension needs an empty buffer.
  std::uint64_t count = 1;
  for (std::int64_t d : shape) {
    if (d < 0) return base::unexpected(std::string("negative dimension"));
    count *= static_cast<std::uint64_t>(d);
  }
  if (count != data.size()) return base::unexpected(std::string("the input's shape does not match its buffer"));
  const OrtContext::Api& a = ctx_->api();
  OrtValue* input = nullptr;
  // The buffer's size is given in bytes, while the shape's is its number of dimensions.
  if (auto e = a.take(a.fn<CreateTensorWithDataFn>(kCreateTensorWithDataAsOrtValue)(
          static_cast<const OrtMemoryInfo*>(ctx_->memory_info_), data.data(), data.size_bytes(), shape.data(),
          shape.size(), kElementFloat, &input));
      !e.empty()) {
    return base::unexpected(e);
  }
  OrtOutputs out;
  out.ctx_ = ctx_;
  out.names_ = outputs_;
  // Null entries ask the runtime to allocate the outputs itself. If the run fails, the destructor
  // of out releases whatever was filled in and skips the nulls.
  out.values_.assign(outputs_.size(), nullptr);
  std::vector<const char*> out_names;
  // These pointers borrow the strings in outputs_, which stay put during the call.
  for (const auto& n : outputs_) out_names.push_back(n.c_str());
  const char* in_name = inputs_[0].c_str();
  const OrtValue* in_values[] = {input};
  auto e =
      a.take(a.fn<RunFn>(kRun)(static_cast<OrtCSession*>(session_), nullptr, &in_name, in_values, 1, out_names.data(),
                               out_names.size(), reinterpret_cast<OrtValue**>(out.values_.data())));
  // Released before the error is looked at, so both outcomes free the tensor; the caller's buffer
  // is not affected.
  a.release(kReleaseValue, input);
  if (!e.empty()) return base::unexpected(base::escape_controls(e));
  return out;
}

// ---- Outputs -----------------------------------------------------------------------------------

OrtOutputs::OrtOutputs(OrtOutputs&& o) noexcept
    : ctx_(std::move(o.ctx_)), names_(std::move(o.names_)), values_(std::move(o.values_)) {
  // With no values left, shape and floats on the moved-from object answer with an error before
  // they would touch its null ctx_.
  o.values_.clear();
}

OrtOutputs& OrtOutputs::operator=(OrtOutputs&& o) noexcept {
  if (this != &o) {
    release();
    ctx_ = std::move(o.ctx_);
    names_ = std::move(o.names_);
    values_ = std::move(o.values_);
    o.values_.clear();
  }
  return *this;
}

OrtOutputs::~OrtOutputs() { release(); }

// Clearing the list makes a second call harmless, which matters as both assignment and the
// destructor come through here.
void OrtOutputs::release() {
  if (ctx_) {
    for (void* v : values_) ctx_->api().release(kReleaseValue, v);
  }
  values_.clear();
}

// Gives the dimensions of output i, or an error when the index is out of range or the value is not
// a tensor.
base::Result<std::vector<std::int64_t>, std::string> OrtOutputs::shape(std::size_t i) const {
  if (i >= values_.size() || values_[i] == nullptr) return base::unexpected(std::string("no such output"));
  const auto& a = ctx_->api();
  int is_tensor = 0;
  if (auto e = a.take(a.fn<IsTensorFn>(kIsTensor)(static_cast<const OrtValue*>(values_[i]), &is_tensor)); !e.empty()) {
    return base::unexpected(e);
  }
  if (is_tensor == 0) return base::unexpected(std::string("the output is not a tensor"));
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (auto e = a.take(
          a.fn<GetTensorTypeAndShapeFn>(kGetTensorTypeAndShape)(static_cast<const OrtValue*>(values_[i]), &info));
      !e.empty()) {
    return base::unexpected(e);
  }
  std::size_t n = 0;
  std::vector<std::int64_t> dims;
  // The errors are gathered in e without returning, so that info is released in one place whatever
  // happens.
  std::string e = a.take(a.fn<GetDimensionsCountFn>(kGetDimensionsCount)(info, &n));
  if (e.empty()) {
    dims.resize(n);
    e = a.take(a.fn<GetDimensionsFn>(kGetDimensions)(info, dims.data(), n));
  }
  a.release(kReleaseTensorTypeAndShapeInfo, info);
  if (!e.empty()) return base::unexpected(e);
  return dims;
}

// The span points into memory owned by the runtime's value, so it is valid only while this
// OrtOutputs, or the one it is moved into, keeps that value.
base::Result<std::span<const float>, std::string> OrtOutputs::floats(std::size_t i) const {
  if (i >= values_.size() || values_[i] == nullptr) return base::unexpected(std::string("no such output"));
  const auto& a = ctx_->api();
  auto* v = static_cast<OrtValue*>(values_[i]);
  int is_tensor = 0;
  if (auto e = a.take(a.fn<IsTensorFn>(kIsTensor)(v, &is_tensor)); !e.empty()) return base::unexpected(e);
  if (is_tensor == 0) return base::unexpected(std::string("the output is not a tensor"));
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (auto e = a.take(a.fn<GetTensorTypeAndShapeFn>(kGetTensorTypeAndShape)(v, &info)); !e.empty()) {
    return base::unexpected(e);
  }
  int type = 0;
  std::size_t n = 0;
  std::vector<std::int64_t> dims;
  std::string e = a.take(a.fn<GetTensorElementTypeFn>(kGetTensorElementType)(info, &type));
  if (e.empty()) e = a.take(a.fn<GetDimensionsCountFn>(kGetDimensionsCount)(info, &n));
  if (e.empty()) {
    dims.resize(n);
    e = a.take(a.fn<GetDimensionsFn>(kGetDimensions)(info, dims.data(), n));
  }
  a.release(kReleaseTensorTypeAndShapeInfo, info);
  if (!e.empty()) return base::unexpected(e);
  // The data pointer carries no type, so this check is what makes the cast to float below correct.
  if (type != kElementFloat) return base::unexpected(std::string("the output is not a 32-bit float tensor"));
  std::size_t count = 1;
  // For dimensions {1, 468, 3} the count is 1404. A zero or negative dimension makes it 0, and a
  // scalar with no dimensions counts as 1.
  for (std::int64_t d : dims) count *= d > 0 ? static_cast<std::size_t>(d) : 0;
  void* data = nullptr;
  if (auto e2 = a.take(a.fn<GetTensorMutableDataFn>(kGetTensorMutableData)(v, &data)); !e2.empty()) {
    return base::unexpected(e2);
  }
  if (count == 0) return std::span<const float>();
  return std::span<const float>(static_cast<const float*>(data), count);
}

// Searches by name, so callers do not depend on the order in which a model lists its outputs. The
// first match decides, and an error from floats is passed on as it is.
base::Result<std::span<const float>, std::string> ort_output_by_name(const OrtOutputs& outputs, std::string_view name) {
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (outputs.name(i) == name) return outputs.floats(i);
  }
  return base::unexpected(std::string("missing yunet output"));
}

}  // namespace plimo::facecam
