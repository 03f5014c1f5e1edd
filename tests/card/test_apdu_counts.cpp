// The APDUs the built module sends to the bench's SetCOS 4.4.1 card (T=0)
// for a cold start-up and first listing and for one signature, from the
// simulator's own log. The sequences are deterministic, so they are held
// command for command: a change in the count is a change in the card
// traffic every user pays at each insertion and each signature. Runs inside
// tests/sim/harness (each run has a private, empty card file cache).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "common/pkcs11/pkcs11_api.h"
#include "tests/card/module_client.h"
#include "tests/card/run_program.h"

namespace {

// The commands the card received since the last clear ("> " lines of the
// simulator's log), as upper-case hexadecimal without blanks.
std::vector<std::string> CardCommands(bool clear) {
  std::vector<std::string> out;
  FILE* pipe = popen("simctl log", "r");
  if (pipe == nullptr) return out;
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  pclose(pipe);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("> ", 0) != 0) continue;
    std::string hex;
    for (char c : line.substr(2)) {
      if (c != ' ') hex.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    out.push_back(hex);
  }
  if (clear) RunProgram({"simctl", "log", "--clear"});
  return out;
}

void ClearLog() { ASSERT_EQ(RunProgram({"simctl", "log", "--clear"}), 0); }

std::string Show(const std::vector<std::string>& commands) {
  std::string text;
  for (const std::string& c : commands) text += "  " + c + "\n";
  return text;
}

// Each expected command is a prefix of the one sent (the signature's data
// holds the message's hash).
void ExpectCommands(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  EXPECT_EQ(got.size(), want.size()) << "the card got:\n" << Show(got);
  for (size_t i = 0; i < got.size() && i < want.size(); ++i) {
    EXPECT_EQ(got[i].rfind(want[i], 0), 0u) << "command " << i + 1 << ": " << got[i] << ", want " << want[i];
  }
}

constexpr const char* kAid = "A000000063504B43532D3135";
const std::string kSelectApplication = std::string("00A404000C") + kAid;

class ApduCounts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("SIM_CTL"), nullptr) << "run through tests/sim/harness";
    ASSERT_NO_FATAL_FAILURE(ClearLog());
    ASSERT_NO_FATAL_FAILURE(Open());
  }

  // Start-up, the slot list and a session on the first slot with a token.
  void Open() {
    ASSERT_NO_FATAL_FAILURE(client_.Load());
    std::vector<CK_SLOT_ID> slots = client_.Slots(true);
    ASSERT_FALSE(slots.empty());
    slot_ = slots[0];
    ASSERT_EQ(client_.p11->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &session_), CKR_OK);
  }

  void ListEverything() {
    std::vector<CK_OBJECT_HANDLE> objects = Find(nullptr, 0);
    std::vector<CK_OBJECT_CLASS> classes;
    for (CK_OBJECT_HANDLE object : objects) {
      CK_OBJECT_CLASS cls = 0;
      uint8_t label[256];
      uint8_t id[64];
      CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, label, sizeof label}, {CKA_ID, id, sizeof id}};
      // A data object has no CKA_ID: CKR_ATTRIBUTE_TYPE_INVALID with the rest filled.
      const CK_RV rv = client_.p11->C_GetAttributeValue(session_, object, tmpl, 3);
      EXPECT_TRUE(rv == CKR_OK || rv == CKR_ATTRIBUTE_TYPE_INVALID) << rv;
      classes.push_back(cls);
      if (cls == CKO_CERTIFICATE) {
        std::vector<uint8_t> value(4096);
        CK_ATTRIBUTE v = {CKA_VALUE, value.data(), value.size()};
        EXPECT_EQ(client_.p11->C_GetAttributeValue(session_, object, &v, 1), CKR_OK);
        EXPECT_EQ(v.ulValueLen, 588u);
      }
    }
    // Before the login: the certificate, its public key and the card's serial
    // number as a data object.
    std::sort(classes.begin(), classes.end());
    EXPECT_EQ(classes, (std::vector<CK_OBJECT_CLASS>{CKO_DATA, CKO_CERTIFICATE, CKO_PUBLIC_KEY}));
  }

  std::vector<CK_OBJECT_HANDLE> Find(CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    std::vector<CK_OBJECT_HANDLE> found(32);
    CK_ULONG n = 0;
    EXPECT_EQ(client_.p11->C_FindObjectsInit(session_, tmpl, count), CKR_OK);
    EXPECT_EQ(client_.p11->C_FindObjects(session_, found.data(), found.size(), &n), CKR_OK);
    EXPECT_EQ(client_.p11->C_FindObjectsFinal(session_), CKR_OK);
    found.resize(n);
    return found;
  }

  ModuleClient client_;
  CK_SLOT_ID slot_ = 0;
  CK_SESSION_HANDLE session_ = 0;
};

