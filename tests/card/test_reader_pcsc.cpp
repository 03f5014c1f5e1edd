// The PC/SC reader over the test PC/SC library: the call sequence of each
// connection mode, protocols, failures, recovery and the library's loading.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/base/trace.h"
#include "p11/card/card_settings.h"
#include "p11/card/reader_pcsc.h"
#include "tests/card/card_fixture.h"

namespace {

// 22 bytes, written as 44 hex digits. The answer-to-reset test relies on that length and on the
// first and last bytes, 3B and 8F, so a different value here means changing those checks too.
constexpr const char* kAtr = "3B9F96801FC00068104405014649534531C80100008F";
// The fake library logs this command as 00A4000C023F00, and the failure trace gives its size as "7
// bytes". Both are spelled out in the expectations below, so the array can't change without them.
const uint8_t kSelect[] = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};

// Drives the real reader class against a scripted fake PC/SC library. Fake() sends the script one
// instruction, FakeLog() gives back the calls that reached the library, and Traced() looks in the
// module's own trace. A typical test scripts the card, opens a reader, asks for presence, clears
// the log and then checks what a single use did.
class ReaderPcscTest : public CardTest {
 protected:
  // The base fixture runs first, as the script instructions need what it sets up. Each test then
  // starts with one reader holding a card, and may override either with a later instruction, as
  // the T=0 and eject tests do.
  void SetUp() override {
    CardTest::SetUp();
    Fake("reader Reader A");
    Fake(std::string("card 0 ") + kAtr);
  }

  // Uses EXPECT because ASSERT can't be used in a function that returns a value. A failed
  // initialisation is therefore reported, but the test goes on with the reader; tests that want a
  // failure construct CReaderPCSC themselves.
  std::unique_ptr<CReaderPCSC> Open(const char* name = "Reader A") {
    auto reader = std::make_unique<CReaderPCSC>(name);
    EXPECT_TRUE(reader->Initialize());
    return reader;
  }

  // Sends one command through the connect-and-transmit path, so the reader's mode decides what
  // happens around it. The length goes in as the buffer's capacity and comes back as the size of
  // the answer. On failure the caller's vector stays as it was.
  CK_RV Send(CReader& reader, const uint8_t* apdu, size_t n, std::vector<uint8_t>* answer = nullptr) {
    uint8_t response[258];
    size_t length = sizeof response;
    CK_RV rv = reader.ConnectAndTransmit(apdu, n, response, &length, 500);
    if (answer != nullptr && rv == CKR_OK) answer->assign(response, response + length);
    return rv;
  }

  // The calls the reader made, without the presence queries and contexts.
  std::vector<std::string> CardCalls() {
    // Splits the log into lines and keeps their order, so that tests can compare the whole
    // sequence. It relies on every log line ending in a newline: end + 1 is then either the next
    // line's start or the log's size, which ends the loop.
    std::vector<std::string> calls;
    std::string log = FakeLog();
    size_t start = 0;
    while (start < log.size()) {
      size_t end = log.find('\n', start);
      std::string line = log.substr(start, end - start);
      start = end + 1;
      // rfind with position 0 matches only at the start of the line, so it works as a prefix test.
      // Whatever doesn't begin with one of these three names stays in the list and counts in the
      // exact comparisons.
      if (line.rfind("SCardGetAttrib", 0) == 0 || line.rfind("SCardEstablish", 0) == 0 ||
          line.rfind("SCardReleaseContext", 0) == 0) {
        continue;
      }
      calls.push_back(line);
    }
    return calls;
  }
};

// Leaves mode and protocol at the fixture's settings. In PC/SC terms share=2 is a shared
// connection, protocols=3 offers T=0 and T=1 together, and disposition=0 leaves the card as it is,
// without a reset.
TEST_F(ReaderPcscTest, SharedModeIsOneTransactionPerUse) {
  auto reader = Open();
  ASSERT_TRUE(reader->CheckCardPresent());
  ClearFakeLog();
  ASSERT_EQ(Send(*reader, kSelect, sizeof kSelect), CKR_OK);
  EXPECT_EQ(CardCalls(), (std::vector<std::string>{
                             "SCardConnect Reader A share=2 protocols=3",
                             "SCardBeginTransaction",
                             "SCardTransmit T1 00A4000C023F00",
                             "SCardEndTransaction disposition=0",
                             "SCardDisconnect disposition=0",
                         }));
  // Kept for a handler call: one transaction for all its commands.
  ClearFakeLog();
  // Without this bracket the two sends would log ten lines, five each as above. Inside it they log
  // six, and since the reader can't know which command is the last, the closing calls come with
  // EndUse(); the log is read only after that.
  reader->BeginUse(true);
  ASSERT_EQ(Send(*reader, kSelect, sizeof kSelect), CKR_OK);
  ASSERT_EQ(Send(*reader, kSelect, sizeof kSelect), CKR_OK);
  reader->EndUse();
  EXPECT_EQ(CardCalls(), (std::vector<std::string>{
                             "SCardConnect Reader A share=2 protocols=3",
                             "SCardBeginTransaction",
                             "SCardTransmit T1 00A4000C023F00",
                             "SCardTransmit T1 00A4000C023F00",
                             "SCardEndTransaction disposition=0",
                             "SCardDisconnect disposition=0",
                         }));
  EXPECT_TRUE(Traced("PCSC - Reader 'Reader A' connected with T=1"));
  EXPECT_TRUE(Traced("PCSC - Reader 'Reader A' disconnected"));
}

