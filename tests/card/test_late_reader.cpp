// The built module on the card test bench: a reader that pcscd gains after
// C_Initialize gets its three slots at the next detection while the
// detection time lasts. Runs inside the bench's harness.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/pkcs11.h"
#include "tests/card/run_program.h"
#include "tests/support/support.h"

namespace {

class LateReader : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("SIM_DIR"), nullptr) << "run through tests/sim/harness";
    // Detections at the start and then every three seconds for 20 seconds.
    testsupport::WriteFile(tree_.Path("machine/etc/vrn/vrn.ini"),
                           "[Smart Card Reader]\nPoll=100\nDetect=20\n");
    module_ = dlopen(VRN_P11_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << dlerror();
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module_, "C_GetFunctionList"));
    ASSERT_NE(get, nullptr);
    ASSERT_EQ(get(&p11_), CKR_OK);
    ASSERT_EQ(p11_->C_Initialize(nullptr), CKR_OK);
  }
  void TearDown() override {
    if (p11_ != nullptr) p11_->C_Finalize(nullptr);
    if (module_ != nullptr) dlclose(module_);
  }

  std::vector<CK_SLOT_ID> Slots() {
    CK_ULONG count = 0;
    EXPECT_EQ(p11_->C_GetSlotList(false, nullptr, &count), CKR_OK);
    std::vector<CK_SLOT_ID> ids(count);
    EXPECT_EQ(p11_->C_GetSlotList(false, ids.data(), &count), CKR_OK);
    ids.resize(count);
    return ids;
  }
  bool Has(CK_SLOT_ID id) {
    std::vector<CK_SLOT_ID> ids = Slots();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
  std::string Description(CK_SLOT_ID slot) {
    CK_SLOT_INFO info{};
    if (p11_->C_GetSlotInfo(slot, &info) != CKR_OK) return "";
    std::string text(reinterpret_cast<char*>(info.slotDescription), sizeof info.slotDescription);
    return text.substr(0, text.find_last_not_of(' ') + 1);
  }

  testsupport::TempTree tree_;
  void* module_ = nullptr;
  CK_FUNCTION_LIST* p11_ = nullptr;
};

TEST_F(LateReader, IsFoundWhileDetectLasts) {
  for (CK_SLOT_ID slot = 1; slot <= 6; ++slot) {
    EXPECT_EQ(Description(slot), slot <= 3 ? "Virtual PCD 00 00" : "Virtual PCD 00 01") << slot;
  }
  EXPECT_FALSE(Has(7));
  ASSERT_EQ(RunProgram({VRN_ADD_LATE_READER}), 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!Has(12) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(Has(12)) << "no slots for the late readers";
  for (CK_SLOT_ID slot = 7; slot <= 12; ++slot) {
    EXPECT_EQ(Description(slot), slot <= 9 ? "Late PCD 00 00" : "Late PCD 00 01") << slot;
  }
  // The readers of the start keep their slots.
  EXPECT_EQ(Description(1), "Virtual PCD 00 00");
}

}  // namespace
