// The card layer on the bench's real stack with the simulated SetCOS card:
// identification traces and the [Atr] record, and a card swapped between
// two calls with Poll 0 that never sees the old card's PIN (the simulator's
// own log of APDUs is the witness). Runs inside tests/sim/harness.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/base/brand.h"
#include "common/base/trace.h"
#include "common/pkcs11/pkcs11_api.h"
#include "p11/card/card.h"
#include "p11/card/card_drivers.h"
#include "p11/card/card_settings.h"
#include "p11/card/token/handler_sc.h"
#include "p11/card/token/token_sc.h"
#include "p11/cryptoki.h"
#include "p11/object.h"
#include "tests/support/support.h"

namespace {

// The ATR the simulated card reports, 22 bytes; the trace line puts that byte count in brackets
// after the hex.
constexpr const char* kAtr = "3B9F94801FC30068114405014649534531C80100008F";

// Returns what the command printed. The exit status is dropped, so a command that failed looks the
// same as one that printed nothing.
std::string RunCommand(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// The simulator's log since the last clear: "> command" and "< answer" lines.
std::string SimulatorLog(bool clear) {
  return RunCommand(std::string("simctl log") + (clear ? " --clear" : ""));
}

int CountVerify(const std::string& log) {
  int n = 0;
  // Only lines with the command mark count, so an answer that happens to contain 0020 is not taken
  // for a VERIFY.
  for (size_t at = log.find("> 0020"); at != std::string::npos; at = log.find("> 0020", at + 1)) ++n;
  return n;
}

// VERIFY of the simulated card: its PIN reference, the PIN padded with 00
// to 8 bytes; and a signature command after the PIN.
class VerifyingCard : public CCard {
 public:
  explicit VerifyingCard(CReader* reader) : CCard(reader) { model_ = "Verifying card"; }
  CK_RV VerifyPin(PinRecord& pin) override {
    uint8_t data[8] = {};
    // The zeroed array supplies the padding, and a PIN longer than 8 bytes is cut: 1234 goes out
    // as 3132333400000000. A record without a reference uses reference 1.
    std::memcpy(data, pin.pin, std::min<size_t>(pin.length, sizeof data));
    uint16_t sw = 0;
    CK_RV rv = SendApdu(0x00, 0x20, 0x00, pin.reference ? pin.reference : uint8_t{1}, data, sizeof data,
                        nullptr, nullptr, &sw, kApduTimeout);
    if (rv != CKR_OK) return rv;
    // A refused PIN of any kind becomes CKR_PIN_INCORRECT; transport errors have already been
    // returned as they are.
    return sw == 0x9000 ? CKR_OK : CKR_PIN_INCORRECT;
  }
  // Sends nothing for the signature itself and reports an empty one. What matters is that a PIN in
  // the record leads to a VERIFY on the card, which the simulator then logs.
  CK_RV Sign(CK_MECHANISM_TYPE, const CardPath&, PinRecord& pin, const DataBlob&, DataBlob& out) override {
    if (pin.HasPin()) {
      CK_RV rv = PresentPin(pin);
      if (rv != CKR_OK) return rv;
    }
    out.count = 0;
    return CKR_OK;
  }
  static std::unique_ptr<CCard> Create(CReader* reader, const uint8_t*, size_t) {
    return std::make_unique<VerifyingCard>(reader);
  }
};

class CardBench : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("SIM_CTL"), nullptr) << "run through tests/sim/harness";
    BrandInitializeFrom("/usr/lib/vrn/vrn.so");
    CardSettingsGet().ResetDefaults();
  }
  // The test driver and the trace file are process-wide and would otherwise carry over into the
  // next test. C_Finalize may fail when a test stopped before initialising, so its result is
  // ignored.
  void TearDown() override {
    C_Finalize(nullptr);
    CardFactorySetTestDriver(nullptr, nullptr);
    TraceSetFile(nullptr);
  }
  // The [Trace] section comes first, so the lines passed in must open a section of their own or
  // they would land in it.
  void Machine(const std::string& lines) {
    testsupport::WriteFile(tree_.Path("machine/etc/vrn/vrn.ini"),
                           "[Trace]\nFile=" + tree_.Path("trace.txt") + "\n" + lines);
  }
  std::string TraceText() { return testsupport::ReadFile(tree_.Path("trace.txt")); }
  // Tells a key that is absent, given as <missing>, from one that is present but empty, which
  // comes back as an empty string.
  std::string AtrKey(const std::string& key) {
    std::string out = RunCommand(
        "/usr/bin/python3 -c \"import configparser,sys; c=configparser.ConfigParser("
        "interpolation=None); c.read(sys.argv[1]); s=[n for n in c.sections() if n.lower()=='atr']; "
        "print(c.get(s[0], sys.argv[2], fallback='<missing>') if s else '<missing>')\" " +
        tree_.Path("home/.config/vrn/vrn.ini") + " " + key);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Gives null when the slot or its token is missing. The cast is unchecked and relies on the slot
  // holding a smart card token.
  CTokenSC* Token(CK_SLOT_ID slot) {
    CSlot* s = TheCryptoKi().GetSlot(slot);
    return s != nullptr ? static_cast<CTokenSC*>(s->GetToken()) : nullptr;
  }

  testsupport::TempTree tree_;
};

