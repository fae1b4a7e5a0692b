#pragma once
// The part of ONNX Runtime's C API this program calls, declared from its published reference:
// OrtGetApiBase gives a table whose GetApi(version) answers the function table of that API
// version. The table is a fixed sequence of function pointers that later versions only extend,
// so each function is reached by its place in it.
#include <cstddef>
#include <cstdint>

namespace plimo::facecam::ortc {

struct OrtStatus;
struct OrtEnv;
struct OrtCSession;
struct OrtSessionOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtAllocator;
struct OrtTensorTypeAndShapeInfo;
struct OrtRunOptions;

struct OrtApiBase {
  const void* (*GetApi)(std::uint32_t version);
  const char* (*GetVersionString)();
};
using GetApiBaseFn = const OrtApiBase* (*)();

// The oldest API version whose functions are all this program needs.
inline constexpr std::uint32_t kApiVersion = 14;

// Places in the function table.
enum Slot : std::size_t {
  kGetErrorMessage = 2,
  kCreateEnvWithCustomLogger = 4,
  kCreateSession = 7,
  kRun = 9,
  kCreateSessionOptions = 10,
  kSetSessionGraphOptimizationLevel = 23,
  kSetIntraOpNumThreads = 24,
  kSessionGetInputCount = 30,
  kSessionGetOutputCount = 31,
  kSessionGetInputName = 36,
  kSessionGetOutputName = 37,
  kCreateTensorWithDataAsOrtValue = 49,
  kIsTensor = 50,
  kGetTensorMutableData = 51,
  kGetTensorElementType = 60,
  kGetDimensionsCount = 61,
  kGetDimensions = 62,
  kGetTensorTypeAndShape = 65,
  kCreateCpuMemoryInfo = 69,
  kAllocatorFree = 76,
  kGetAllocatorWithDefaultOptions = 78,
  kReleaseEnv = 92,
  kReleaseStatus = 93,
  kReleaseMemoryInfo = 94,
  kReleaseSession = 95,
  kReleaseValue = 96,
  kReleaseTensorTypeAndShapeInfo = 99,
  kReleaseSessionOptions = 100,
  kAddSessionConfigEntry = 130,
};

// Enumeration values used.
inline constexpr int kLoggingWarning = 2;
inline constexpr int kGraphOptimizeAll = 99;
inline constexpr int kArenaAllocator = 1;
inline constexpr int kMemTypeDefault = 0;
inline constexpr int kElementFloat = 1;

using LoggingFn = void (*)(void* param, int severity, const char* category, const char* logid,
                           const char* code_location, const char* message);

using GetErrorMessageFn = const char* (*)(const OrtStatus*);
using CreateEnvWithCustomLoggerFn = OrtStatus* (*)(LoggingFn, void*, int, const char*, OrtEnv**);
using CreateSessionFn = OrtStatus* (*)(const OrtEnv*, const char*, const OrtSessionOptions*, OrtCSession**);
using RunFn = OrtStatus* (*)(OrtCSession*, const OrtRunOptions*, const char* const*, const OrtValue* const*,
                             std::size_t, const char* const*, std::size_t, OrtValue**);
using CreateSessionOptionsFn = OrtStatus* (*)(OrtSessionOptions**);
using SetGraphOptimizationLevelFn = OrtStatus* (*)(OrtSessionOptions*, int);
using SetIntraOpNumThreadsFn = OrtStatus* (*)(OrtSessionOptions*, int);
using AddSessionConfigEntryFn = OrtStatus* (*)(OrtSessionOptions*, const char*, const char*);
using SessionGetCountFn = OrtStatus* (*)(const OrtCSession*, std::size_t*);
using SessionGetNameFn = OrtStatus* (*)(const OrtCSession*, std::size_t, OrtAllocator*, char**);
using CreateTensorWithDataFn = OrtStatus* (*)(const OrtMemoryInfo*, void*, std::size_t, const std::int64_t*,
                                              std::size_t, int, OrtValue**);
using IsTensorFn = OrtStatus* (*)(const OrtValue*, int*);
using GetTensorMutableDataFn = OrtStatus* (*)(OrtValue*, void**);
using GetTensorElementTypeFn = OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, int*);
using GetDimensionsCountFn = OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::size_t*);
using GetDimensionsFn = OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::int64_t*, std::size_t);
using GetTensorTypeAndShapeFn = OrtStatus* (*)(const OrtValue*, OrtTensorTypeAndShapeInfo**);
using CreateCpuMemoryInfoFn = OrtStatus* (*)(int, int, OrtMemoryInfo**);
using AllocatorFreeFn = OrtStatus* (*)(OrtAllocator*, void*);
using GetAllocatorWithDefaultOptionsFn = OrtStatus* (*)(OrtAllocator**);
using ReleaseFn = void (*)(void*);

}  // namespace plimo::facecam::ortc