// Start-up, the slot list, a session and every object with its class,
// label, ID and value, as pkcs11-tool -O asks for them; then the same again
// after C_Finalize, the card's files now in the card file cache.
TEST_F(ApduCounts, ColdStartAndFirstListing) {
  ASSERT_NO_FATAL_FAILURE(ListEverything());
  // 27 commands. Every file read is SELECT by path with the file's control
  // information (P2 00: the driver bounds its reads by the size in it), the
  // GET RESPONSE a T=0 card needs for that answer (61xx), and READ BINARY of
  // at most 255 bytes a pass (the certificate takes three). The application
  // is selected by name once after EF(DIR) names it, and again before each
  // directory file whose EF(ODF) path is a file identifier of its own (a
  // two-byte path is relative to the application, which the driver selects
  // first). The public key is the certificate's, served from the cache
  // without another read.
  const std::vector<std::string> want = {
      "00A40800022F00", "00C000001A", "00B0000026",          // EF(DIR)
      kSelectApplication,                                    // the application it names
      "00A408000450155032", "00C000001A", "00B000002A",      // EF(TokenInfo)
      "00A408000450155031", "00C000001A", "00B0000018",      // EF(ODF)
      kSelectApplication, "00A40000024404", "00C000001A", "00B0000037",  // AODF 4404
      kSelectApplication, "00A40000024401", "00C000001A", "00B0000072",  // PrKDF 4401
      kSelectApplication, "00A40000024403", "00C000001A", "00B00000A2",  // CDF 4403
      "00A408000450154331", "00C000001A", "00B00000FF", "00B000FFFF", "00B001FE4E",  // certificate
  };
  ExpectCommands(CardCommands(true), want);

  // The token information asks the card for the PIN's tries once: the PIN's
  // path (the master file) selected and an empty VERIFY; the driver keeps the
  // count, so a second call sends nothing.
  CK_TOKEN_INFO info{};
  ASSERT_EQ(client_.p11->C_GetTokenInfo(slot_, &info), CKR_OK);
  ExpectCommands(CardCommands(true), {"00A4000000", "00200001"});
  ASSERT_EQ(client_.p11->C_GetTokenInfo(slot_, &info), CKR_OK);
  ExpectCommands(CardCommands(true), {});

  // Started again: EF(DIR) and EF(TokenInfo) still come from the card (they
  // name the card, and the cache is kept per card), everything else from
  // the cache.
  client_.Unload();
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_NO_FATAL_FAILURE(ListEverything());
  ExpectCommands(CardCommands(true), {"00A40800022F00", "00C000001A", "00B0000026", kSelectApplication,
                                      "00A408000450155032", "00C000001A", "00B000002A"});
}

// One SHA1-RSA-PKCS signature after the login, twice.
TEST_F(ApduCounts, OneSignature) {
  const char* pin = "1234";
  ASSERT_EQ(client_.p11->C_Login(session_, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin)), 4),
            CKR_OK);
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}};
  std::vector<CK_OBJECT_HANDLE> keys = Find(tmpl, 1);
  ASSERT_EQ(keys.size(), 1u);
  ASSERT_NO_FATAL_FAILURE(ClearLog());

  // Six commands. The key file selected with its control information and
  // the GET RESPONSE of that answer (T=0), the cached PIN presented again
  // before the protected command (the card's security state may have been
  // reset by another application between the calls), MANAGE SECURITY
  // ENVIRONMENT naming the algorithm and the key file, PERFORM SECURITY
  // OPERATION with the DigestInfo (the card pads), and the GET RESPONSE of
  // the 128-byte signature.
  const std::vector<std::string> want = {
      "00A408000450154B01", "00C000001A",
      "00200001083132333400000000",
      "002241B60780010281024B01",
      "002A9E9A233021300906052B0E03021A05000414",
      "00C0000080",
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    CK_MECHANISM mechanism = {CKM_SHA1_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(client_.p11->C_SignInit(session_, &mechanism, keys[0]), CKR_OK);
    uint8_t message[] = "hello";
    uint8_t signature[512];
    CK_ULONG length = sizeof signature;
    ASSERT_EQ(client_.p11->C_Sign(session_, message, 5, signature, &length), CKR_OK);
    EXPECT_EQ(length, 128u);
    ExpectCommands(CardCommands(true), want);
  }
}

}  // namespace
