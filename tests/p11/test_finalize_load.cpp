// C_Finalize while other threads are inside calls, as applications do at
// exit: finalisation waits for the calls in flight, later calls are refused,
// and nothing is freed under a running call (ASan and TSan watch).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/pkcs11/pkcs11_api.h"
#include "p11/cryptoki.h"
#include "p11/testtoken/test_token.h"
#include "tests/support/support.h"

namespace {

bool Expected(CK_RV rv) { return rv == CKR_OK || rv == CKR_CRYPTOKI_NOT_INITIALIZED; }

// One client's loop over the session calls until the module is gone.
void Client(std::atomic<int>* calls, std::atomic<int>* unexpected) {
  for (;;) {
    CK_SESSION_HANDLE session = 0;
    CK_RV rv = C_OpenSession(200, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (rv == CKR_CRYPTOKI_NOT_INITIALIZED) return;
    const CK_RV results[] = {
        rv,
        [&] {
          CK_SESSION_INFO info;
          return C_GetSessionInfo(session, &info);
        }(),
        C_FindObjectsInit(session, nullptr, 0),
        [&] {
          CK_OBJECT_HANDLE found[8];
          CK_ULONG count = 0;
          return C_FindObjects(session, found, 8, &count);
        }(),
        C_FindObjectsFinal(session),
        [&] {
          CK_ULONG count = 0;
          return C_GetSlotList(CK_TRUE, nullptr, &count);
        }(),
        C_CloseSession(session),
    };
    for (CK_RV one : results) {
      ++*calls;
      if (!Expected(one)) {
        if (unexpected->fetch_add(1) == 0) ADD_FAILURE() << "answered 0x" << std::hex << one;
      }
      if (one == CKR_CRYPTOKI_NOT_INITIALIZED) return;
    }
  }
}

TEST(FinalizeUnderLoad, WaitsForCallsInFlightAndRefusesNewOnes) {
  // Links the test token kind, which the module then inserts at slot 200.
  void (*volatile linked)(CCryptoKi&) = &TestTokensInsert;
  ASSERT_NE(linked, nullptr);
  testsupport::TempTree tree;
  testsupport::WriteConfigFile(true,
                               "[Smart Card Reader]\nDetect=0\n[Test Tokens]\n1=Load,1234,87654321,seed\n");
  for (int round = 0; round < 25; ++round) {
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    std::atomic<int> calls{0}, unexpected{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) clients.emplace_back(Client, &calls, &unexpected);
    while (calls.load() < 40) std::this_thread::yield();
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(unexpected.load(), 0) << "round " << round;
    CK_ULONG count = 0;
    EXPECT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
  }
}

}  // namespace
