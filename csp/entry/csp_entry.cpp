// The provider library's load and unload, its signature slot and its
// administration entry. Linked into the deliverable only, so test programs
// that drive the provider's code keep their own brand and trace.
#include <cstring>

#include "common/base/brand.h"
#include "common/base/helper.h"
#include "common/base/resource.h"
#include "common/base/trace.h"
#include "common/signature/signature.h"
#include "csp/csp_admin.h"
#include "csp/csp_exports.h"
#include "csp/csp_pin.h"
#include "platform/module.h"

VRN_SIGNED_FILE_SLOT();

namespace {

constexpr size_t kVersionSize = 64;

__attribute__((constructor)) void CspProcessAttach() {
  BrandInitialize();
  HelperInitTrace("csp");
  Trace("CSP - Calling application: '%s'", platform::ProgramFilePath().c_str());
  char version[kVersionSize] = {};
  HelperGetFileVersion(platform::OwnFilePath().c_str(), 4, false, true, false, version, sizeof version);
  Trace("CSP - Version %s", version);
  CspInstallPinPrompt();
}

__attribute__((destructor)) void CspProcessDetach() { TraceSetFile(""); }

}  // namespace

int EntryAdmin(void*, void*, const char* commandLine, int) { return CspAdmin(commandLine); }