TEST_F(CardBench, IdentificationTracesAndAtrRecord) {
  Machine("");
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  CK_TOKEN_INFO info{};
  ASSERT_EQ(C_GetTokenInfo(1, &info), CKR_OK);
  const std::string trace = TraceText();
  EXPECT_NE(trace.find(std::string("Card - ATR: ") + kAtr + " (22)"), std::string::npos) << trace;
  EXPECT_NE(trace.find("HandlerSC - New card detected"), std::string::npos);
  EXPECT_NE(trace.find("Card - Last: '"), std::string::npos);
  // Which keys are written depends on the build: a recognised card is recorded under LastAtr, an
  // unrecognised one under LastUnknownAtr with an empty LastCard.
  if (CardFamilyOf(CardFamilyId::kSetCos).create != nullptr) {
    EXPECT_EQ(AtrKey("LastAtr"), kAtr);
    EXPECT_EQ(AtrKey("LastCard"), "SetCOS 4.4.1");
  } else {
    // No SetCOS driver in this build: a plain card.
    EXPECT_EQ(AtrKey("LastUnknownAtr"), kAtr);
    EXPECT_EQ(AtrKey("LastCard"), "");
  }
}

TEST_F(CardBench, SwappedCardWithPollZeroGetsNoOldPin) {
  // Set before C_Initialize, so that the card is already identified as a VerifyingCard when the
  // session is opened.
  CardFactorySetTestDriver("3B9F9-801FC-0068----050-4649534531C80-------", VerifyingCard::Create);
  Machine("[Smart Card Reader]\nPoll=0\n");
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE session = 0;
  ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
  // Throws away the commands from opening the session, so the next count covers the login alone.
  // Each later call that clears the log does the same for the step after it.
  SimulatorLog(true);
  CK_UTF8CHAR pin[] = "1234";
  ASSERT_EQ(C_Login(session, CKU_USER, pin, 4), CKR_OK);
  EXPECT_EQ(CountVerify(SimulatorLog(true)), 1) << "the login's VERIFY";

  // A card key, as the object loaders make it.
  CTokenSC* token = Token(1);
  ASSERT_NE(token, nullptr);
  auto* key = new CObject;
  const uint8_t reference[] = {0x3F, 0x00, 0x50, 0x15, 0x4B, 0x01};
  const std::vector<uint8_t> modulus(128, 0xC5);
  key->SetULong(CKA_CLASS, CKO_PRIVATE_KEY);
  key->SetValue(CKA_MODULUS, modulus.data(), modulus.size());
  key->SetValue(CKA_X_CARD_REF, reference, sizeof reference);
  // The flags tie the key to the first user PIN, so that Sign receives the PIN kept from the login
  // and the card gets a VERIFY.
  key->SetULong(CKA_X_ACCESS, kAccessSign | kAccessPrivate | kPinBitUser1);
  CK_ULONG handle = 0;
  ASSERT_EQ(token->handler()->objects().Add(key, &handle), CKR_OK);
  CBuffer in;
  in.Assign("0123456789abcdef0123", 20);
  CBuffer out;
  CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(token->Sign(handle, in, out, &mechanism, nullptr), CKR_OK);
  EXPECT_EQ(CountVerify(SimulatorLog(true)), 1) << "the same card gets the cached PIN";

  // Another card between two calls; nothing polls.
  RunCommand("simctl swap " VRN_SIM_CARD " --gap-ms 1500");
  // Cleared after the swap, so the log that follows holds only what the new card was sent.
  SimulatorLog(true);
  EXPECT_NE(token->Sign(handle, in, out, &mechanism, nullptr), CKR_OK);
  const std::string log = SimulatorLog(false);
  // A failing Sign is not enough: it could also fail after the old PIN had been sent and had used
  // up a try on the new card.
  EXPECT_EQ(CountVerify(log), 0) << log;
  EXPECT_EQ(C_Logout(session), CKR_USER_NOT_LOGGED_IN) << "the swap logged the slot out";
  EXPECT_NE(TraceText().find("HandlerSC - Card removed"), std::string::npos);
}

}  // namespace