TEST_F(ReaderPcscTest, ModesAndProtocols) {
  // Each case gives the calls of a first and a second use of the same reader. Mode 0 connects
  // exclusively (share=1) and disconnects every time. Modes 3 and 2 keep the connection, shared
  // and exclusive, so their second use is a reconnect with init=1, a card reset. Only the shared
  // mode needs transactions. The protocol becomes a bit mask: 1 gives 2, while -1 and 7 both give
  // 3.
  struct Case {
    uint32_t mode;
    int32_t protocol;
    std::vector<std::string> first;
    std::vector<std::string> second;
  } cases[] = {
      {0,
       -1,
       {"SCardConnect Reader A share=1 protocols=3", "SCardTransmit T1 00A4000C023F00",
        "SCardDisconnect disposition=0"},
       {"SCardConnect Reader A share=1 protocols=3", "SCardTransmit T1 00A4000C023F00",
        "SCardDisconnect disposition=0"}},
      {3,
       1,
       {"SCardConnect Reader A share=2 protocols=2", "SCardBeginTransaction",
        "SCardTransmit T1 00A4000C023F00", "SCardEndTransaction disposition=0"},
       {"SCardReconnect share=2 protocols=2 init=1", "SCardBeginTransaction",
        "SCardTransmit T1 00A4000C023F00", "SCardEndTransaction disposition=0"}},
      {2,
       7,
       {"SCardConnect Reader A share=1 protocols=3", "SCardTransmit T1 00A4000C023F00"},
       {"SCardReconnect share=1 protocols=3 init=1", "SCardTransmit T1 00A4000C023F00"}},
  };
  for (const Case& c : cases) {
    CardSettingsGet().mode = c.mode;
    CardSettingsGet().protocol = c.protocol;
    // A new reader for each case, made after the settings. The previous one is destroyed at the
    // end of its iteration, so the calls of its teardown are in the log before the clearing below
    // and can't mix with this case.
    auto reader = Open();
    ASSERT_TRUE(reader->CheckCardPresent());
    ClearFakeLog();
    ASSERT_EQ(Send(*reader, kSelect, sizeof kSelect), CKR_OK);
    EXPECT_EQ(CardCalls(), c.first) << "mode " << c.mode;
    ClearFakeLog();
    ASSERT_EQ(Send(*reader, kSelect, sizeof kSelect), CKR_OK);
    EXPECT_EQ(CardCalls(), c.second) << "mode " << c.mode;
  }
}

TEST_F(ReaderPcscTest, ATZeroCardGetsTheLibrarysT0Structure) {
  // Describes card 0 again, replacing the fixture's card with one that speaks T=0. Setting 0 must
  // then reach the library as protocol mask 1, and the T0 in the transmit line shows that the send
  // structure follows the protocol actually connected.
  Fake(std::string("card 0 ") + kAtr + " t0");
  CardSettingsGet().protocol = 0;
  auto reader = Open();
  ASSERT_TRUE(reader->CheckCardPresent());
  ClearFakeLog();
  ASSERT_EQ(Send(*reader, kSelect, sizeof kSelect), CKR_OK);
  EXPECT_EQ(CountLines(FakeLog(), "SCardConnect Reader A share=2 protocols=1"), 1);
  EXPECT_EQ(CountLines(FakeLog(), "SCardTransmit T0 00A4000C023F00"), 1) << FakeLog();
  EXPECT_EQ(reader->protocol(), 0);
  EXPECT_TRUE(Traced("PCSC - Reader 'Reader A' connected with T=0"));
}

TEST_F(ReaderPcscTest, OpenCardGivesTheAnswerToReset) {
  // The value's low byte comes first, so FE 00 00 00 reads as 254, the limit expected from
  // maxTransfer() at the end.
  Fake("attr 0x30125 FE000000");
  auto reader = Open();
  ASSERT_TRUE(reader->CheckCardPresent());
  uint8_t atr[36];
  size_t length = sizeof atr;
  // The length is both input and output: 36 bytes of room go in, 22 bytes used come back.
  ASSERT_EQ(reader->ConnectAndOpenCard(atr, &length), CKR_OK);
  EXPECT_EQ(length, 22u);
  EXPECT_EQ(atr[0], 0x3B);
  EXPECT_EQ(atr[21], 0x8F);
  EXPECT_TRUE(Traced("PCSC - Card opened, ATR 22 bytes (34,2)"));
  // The reader's IFSD lowers the largest transfer.
  EXPECT_EQ(reader->maxTransfer(), 254u);
  EXPECT_FALSE(reader->hasPinPad());
}

