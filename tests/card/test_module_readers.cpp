// The built module with the test PC/SC library: a reader that appears after
// C_Initialize gets its slots while the detection time lasts, and its card
// reaches a blocking C_WaitForSlotEvent.
#include <dlfcn.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/pkcs11.h"
#include "tests/card/card_fixture.h"

namespace {

constexpr const char* kAtr = "3B9F96801FC00068104405014649534531C80100008F";

class ModuleReaders : public CardTest {
 protected:
  void Load() {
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
    CardTest::TearDown();
  }
  std::vector<CK_SLOT_ID> Slots(bool tokenPresent) {
    CK_ULONG count = 0;
    EXPECT_EQ(p11_->C_GetSlotList(tokenPresent, nullptr, &count), CKR_OK);
    std::vector<CK_SLOT_ID> ids(count);
    EXPECT_EQ(p11_->C_GetSlotList(tokenPresent, ids.data(), &count), CKR_OK);
    ids.resize(count);
    return ids;
  }
  // The description, without its padding; padded ids answer as the empty slot.
  std::string Description(CK_SLOT_ID slot) {
    CK_SLOT_INFO info{};
    EXPECT_EQ(p11_->C_GetSlotInfo(slot, &info), CKR_OK);
    std::string text(reinterpret_cast<char*>(info.slotDescription), sizeof info.slotDescription);
    return text.substr(0, text.find_last_not_of(' ') + 1);
  }
  static bool Has(const std::vector<CK_SLOT_ID>& ids, CK_SLOT_ID id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }

  void* module_ = nullptr;
  CK_FUNCTION_LIST* p11_ = nullptr;
};

TEST_F(ModuleReaders, ALateReaderIsFoundWhileDetectLasts) {
  // Detections at the start and at the 30th poll, three seconds later.
  Machine("[Smart Card Reader]\nPoll=100\nDetect=4\n");
  Load();
  EXPECT_EQ(Description(1), "Empty Slot");
  Fake("reader Late Reader");
  Fake(std::string("card 0 ") + kAtr);
  auto event = std::async(std::launch::async, [this] {
    CK_SLOT_ID slot = 0;
    CK_RV rv = p11_->C_WaitForSlotEvent(0, &slot, nullptr);
    return std::make_pair(rv, slot);
  });
  ASSERT_EQ(event.wait_for(std::chrono::seconds(6)), std::future_status::ready);
  EXPECT_EQ(event.get(), std::make_pair(static_cast<CK_RV>(CKR_OK), static_cast<CK_SLOT_ID>(1)));
  for (CK_SLOT_ID slot = 1; slot <= 3; ++slot) EXPECT_EQ(Description(slot), "Late Reader") << slot;
  std::vector<CK_SLOT_ID> present = Slots(true);
  EXPECT_TRUE(Has(present, 1));
  EXPECT_FALSE(Has(present, 2));
  // The detection time is over: a further reader gets no slots.
  Fake("reader Later Reader");
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_EQ(Description(4), "Empty Slot");
}

TEST_F(ModuleReaders, DetectZeroGivesNoReaderSlots) {
  Machine("[Smart Card Reader]\nDetect=0\n");
  Fake("reader Reader A");
  Load();
  EXPECT_EQ(Description(1), "Empty Slot");
}

}  // namespace
