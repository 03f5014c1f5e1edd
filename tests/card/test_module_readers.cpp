// The built module with the test PC/SC library: a reader that appears after
// C_Initialize gets its slots while the detection time lasts, and its card
// reaches a blocking C_WaitForSlotEvent.
#include <dlfcn.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/pkcs11/pkcs11_api.h"
#include "tests/card/card_fixture.h"
#include "tests/card/module_client.h"

namespace {

constexpr const char* kAtr = "3B9F96801FC00068104405014649534531C80100008F";

class ModuleReaders : public CardTest {
 protected:
  void TearDown() override {
    client_.Unload();
    CardTest::TearDown();
  }

  ModuleClient client_;
};

TEST_F(ModuleReaders, ALateReaderIsFoundWhileDetectLasts) {
  // Detections at the start and at the 30th poll, three seconds later.
  Machine("[Smart Card Reader]\nPoll=100\nDetect=4\n");
  ASSERT_NO_FATAL_FAILURE(client_.Load());
  EXPECT_EQ(client_.Description(1), "Empty Slot");
  Fake("reader Late Reader");
  Fake(std::string("card 0 ") + kAtr);
  auto event = std::async(std::launch::async, [this] {
    CK_SLOT_ID slot = 0;
    CK_RV rv = client_.p11->C_WaitForSlotEvent(0, &slot, nullptr);
    return std::make_pair(rv, slot);
  });
  ASSERT_EQ(event.wait_for(std::chrono::seconds(6)), std::future_status::ready);
  EXPECT_EQ(event.get(), std::make_pair(static_cast<CK_RV>(CKR_OK), static_cast<CK_SLOT_ID>(1)));
  for (CK_SLOT_ID slot = 1; slot <= 3; ++slot) EXPECT_EQ(client_.Description(slot), "Late Reader") << slot;
  std::vector<CK_SLOT_ID> present = client_.Slots(true);
  EXPECT_TRUE(ModuleClient::Has(present, 1));
  EXPECT_FALSE(ModuleClient::Has(present, 2));
  // The detection time is over: a further reader gets no slots.
  Fake("reader Later Reader");
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_EQ(client_.Description(4), "Empty Slot");
}

TEST_F(ModuleReaders, DetectZeroGivesNoReaderSlots) {
  Machine("[Smart Card Reader]\nDetect=0\n");
  Fake("reader Reader A");
  ASSERT_NO_FATAL_FAILURE(client_.Load());
  EXPECT_EQ(client_.Description(1), "Empty Slot");
}

// A machine without a running pcscd: the real PC/SC library finds no
// service, and C_Initialize asks once (a count of 1 never sleeps) and does
// not fail.
TEST_F(ModuleReaders, NoPcscServiceMeansNoReaders) {
  testsupport::WriteFile(tree_.Path("machine/etc/vrn/vrn.ini"),
                         "[Smart Card Reader]\nPoll=100\n[Pkcs11]\nWaitForSmartCardService=1\n");
  ASSERT_EQ(setenv("PCSCLITE_CSOCK_NAME", tree_.Path("run/pcscd.comm").c_str(), 1), 0);
  auto start = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(client_.Load());
  unsetenv("PCSCLITE_CSOCK_NAME");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(client_.Description(1), "Empty Slot");
  EXPECT_FALSE(ModuleClient::Has(client_.Slots(false), 4));
  // Polling rounds go by without a service, and the end is prompt.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(client_.p11->C_Finalize(nullptr), CKR_OK);
  client_.p11 = nullptr;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// Start-up asks whether pcscd answers, lists the readers several times and
// asks each reader for its card: the library is loaded once for all of it,
// and one context serves it all (each costs pcscd a connection and a
// thread). The readers keep it for their presence queries; a reader's
// connection context waits for its first card.
TEST_F(ModuleReaders, InitializeLoadsThePcscLibraryOnce) {
  const std::string trace = tree_.Path("module-trace.txt");
  Machine("[Smart Card Reader]\nPoll=100\n[Pkcs11]\nWaitForSmartCardService=3\n[Trace]\nFile=" + trace +
          "\n");
  Fake("reader Reader A");
  Fake("reader Reader B");
  ClearFakeLog();
  ASSERT_NO_FATAL_FAILURE(client_.Load());
  const std::string calls = FakeLog();
  const std::string log = testsupport::ReadFile(trace);
  EXPECT_EQ(CountLines(log, std::string("PCSC - Library '") + VRN_FAKE_PCSC + "' loaded"), 1) << log;
  EXPECT_EQ(CountLines(calls, "SCardListReaders"), 1) << calls;
  EXPECT_EQ(CountLines(calls, "SCardEstablishContext"), 1) << calls;
  EXPECT_EQ(CountLines(calls, "SCardReleaseContext"), 0) << calls;
  EXPECT_EQ(client_.Description(1), "Reader A");
  EXPECT_EQ(client_.Description(4), "Reader B");
  client_.Unload();
  // What start-up took it gave back; the readers' own went at the end.
  const std::string all = FakeLog();
  EXPECT_EQ(CountLines(all, "SCardEstablishContext"), CountLines(all, "SCardReleaseContext")) << all;
}

// Application threads ask for slot and token information while cards come
// and go under the polling thread (run again under ThreadSanitizer).
TEST_F(ModuleReaders, PresenceQuestionsWhileCardsComeAndGo) {
  Machine("[Smart Card Reader]\nPoll=20\n");
  Fake("reader Reader A");
  Fake(std::string("card 0 ") + kAtr);
  ASSERT_NO_FATAL_FAILURE(client_.Load());
  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};
  auto ask = [&] {
    while (!stop) {
      CK_SLOT_INFO slot{};
      CK_TOKEN_INFO token{};
      CK_RV rv = client_.p11->C_GetSlotInfo(1, &slot);
      if (rv != CKR_OK) ++unexpected;
      rv = client_.p11->C_GetTokenInfo(1, &token);
      if (rv != CKR_OK && rv != CKR_TOKEN_NOT_PRESENT) ++unexpected;
      CK_ULONG count = 0;
      if (client_.p11->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK) ++unexpected;
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back(ask);
  for (int i = 0; i < 20; ++i) {
    Fake(i % 2 == 0 ? "eject 0" : std::string("card 0 ") + kAtr);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(unexpected.load(), 0);
}

}  // namespace
