// The trace file from the configuration; apart from trace.cpp so that the
// trace writer itself does not depend on the configuration engine.
#include "common/base/config.h"
#include "common/base/trace.h"

namespace {

constexpr size_t kPathSize = 260;

// A key that is missing or empty gives nothing.
bool ReadTraceKey(CConfig& config, const char* key, char* path) {
  return config.GetString("Trace", key, path, kPathSize) == kConfigOk && path[0] != '\0';
}

}  // namespace

void HelperInitTrace(const char* key) {
  char path[kPathSize] = {};
  CConfig config;
  if (config.Open(false) != kConfigOk) return;
  if ((key != nullptr && ReadTraceKey(config, key, path)) || ReadTraceKey(config, "File", path)) {
    TraceSetFile(path);
  }
}