TEST_F(ReaderPcscTest, OpenCardFailures) {
  // In the first case SCardStatus itself succeeds and only the reported state rules the card out,
  // so the trace shows a card status and no rc. In the other two the call fails, and its code
  // decides between a missing token and a device error.
  struct Case {
    const char* script;
    CK_RV rv;
    const char* trace;
  } cases[] = {
      {"status-state 0x2", CKR_TOKEN_NOT_PRESENT,
       "PCSC - Open card failed for reader 'Reader A', card status 2"},
      {"fail SCardStatus 0x80100069", CKR_TOKEN_NOT_PRESENT,
       "PCSC - Open card failed for reader 'Reader A', rc = 0x80100069 (Fake error 80100069)"},
      {"fail SCardStatus 0x80100016", CKR_DEVICE_ERROR,
       "PCSC - Open card failed for reader 'Reader A', rc = 0x80100016 (Fake error 80100016)"},
  };
  for (const Case& c : cases) {
    // Puts the normal state back, since the first case's state would otherwise still hold in the
    // later ones. In the first case the script line that follows overrides it again.
    Fake("status-state 0x34");
    Fake(c.script);
    auto reader = Open();
    ASSERT_TRUE(reader->CheckCardPresent());
    uint8_t atr[36];
    size_t length = sizeof atr;
    EXPECT_EQ(reader->ConnectAndOpenCard(atr, &length), c.rv) << c.script;
    EXPECT_TRUE(Traced(c.trace)) << c.script;
  }
}

TEST_F(ReaderPcscTest, TransmitFailuresAreMapped) {
  struct Case {
    const char* code;
    CK_RV rv;
  } cases[] = {
      {"0x80100069", CKR_TOKEN_NOT_PRESENT},
      {"0x80100016", CKR_DEVICE_ERROR},
      {"0x8010002f", CKR_DEVICE_ERROR},
  };
  auto reader = Open();
  ASSERT_TRUE(reader->CheckCardPresent());
  for (const Case& c : cases) {
    // A fail instruction without a count hits one call and is then used up. That is why the send
    // after the loop succeeds without anything being reset.
    Fake(std::string("fail SCardTransmit ") + c.code);
    EXPECT_EQ(Send(*reader, kSelect, sizeof kSelect), c.rv) << c.code;
    // Skips the "0x" of the script's code, as the expected text already has it. The trace prints
    // hex digits in lower case, so a code with letters has to be written that way in the table,
    // like 0x8010002f.
    std::string line =
        std::string("PCSC - Send command (7 bytes) failed for reader 'Reader A', rc = 0x") + (c.code + 2);
    EXPECT_TRUE(Traced(line)) << line;
  }
  // Still usable afterwards.
  std::vector<uint8_t> answer;
  // 6A82 is an error status from the card, yet the transmission worked, so the result is CKR_OK
  // and the two bytes reach the caller. Judging status words is left to the layers above the
  // reader.
  Fake("respond 6A82");
  EXPECT_EQ(Send(*reader, kSelect, sizeof kSelect, &answer), CKR_OK);
  EXPECT_EQ(answer, (std::vector<uint8_t>{0x6A, 0x82}));
}

TEST_F(ReaderPcscTest, AFaultInsideTheLibraryIsAFailure) {
  auto reader = Open();
  ASSERT_TRUE(reader->CheckCardPresent());
  // Makes the library call throw instead of returning a code. The exception must end inside the
  // reader and come out as a return value, since callers only look at the CK_RV.
  Fake("throw SCardTransmit");
  EXPECT_EQ(Send(*reader, kSelect, sizeof kSelect), CKR_DEVICE_ERROR);
  EXPECT_TRUE(Traced("PCSC - Exception"));
}

