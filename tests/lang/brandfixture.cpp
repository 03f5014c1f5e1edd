// A branding module that must only be read: running it, or loading it (its
// constructor), leaves a marker file and aborts.
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void LeaveMarkerAndAbort() {
  const char* marker = std::getenv("VRN_BRAND_MARKER");
  if (marker != nullptr) {
    if (FILE* f = std::fopen(marker, "w")) {
      std::fputs("the branding module ran\n", f);
      std::fclose(f);
    }
  }
  std::abort();
}

__attribute__((constructor)) void OnLoad() { LeaveMarkerAndAbort(); }

}  // namespace

int main() { LeaveMarkerAndAbort(); }
