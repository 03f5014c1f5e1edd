// The module's load and unload: brand and trace at load; at process exit a
// module the application left initialised is finalised, so no thread of
// ours runs while the process ends. Linked into the deliverables only.
#include <cstdlib>
#include <string>

#include "common/base/brand.h"
#include "common/base/trace.h"
#include "p11/cryptoki.h"
#include "p11/frame.h"
#include "platform/module.h"

namespace {

void Pkcs11Unload() {
  // Whatever the count of initialisations left, with a bounded wait for
  // calls of other threads still inside.
  P11FinalizeAtUnload();
  Trace("Pkcs11 - Unloaded");
  TraceSetFile("");
}

__attribute__((constructor)) void Pkcs11Load() {
  BrandInitialize();
  HelperInitTrace("pkcs11");
  Trace("Pkcs11 - Calling application: '%s'", platform::ProgramFilePath().c_str());
  Trace("Pkcs11 - Loaded: '%s'", platform::OwnFilePath().c_str());
  // The module stays loaded (it is linked not to be unloaded), so the
  // handlers of exit are the place of its teardown; the CryptoKi object is
  // built first and never destroyed, so nothing it uses is gone before.
  (void)TheCryptoKi();
  std::atexit(Pkcs11Unload);
}

}  // namespace
