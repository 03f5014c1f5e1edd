// The PC/SC reader on the real stack of the card test bench (pcsc-lite,
// pcscd, the virtual reader, the simulated card): the card's answer to reset,
// a command in one transaction, another application holding the card, and a
// card pulled during a call. Runs inside the bench's harness.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/base/brand.h"
#include "common/base/trace.h"
#include "p11/card/card_settings.h"
#include "p11/card/reader_pcsc.h"
#include "tests/card/run_program.h"
#include "tests/support/support.h"

namespace {

const std::vector<uint8_t> kAtr = {0x3B, 0x9F, 0x94, 0x80, 0x1F, 0xC3, 0x00, 0x68, 0x11, 0x44, 0x05,
                                   0x01, 0x46, 0x49, 0x53, 0x45, 0x31, 0xC8, 0x01, 0x00, 0x00, 0x8F};
const uint8_t kSelectMf[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};

class ReaderBench : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* reader = std::getenv("SIM_READER0");
    ASSERT_NE(reader, nullptr) << "run through tests/sim/harness";
    readerName_ = reader;
    BrandInitializeFrom("/usr/lib/vrn/vrn.so");
    CardSettingsGet().ResetDefaults();
    TraceSetFile(tree_.Path("trace.txt").c_str());
  }
  void TearDown() override { TraceSetFile(nullptr); }
  bool Traced(const std::string& text) {
    return testsupport::ReadFile(tree_.Path("trace.txt")).find(text) != std::string::npos;
  }
  CK_RV Select(CReader& reader, std::vector<uint8_t>* answer) {
    uint8_t response[258];
    size_t length = sizeof response;
    CK_RV rv = reader.ConnectAndTransmit(kSelectMf, sizeof kSelectMf, response, &length, 500);
    if (rv == CKR_OK) answer->assign(response, response + length);
    return rv;
  }

  testsupport::TempTree tree_;
  std::string readerName_;
};

TEST_F(ReaderBench, AnswerToResetAndACommandInOneTransaction) {
  CReaderPCSC reader(readerName_.c_str());
  ASSERT_TRUE(reader.Initialize());
  ASSERT_TRUE(reader.CheckCardPresent());
  reader.BeginUse(true);
  uint8_t atr[36];
  size_t length = sizeof atr;
  ASSERT_EQ(reader.ConnectAndOpenCard(atr, &length), CKR_OK);
  EXPECT_EQ(std::vector<uint8_t>(atr, atr + length), kAtr);
  std::vector<uint8_t> answer;
  ASSERT_EQ(Select(reader, &answer), CKR_OK);
  ASSERT_GE(answer.size(), 2u);
  // The file's FCI waits behind 61xx (T=0) or comes at once with 9000.
  uint8_t sw1 = answer[answer.size() - 2];
  EXPECT_TRUE(sw1 == 0x61 || (sw1 == 0x90 && answer.back() == 0x00)) << static_cast<int>(sw1);
  reader.EndUse();
  EXPECT_TRUE(Traced("PCSC - Connect shared session towards reader '" + readerName_ + "' ..."));
  EXPECT_TRUE(Traced("PCSC - Reader '" + readerName_ + "' disconnected"));
  EXPECT_TRUE(Traced("PCSC - Card opened, ATR 22 bytes"));
}

// Another application holds the card exclusively: the reader tries once a
// second for LockTimeout attempts, then gives up; when the card is free it
// connects again.
TEST_F(ReaderBench, AnExclusiveHolderIsWaitedForUpToLockTimeout) {
  CardSettingsGet().lockTimeout = 2;
  CReaderPCSC reader(readerName_.c_str());
  ASSERT_TRUE(reader.Initialize());
  ASSERT_TRUE(reader.CheckCardPresent());
  CReaderPCSC holder(readerName_.c_str());
  CardSettingsGet().mode = 0;  // exclusive, no transaction
  ASSERT_TRUE(holder.Initialize());
  ASSERT_TRUE(holder.CheckCardPresent());
  holder.BeginUse(true);
  std::vector<uint8_t> answer;
  ASSERT_EQ(Select(holder, &answer), CKR_OK);
  CardSettingsGet().mode = 1;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Select(reader, &answer), CKR_TOKEN_NOT_PRESENT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_TRUE(Traced("PCSC - Connecting reader '" + readerName_ + "' failed ... (1 of 2)"));
  EXPECT_TRUE(Traced("PCSC - Connecting reader '" + readerName_ + "' failed ... breaking"));
  CardSettingsGet().mode = 0;
  holder.EndUse();
  CardSettingsGet().mode = 1;
  ASSERT_TRUE(reader.CheckCardPresent());
  EXPECT_EQ(Select(reader, &answer), CKR_OK);
}

TEST_F(ReaderBench, ACardPulledDuringACallIsNoToken) {
  CReaderPCSC reader(readerName_.c_str());
  ASSERT_TRUE(reader.Initialize());
  ASSERT_TRUE(reader.CheckCardPresent());
  reader.BeginUse(true);
  std::vector<uint8_t> answer;
  ASSERT_EQ(Select(reader, &answer), CKR_OK);
  ASSERT_EQ(RunProgram({"simctl", "remove"}), 0);
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    gone = !reader.CheckCardPresent();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(gone);
  EXPECT_EQ(Select(reader, &answer), CKR_TOKEN_NOT_PRESENT);
  reader.EndUse();
  EXPECT_TRUE(Traced("ReaderPCSC - Card status changed for '" + readerName_ + "' (OUT)"));
  ASSERT_EQ(RunProgram({"simctl", "insert"}), 0);
  ASSERT_TRUE(reader.CheckCardPresent());
  EXPECT_EQ(Select(reader, &answer), CKR_OK);
}

}  // namespace