TEST_F(ReaderPcscTest, NoCardNoConnection) {
  // The card goes before the reader is opened, so the reader never sees it. The send must then be
  // refused on the presence result alone, before any connection is tried.
  Fake("eject 0");
  auto reader = Open();
  EXPECT_FALSE(reader->CheckCardPresent());
  ClearFakeLog();
  EXPECT_EQ(Send(*reader, kSelect, sizeof kSelect), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(CountLines(FakeLog(), "SCardConnect"), 0);
}

TEST_F(ReaderPcscTest, PresenceChangesAreTraced) {
  auto reader = Open();
  EXPECT_TRUE(reader->CheckCardPresent());
  // The second query finds the same state and must not be traced again: three queries give one IN
  // line and one OUT line. The first query counts as a change, as nothing was known before it.
  EXPECT_TRUE(reader->CheckCardPresent());
  Fake("eject 0");
  EXPECT_FALSE(reader->CheckCardPresent());
  std::string trace = TraceText();
  EXPECT_EQ(CountLines(trace, "ReaderPCSC - Card status changed for 'Reader A' (IN)"), 1);
  EXPECT_EQ(CountLines(trace, "ReaderPCSC - Card status changed for 'Reader A' (OUT)"), 1);
  // Presence is asked on its own context, never the connection's.
  EXPECT_TRUE(Traced("PCSC - Reader 'Reader A' available ("));
}

TEST_F(ReaderPcscTest, AnotherHolderIsWaitedForUpToLockTimeout) {
  CardSettingsGet().lockTimeout = 2;
  auto reader = Open();
  ASSERT_TRUE(reader->CheckCardPresent());
  // A count of 0 keeps the failure in force for every later call. That lets one instruction serve
  // both the two attempts here and the single attempt after the time-out is set to 0.
  Fake("fail SCardConnect 0x8010000B 0");
  ClearFakeLog();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Send(*reader, kSelect, sizeof kSelect), CKR_TOKEN_NOT_PRESENT);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(CountLines(FakeLog(), "SCardConnect fails"), 2);
  // Two attempts have one pause between them, of about a second. The lower bound leaves some slack
  // for timer precision, and the upper one shows that no second pause follows the last attempt,
  // which is traced as "breaking" and not as "(2 of 2)".
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  EXPECT_TRUE(Traced("PCSC - Connecting reader 'Reader A' failed ... (1 of 2)"));
  EXPECT_TRUE(Traced("PCSC - Connecting reader 'Reader A' failed ... breaking"));
  EXPECT_FALSE(Traced("(2 of 2)"));
  // A lock time-out of 0 (finalisation) gives up after one attempt.
  CardSettingsGet().lockTimeout = 0;
  ASSERT_TRUE(reader->CheckCardPresent());
  ClearFakeLog();
  EXPECT_EQ(Send(*reader, kSelect, sizeof kSelect), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(CountLines(FakeLog(), "SCardConnect fails"), 1);
}

TEST_F(ReaderPcscTest, BeginTransactionFailureDisconnects) {
  auto reader = Open();
  ASSERT_TRUE(reader->CheckCardPresent());
  // The connection already stands when the transaction fails, so the reader has to undo it:
  // exactly one disconnect, and no command sent to a card it doesn't hold.
  Fake("fail SCardBeginTransaction 0x80100069");
  ClearFakeLog();
  EXPECT_EQ(Send(*reader, kSelect, sizeof kSelect), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(CountLines(FakeLog(), "SCardDisconnect disposition=0"), 1);
  EXPECT_EQ(CountLines(FakeLog(), "SCardTransmit"), 0);
  EXPECT_TRUE(Traced("PCSC - Begin transaction 'Reader A' failed, rc = 0x80100069"));
}

TEST_F(ReaderPcscTest, ReaderErrorsRecoverWithNewContexts) {
  CardSettingsGet().reloadOnError = 1;
  auto reader = Open();
  Fake("fail SCardGetStatusChange 0x8010001D");
  // The failed query still answers "no card", although the recovery happens within the same call.
  // The "available" line is counted twice below, once from Open() and once from that recovery; the
  // card shows up again with the next query.
  EXPECT_FALSE(reader->CheckCardPresent());
  EXPECT_TRUE(Traced("ReaderPCSC - Error on reader 'Reader A', rc = 0x8010001d"));
  EXPECT_TRUE(Traced("ReaderPCSC - Will reconnect"));
  EXPECT_EQ(CountLines(TraceText(), "PCSC - Reader 'Reader A' available"), 2);
  EXPECT_TRUE(reader->CheckCardPresent());
  EXPECT_EQ(Send(*reader, kSelect, sizeof kSelect), CKR_OK);
}

// Reloading the library would pull its code from under a reader in a call:
// it waits until no reader is inside one.
TEST_F(ReaderPcscTest, TheLibraryIsReloadedOnlyWhileNoReaderIsInACall) {
  CardSettingsGet().reloadOnError = 2;
  Fake("reader Reader B");
  Fake(std::string("card 1 ") + kAtr);
  auto a = Open("Reader A");
  auto b = Open("Reader B");
  ASSERT_TRUE(a->CheckCardPresent());
  ASSERT_TRUE(b->CheckCardPresent());
  // Keeps reader A in use across the following calls. This is the state that must hold back the
  // reload which reader B's failure asks for.
  a->BeginUse(true);
  ASSERT_EQ(Send(*a, kSelect, sizeof kSelect), CKR_OK);
  // Taken by the next status query, which is reader B's. With A still in use B falls back to
  // reconnecting, so nothing may be unloaded, and A's next send has to work on its kept
  // connection.
  Fake("fail SCardGetStatusChange 0x80100003");
  EXPECT_FALSE(b->CheckCardPresent());
  EXPECT_TRUE(Traced("ReaderPCSC - Will reload all"));
  EXPECT_TRUE(Traced("ReaderPCSC - Other readers in use, will reconnect"));
  EXPECT_FALSE(Traced("unloaded"));
  EXPECT_EQ(Send(*a, kSelect, sizeof kSelect), CKR_OK);
  a->EndUse();
  Fake("fail SCardGetStatusChange 0x80100003");
  EXPECT_FALSE(b->CheckCardPresent());
  EXPECT_TRUE(Traced("unloaded"));
  // The quote and space before "loaded" keep the "unloaded" lines out of the count. The two hits
  // are the first load and the reload. The reference count stays at 2, one for each reader,
  // because a reload replaces the library without changing who holds it.
  EXPECT_EQ(CountLines(TraceText(), "' loaded"), 2);
  EXPECT_EQ(CReaderPCSC::LibraryReferences(), 2);
  EXPECT_TRUE(b->CheckCardPresent());
  EXPECT_EQ(Send(*b, kSelect, sizeof kSelect), CKR_OK);
}

// Application threads transmit through one reader while the polling side's
// reader keeps failing and reloading the library.
TEST_F(ReaderPcscTest, ReloadingBesideTransmissionsDoesNotCrash) {
  CardSettingsGet().reloadOnError = 2;
  Fake("reader Reader B");
  auto a = Open("Reader A");
  auto b = Open("Reader B");
  ASSERT_TRUE(a->CheckCardPresent());
  // Written by the main thread while the sender reads it, hence atomic.
  std::atomic<bool> done{false};
  std::thread sender([&] {
    // Results are ignored on purpose: a reload may disturb a use, and the scripted failure may hit
    // this thread's presence query instead of reader B's. The loop only has to keep calls running
    // beside the reloads.
    while (!done) {
      a->CheckCardPresent();
      Send(*a, kSelect, sizeof kSelect);
    }
  });
  for (int i = 0; i < 50; ++i) {
    Fake("fail SCardGetStatusChange 0x80100003");
    b->CheckCardPresent();
  }
  done = true;
  sender.join();
  // The sender has ended, so from here the calls run alone. The two queries let reader A settle
  // after whatever the last round left behind, and only the send after them must succeed. Still
  // two references at the end means that no reload lost or added one.
  a->CheckCardPresent();
  a->CheckCardPresent();
  EXPECT_EQ(Send(*a, kSelect, sizeof kSelect), CKR_OK);
  EXPECT_EQ(CReaderPCSC::LibraryReferences(), 2);
}

TEST_F(ReaderPcscTest, TheLibraryIsSharedByReference) {
  {
    auto a = Open("Reader A");
    // The same reader name twice: references are counted per reader object, not per name. The
    // inner block destroys both objects before the checks, so the first release traces "1 left"
    // and the second unloads the library.
    auto b = Open("Reader A");
    EXPECT_EQ(CReaderPCSC::LibraryReferences(), 2);
    EXPECT_TRUE(Traced("PCSC - Library load (2 times)"));
  }
  EXPECT_FALSE(CReaderPCSC::LibraryLoaded());
  EXPECT_TRUE(Traced("PCSC - Library unload (1 left)"));
  EXPECT_TRUE(Traced(std::string("PCSC - Library '") + VRN_FAKE_PCSC + "' unloaded"));
}

TEST_F(ReaderPcscTest, TheLibraryNameComesFromTheMachineFileOnly) {
  // The path doesn't exist, so if this setting were used the load would fail and Open() with it.
  // The last check also rules out that the name was tried first and then dropped for the
  // machine's.
  User("[PCSC]\nLibrary=/nonexistent/libpcsc-of-the-user.so\n");
  auto reader = Open();
  EXPECT_TRUE(Traced(std::string("PCSC - Library '") + VRN_FAKE_PCSC + "' loaded"));
  EXPECT_FALSE(Traced("libpcsc-of-the-user"));
}

TEST_F(ReaderPcscTest, LibrariesThatCannotServe) {
  // Two different stages of loading: the first file can't be opened at all, while the second is a
  // real library that loads but lacks the PC/SC functions. Both must end with nothing loaded and
  // no reference held.
  struct Case {
    const char* library;
    const char* trace;
  } cases[] = {
      {"/nonexistent/libpcsc.so", "PCSC - Failed to load library '/nonexistent/libpcsc.so'"},
      {"libc.so.6", "PCSC - Failed to get function 'SCardEstablishContext' from library 'libc.so.6'"},
  };
  for (const Case& c : cases) {
    testsupport::WriteFile(tree_.Path("machine/etc/vrn/vrn.ini"),
                           std::string("[PCSC]\nLibrary=") + c.library);
    CReaderPCSC reader("Reader A");
    EXPECT_FALSE(reader.Initialize()) << c.library;
    EXPECT_TRUE(Traced(c.trace)) << c.library;
    EXPECT_FALSE(CReaderPCSC::LibraryLoaded());
    EXPECT_EQ(CReaderPCSC::LibraryReferences(), 0);
    // After a failed load the list treats PC/SC as disabled.
    size_t size = 0;
    EXPECT_EQ(CReaderPCSC::ListReaders(nullptr, &size), CKR_OK);
    EXPECT_EQ(size, 0u);
    // Until a reader's initialisation loads it again.
    Machine("");
    // Machine("") brings the fake library back, and a new initialisation is enough to recover.
    // This reader goes at the end of the iteration and takes its reference along, so the next case
    // starts with the library unloaded and its own file is read.
    CReaderPCSC again("Reader A");
    EXPECT_TRUE(again.Initialize());
  }
}

TEST_F(ReaderPcscTest, AReaderWithoutContextGivesItsLibraryReferenceBack) {
  // The library loads and only the step after it fails, so a reference has been taken by then. It
  // is checked after the block, once the reader is destroyed.
  Fake("fail SCardEstablishContext 0x8010001D");
  {
    CReaderPCSC reader("Reader A");
    EXPECT_FALSE(reader.Initialize());
    EXPECT_TRUE(Traced("PCSC - Reader 'Reader A' not available, rc = 0x8010001d"));
  }
  EXPECT_EQ(CReaderPCSC::LibraryReferences(), 0);
  EXPECT_FALSE(CReaderPCSC::LibraryLoaded());
}

TEST_F(ReaderPcscTest, DisabledPcscHasNoReaders) {
  Machine("Enable=0\n");
  CReaderPCSC reader("Reader A");
  EXPECT_FALSE(reader.Initialize());
  EXPECT_TRUE(Traced("PCSC - Disabled"));
  // Starts at a value other than 0, so the check below proves that ListReaders wrote the size.
  // Disabled PC/SC is a successful, empty list, not an error, and the service test reports true
  // for it.
  size_t size = 7;
  EXPECT_EQ(CReaderPCSC::ListReaders(nullptr, &size), CKR_OK);
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(CReaderPCSC::IsServiceRunning());
  Machine("");
  CReaderPCSC again("Reader A");
  EXPECT_TRUE(again.Initialize());
}

TEST_F(ReaderPcscTest, ServiceTest) {
  EXPECT_TRUE(CReaderPCSC::IsServiceRunning());
  Fake("fail SCardEstablishContext 0x8010001D");
  EXPECT_FALSE(CReaderPCSC::IsServiceRunning());
  EXPECT_TRUE(Traced("PCSC - Establish context failed, rc = 0x8010001d (Fake error 8010001D)"));
  // Only the code for a missing service, 0x8010001D, counts as not running. Another failure still
  // answers true. No reader exists in this test, so the library must be unloaded again after each
  // question.
  Fake("fail SCardEstablishContext 0x80100001");
  EXPECT_TRUE(CReaderPCSC::IsServiceRunning());
  EXPECT_FALSE(CReaderPCSC::LibraryLoaded());
}

TEST_F(ReaderPcscTest, CallTraceGoesToTheModuleTraceWhenOneIsSet) {
  Machine("CallTrace=1\n");
  auto reader = Open();
  ASSERT_TRUE(reader->CheckCardPresent());
  EXPECT_TRUE(Traced("PCSC - CardGetStatusChange ..."));
  // The text before the call ends in dots, and the one after it adds the result, here 0. The
  // presence round test counts its queries by this second form.
  EXPECT_TRUE(Traced("PCSC - CardGetStatusChange ... 0"));
  // A missing handle never reaches the library.
  EXPECT_EQ(CReaderPCSC::CardTransmit(-1, false, kSelect, sizeof kSelect, nullptr, nullptr),
            static_cast<pcsc::LONG>(0x8010001D));
}

// Each context costs pcscd a connection and a thread: the readers ask
// their presence through one shared context and make their own for
// connecting only when a card is used; the last release gives all back.
TEST_F(ReaderPcscTest, ReadersSharePresenceAndConnectOnTheirOwnContexts) {
  Fake("reader Reader B");
  Fake(std::string("card 1 ") + kAtr);
  ClearFakeLog();
  auto a = Open("Reader A");
  auto b = Open("Reader B");
  ASSERT_TRUE(a->CheckCardPresent());
  ASSERT_TRUE(b->CheckCardPresent());
  EXPECT_EQ(CountLines(FakeLog(), "SCardEstablishContext"), 1) << FakeLog();
  ASSERT_EQ(Send(*a, kSelect, sizeof kSelect), CKR_OK);
  ASSERT_EQ(Send(*a, kSelect, sizeof kSelect), CKR_OK);
  EXPECT_EQ(CountLines(FakeLog(), "SCardEstablishContext"), 2) << FakeLog();
  ASSERT_EQ(Send(*b, kSelect, sizeof kSelect), CKR_OK);
  EXPECT_EQ(CountLines(FakeLog(), "SCardEstablishContext"), 3) << FakeLog();
  // Reader A gives back only its own connection context, as B still needs the shared one. When B
  // goes, its own context and the shared one follow, which makes three releases for the three
  // contexts made.
  a.reset();
  EXPECT_EQ(CountLines(FakeLog(), "SCardReleaseContext"), 1) << FakeLog();
  EXPECT_TRUE(b->CheckCardPresent());
  b.reset();
  EXPECT_EQ(CountLines(FakeLog(), "SCardReleaseContext"), 3) << FakeLog();
  EXPECT_FALSE(CReaderPCSC::LibraryLoaded());
}

// One context per reader, made at its initialisation, for presence and
// connection alike.
TEST_F(ReaderPcscTest, SingleConnectionUsesTheReadersOneContextForBoth) {
  // Has to be set before Open(), because the choice is made when the reader is initialised.
  CardSettingsGet().singleConnection = true;
  ClearFakeLog();
  auto reader = Open();
  EXPECT_TRUE(Traced("PCSC - Single reader connection"));
  EXPECT_EQ(CountLines(FakeLog(), "SCardEstablishContext"), 1);
  ASSERT_TRUE(reader->CheckCardPresent());
  ASSERT_EQ(Send(*reader, kSelect, sizeof kSelect), CKR_OK);
  EXPECT_EQ(CountLines(FakeLog(), "SCardEstablishContext"), 1) << FakeLog();
  reader.reset();
  EXPECT_EQ(CountLines(FakeLog(), "SCardReleaseContext"), 1);
}

// A shared context the service no longer knows is made anew at the next
// query, also without ReloadOnError; other failures keep it.
TEST_F(ReaderPcscTest, ALostPresenceContextIsMadeAnew) {
  // The number of contexts expected to be released and made again over two queries, the failing
  // one and the next. 0x80100009 concerns the reader name and not the context, so the context is
  // kept and the count is 0.
  struct Case {
    const char* code;
    int contexts;
  } cases[] = {{"0x80100003", 1}, {"0x8010001D", 1}, {"0x8010001E", 1}, {"0x80100009", 0}};
  auto reader = Open();
  for (const Case& c : cases) {
    ClearFakeLog();
    Fake(std::string("fail SCardGetStatusChange ") + c.code);
    EXPECT_FALSE(reader->CheckCardPresent()) << c.code;
    EXPECT_TRUE(reader->CheckCardPresent()) << c.code;
    EXPECT_EQ(CountLines(FakeLog(), "SCardEstablishContext"), c.contexts) << c.code;
    EXPECT_EQ(CountLines(FakeLog(), "SCardReleaseContext"), c.contexts) << c.code;
  }
}

// In the supervisor's round over all cards one query answers for every
// reader, for the round's own thread only: another thread's answer is
// never older than its question.
TEST_F(ReaderPcscTest, APresenceRoundAsksForAllReadersAtOnce) {
  Machine("CallTrace=1\n");
  Fake("reader Reader B");
  Fake(std::string("card 1 ") + kAtr);
  auto a = Open("Reader A");
  auto b = Open("Reader B");
  // Counts finished, successful status queries by their call trace, which is why CallTrace is
  // switched on. The tests below compare with a starting value, so queries made earlier don't
  // matter.
  auto asked = [this] { return CountLines(TraceText(), "PCSC - CardGetStatusChange ... 0"); };
  const int before = asked();
  {
    CReaderPresenceRound round;
    EXPECT_TRUE(a->CheckCardPresent());
    EXPECT_TRUE(b->CheckCardPresent());
    EXPECT_TRUE(a->CheckCardPresent());
    EXPECT_EQ(asked(), before + 1);
    // The card goes after the round has its answer. The other thread asks for itself and sees it
    // gone, which is the second query.
    Fake("eject 1");
    std::thread other([&] { EXPECT_FALSE(b->CheckCardPresent()); });
    other.join();
    EXPECT_EQ(asked(), before + 2);
    // A nested round joins the outer one: this thread still gets the old answer, "present",
    // without a new query. Only when both have ended does the check below ask again and find the
    // card gone.
    CReaderPresenceRound nested;
    EXPECT_TRUE(b->CheckCardPresent());
    EXPECT_EQ(asked(), before + 2);
  }
  EXPECT_FALSE(b->CheckCardPresent());
  EXPECT_EQ(asked(), before + 3);
  // Two OUT lines for one ejection: the other thread sees the card go, the round's older answer
  // then sets the reader back to present, and the query after the round sees it go again.
  EXPECT_EQ(CountLines(TraceText(), "ReaderPCSC - Card status changed for 'Reader B' (OUT)"), 2);
}

// A reader the service does not know fails the round's one query; then
// each reader asks on its own.
TEST_F(ReaderPcscTest, ARoundWithAnUnknownReaderFallsBackToOneQueryEach) {
  auto a = Open("Reader A");
  // The script has no Reader C, yet opening it succeeds, because initialisation doesn't look the
  // name up. The error appears with the first status query and must be reported for C alone, not
  // for A, which shared the failed query.
  auto c = Open("Reader C");
  CReaderPresenceRound round;
  EXPECT_TRUE(a->CheckCardPresent());
  EXPECT_FALSE(c->CheckCardPresent());
  EXPECT_TRUE(Traced("ReaderPCSC - Error on reader 'Reader C', rc = 0x80100009"));
  EXPECT_FALSE(Traced("ReaderPCSC - Error on reader 'Reader A'"));
}

// The connection context comes with the first card: when it cannot be made
// that use fails like a failed connection, and the next one tries again.
TEST_F(ReaderPcscTest, AConnectionContextThatCannotBeMadeFailsThatUseOnly) {
  auto reader = Open();
  ASSERT_TRUE(reader->CheckCardPresent());
  // Scripted only after the presence query, so that the shared context already exists and the
  // failure hits the connection's context. It is used up by this one send, so the next one
  // succeeds.
  Fake("fail SCardEstablishContext 0x8010001D");
  ClearFakeLog();
  EXPECT_EQ(Send(*reader, kSelect, sizeof kSelect), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(CountLines(FakeLog(), "SCardConnect"), 0);
  EXPECT_TRUE(Traced("PCSC - Connecting reader 'Reader A' failed, rc = 0x8010001d"));
  ASSERT_TRUE(reader->CheckCardPresent());
  EXPECT_EQ(Send(*reader, kSelect, sizeof kSelect), CKR_OK);
}

// The service restarted under a reader that had connected before: its
// connection context is dead, so the reader connects once more on a new
// one, without ReloadOnError; a context that keeps failing fails the use.
TEST_F(ReaderPcscTest, AConnectionContextTheServiceLostIsMadeAnew) {
  // With one failure the new context connects and the use succeeds. With two, the retry fails as
  // well and the use ends there. The count of contexts is 1 in both: the old one is released and
  // one new one made, without a third try.
  struct Case {
    const char* code;
    int failures;
    CK_RV rv;
    int contexts;
  } cases[] = {{"0x8010001D", 1, CKR_OK, 1},
               {"0x8010001E", 1, CKR_OK, 1},
               {"0x80100003", 1, CKR_OK, 1},
               {"0x8010001D", 2, CKR_TOKEN_NOT_PRESENT, 1}};
  CardSettingsGet().lockTimeout = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.code << " " << c.failures);
    auto reader = Open();
    ASSERT_TRUE(reader->CheckCardPresent());
    // This first use creates the connection context that is later lost. Without it the failure
    // would meet a fresh context and not one from before the restart.
    ASSERT_EQ(Send(*reader, kSelect, sizeof kSelect), CKR_OK);
    ClearFakeLog();
    Fake(std::string("fail SCardConnect ") + c.code + " " + std::to_string(c.failures));
    EXPECT_EQ(Send(*reader, kSelect, sizeof kSelect), c.rv);
    EXPECT_EQ(CountLines(FakeLog(), "SCardReleaseContext"), c.contexts) << FakeLog();
    EXPECT_EQ(CountLines(FakeLog(), "SCardEstablishContext"), c.contexts) << FakeLog();
    EXPECT_TRUE(Traced("PCSC - Context of reader 'Reader A' lost, a new one at the next use"));
    ASSERT_TRUE(reader->CheckCardPresent());
    EXPECT_EQ(Send(*reader, kSelect, sizeof kSelect), CKR_OK) << "the next use connects";
  }
}

TEST_F(ReaderPcscTest, ErrorTexts) {
  // The open reader keeps the library loaded, which supplies the text in brackets. The code in
  // front comes from the module, hence its lower-case digits beside the library's upper-case ones.
  auto reader = Open();
  EXPECT_EQ(CReaderPCSC::PcscErrorText(0x8010000B), "0x8010000b (Fake error 8010000B)");
  EXPECT_EQ(CReaderPCSC::PcscToCkr(0), static_cast<CK_RV>(CKR_OK));
  EXPECT_EQ(CReaderPCSC::PcscToCkr(0x80100069), static_cast<CK_RV>(CKR_TOKEN_NOT_PRESENT));
  EXPECT_EQ(CReaderPCSC::PcscToCkr(0x80100066), static_cast<CK_RV>(CKR_DEVICE_ERROR));
}

}  // namespace
