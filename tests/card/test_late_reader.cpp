// The built module on the card test bench: a reader that pcscd gains after
// C_Initialize gets its three slots at the next detection while the
// detection time lasts. Runs inside the bench's harness.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/pkcs11/pkcs11_api.h"
#include "tests/card/module_client.h"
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
    ASSERT_NO_FATAL_FAILURE(client_.Load());
  }
  bool Has(CK_SLOT_ID id) { return ModuleClient::Has(client_.Slots(false), id); }

  testsupport::TempTree tree_;
  ModuleClient client_;
};

TEST_F(LateReader, IsFoundWhileDetectLasts) {
  for (CK_SLOT_ID slot = 1; slot <= 6; ++slot) {
    EXPECT_EQ(client_.Description(slot), slot <= 3 ? "Virtual PCD 00 00" : "Virtual PCD 00 01") << slot;
  }
  EXPECT_FALSE(Has(7));
  ASSERT_EQ(RunProgram({VRN_ADD_LATE_READER}), 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!Has(12) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(Has(12)) << "no slots for the late readers";
  for (CK_SLOT_ID slot = 7; slot <= 12; ++slot) {
    EXPECT_EQ(client_.Description(slot), slot <= 9 ? "Late PCD 00 00" : "Late PCD 00 01") << slot;
  }
  // The readers of the start keep their slots.
  EXPECT_EQ(client_.Description(1), "Virtual PCD 00 00");
}

}  // namespace
