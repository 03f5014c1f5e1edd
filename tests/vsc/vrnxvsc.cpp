// A program of the suite that reads and rewrites a soft token's info object
// through the client wrapper, for the test that compares it with what
// pkcs11-tool reads.
//   vrnxvsc read <slot>                  prints path, name and flag
//   vrnxvsc write <slot> <name> <flag>   rewrites name and flag
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/base/trace.h"
#include "common/pkcs11/vsc.h"
#include "common/pkcs11/wrapper_pkcs11.h"

int main(int argc, char** argv) {
  HelperInitTrace(nullptr);
  if (argc < 3) return 2;
  const CK_SLOT_ID slot = std::strtoul(argv[2], nullptr, 10);
  CWrapperPkcs11& wrapper = WrapperPkcs11();
  if (wrapper.Initialize(nullptr, true) != CKR_OK) return 1;
  int result = 2;
  SoftTokenEntry entry;
  if (std::strcmp(argv[1], "read") == 0) {
    result = VscReadTokenInfo(slot, &entry) ? 0 : 1;
    std::printf("path=%s\nname=%s\nflag=%u\n", entry.path.c_str(), entry.name.c_str(), entry.logoutAfterSign);
  } else if (std::strcmp(argv[1], "write") == 0 && argc == 5) {
    entry.name = argv[3];
    entry.logoutAfterSign = static_cast<uint8_t>(std::atoi(argv[4]));
    result = VscWriteTokenInfo(slot, entry) ? 0 : 1;
  }
  (void)wrapper.Finalize(nullptr);
  return result;
}
