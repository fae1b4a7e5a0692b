/* A library that calls itself ONNX Runtime but offers no API version this program needs. */
#include <stddef.h>
#include <stdint.h>

struct api_base {
  const void* (*get_api)(uint32_t version);
  const char* (*version)(void);
};

static const void* get_api(uint32_t version) {
  (void)version;
  return NULL;
}
static const char* version_text(void) { return "1.2.0"; }
static const struct api_base kBase = {get_api, version_text};

const struct api_base* OrtGetApiBase(void) { return &kBase; }
