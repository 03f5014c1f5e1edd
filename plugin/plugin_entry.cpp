// The plug-in library's load: the brand, the trace under the key "plugin"
// and the load traces. Linked into the deliverable only.
#include <cstdlib>

#include "common/base/brand.h"
#include "common/base/resource.h"
#include "common/base/trace.h"
#include "common/signature/signature.h"
#include "platform/module.h"

VRN_SIGNED_FILE_SLOT();

namespace {

void PluginUnload() { Trace("Plugin - Unloaded"); }

__attribute__((constructor)) void PluginLoad() {
  BrandInitialize();
  HelperInitTrace("plugin");
  const std::string own = platform::OwnFilePath();
  char version[128] = {};
  HelperGetFileVersion(own.c_str(), 4, false, true, true, version, sizeof version);
  Trace("Plugin - Loaded version: %s", version);
  std::atexit(PluginUnload);
}

}  // namespace
