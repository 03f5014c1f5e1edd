// The token-helper tests' common ground: a private tree, tokens made by the
// peers, the wrapper over the module, the taskbar receiver and the session
// count.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base/helper.h"
#include "common/pkcs11/wrapper_pkcs11.h"
#include "platform/taskbar_channel.h"
#include "tests/common/test_der_support.h"
#include "tests/support/fake_host_services.h"

namespace helpertest {

using dertest::Bytes;
using dertest::Run;
using dertest::RunResult;

inline constexpr const char* kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";
inline constexpr const char* kPin = "pin-7c21e4";

inline Bytes ReadBytes(const std::string& path) {
  std::string text = testsupport::ReadFile(path);
  return Bytes(text.begin(), text.end());
}

inline std::vector<CK_SLOT_ID> TokenSlots() {
  CK_SLOT_ID slots[64];
  CK_ULONG count = 64;
  if (WrapperPkcs11().GetSlotList(CK_TRUE, slots, &count) != CKR_OK) return {};
  return std::vector<CK_SLOT_ID>(slots, slots + count);
}

// Counts the sessions of this process by asking every handle a module of
// ours or SoftHSM2 hands out in a test's life.
inline int OpenSessions() {
  int open = 0;
  for (CK_SESSION_HANDLE h = 1; h < 4096; ++h) {
    CK_SESSION_INFO info{};
    if (WrapperPkcs11().GetSessionInfo(h, &info) == CKR_OK) ++open;
  }
  return open;
}

// Refresh commands posted to the taskbar process.
class CRefreshCounter {
 public:
  CRefreshCounter() {
    std::string path;
    (void)FindTaskbarWindow(&path);
    open_ = !path.empty() && receiver_.Open(path);
  }
  bool open() const { return open_; }
  // The commands that came since the last call.
  int Take() {
    int count = 0;
    uint32_t code = 0, parameter = 0;
    while (receiver_.Receive(count == 0 ? 200 : 50, &code, &parameter)) {
      if (code == 9) ++count;
    }
    return count;
  }

 private:
  platform::CTaskbarReceiver receiver_;
  bool open_ = false;
};

// Runs a bash script in the tree; its output on failure.
inline ::testing::AssertionResult Script(const testsupport::TempTree& tree, const std::string& name,
                                         const std::string& body) {
  testsupport::WriteFile(tree.Path(name), "set -e; cd " + tree.root() + "\n" + body);
  RunResult run = Run("bash " + tree.Path(name));
  if (run.status != 0) return ::testing::AssertionFailure() << name << ": " << run.output;
  return ::testing::AssertionSuccess();
}

// The machine file for our own module in the tree: loaded from lib/ (a link
// to the built module), no readers, no padding slots; extra lines follow.
inline ::testing::AssertionResult UseOwnModule(const testsupport::TempTree& tree, const char* module,
                                               const std::string& extra) {
  testsupport::WriteConfigFile(true, "[Install]\nDirectory=" + tree.Path("lib") +
                                         "/\n[Pkcs11]\nInsertEmptySlots=0\n[Smart Card Reader]\nDetect=0\n"
                                         "[PCSC]\nEnable=0\n" +
                                         extra);
  return Script(tree, "lib.sh", std::string("mkdir -p lib tokens; ln -s ") + module + " lib/vrnp11.so\n");
}

}  // namespace helpertest
