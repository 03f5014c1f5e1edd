// The client's requests for the calls the CryptoAPI provider makes
// (C_GetInfo, the encryption and decryption calls, C_VerifyInit and
// C_Verify, C_GenerateKey, C_WrapKey, C_UnwrapKey, C_GenerateRandom) as a
// capturing sender sees them: the command number, the sent length and the
// field at each offset, and how a reply reaches the caller.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/pkcs11/wrapper_pkcs11.h"
#include "common/sso/sso_codec.h"
#include "common/sso/sso_dispatch.h"
#include "tests/support/support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Puts a recording function in place of the wrapper's command sender, so that calls on
// CWrapperPkcs11 build their request blocks without a server. The fixture installs Sender with its
// Capture as the context; a test sets the answer and, where needed, a function that writes the
// reply, makes the call, and then looks at the recorded request or at its own output variables.
// The request is copied before the reply is written into the same block, so both can be checked.
// The tests cover the layout of requests, the way back of replies, and calls that must fail before
// anything is sent.
constexpr CK_SESSION_HANDLE kSession = 0x11223344;
constexpr CK_OBJECT_HANDLE kKey = 0x0A0B0C0D;
constexpr CK_OBJECT_HANDLE kOtherKey = 0x55;
// Eight different bytes, so a shifted or shortened copy does not compare equal.
constexpr uint8_t kIv[8] = {1, 2, 3, 4, 5, 6, 7, 8};

// What the sender saw, and what it answers.
struct Capture {
  int calls = 0;
  uint32_t command = 0;
  Bytes sent;
  CK_RV answer = CKR_OK;
  // May be empty; the block then goes back to the wrapper just as it was sent.
  std::function<void(uint8_t* payload, size_t size)> reply;
};

CK_RV Sender(void* context, uint32_t command, uint8_t* payload, size_t size) {
  auto* capture = static_cast<Capture*>(context);
  ++capture->calls;
  capture->command = command;
  // Must come before the reply, which writes over the same bytes.
  capture->sent.assign(payload, payload + size);
  if (capture->reply) capture->reply(payload, size);
  return capture->answer;
}

uint32_t WordAt(const Bytes& bytes, size_t offset) {
  // A word that does not fit inside the request reads as a marker, so a short request fails the
  // comparison instead of reading past the end.
  return offset + 4 <= bytes.size() ? SsoLoad32(bytes.data() + offset) : 0xDEADBEEF;
}

Bytes BytesAt(const Bytes& bytes, size_t offset, size_t length) {
  // An empty result differs from every run in the table, so a run past the end fails too.
  if (offset + length > bytes.size()) return {};
  return Bytes(bytes.begin() + static_cast<long>(offset), bytes.begin() + static_cast<long>(offset + length));
}

class ProviderCallsTest : public ::testing::Test {
 protected:
  // The sender keeps the address of capture_, so tests reset it by assignment and never replace
  // the object.
  void SetUp() override { wrapper_.UseCommandSenderForTest(Sender, &capture_); }

  testsupport::TempTree tree_;
  CWrapperPkcs11 wrapper_;
  Capture capture_;
};

// One request: a call, its command, its sent length and the words and byte
// runs at their offsets.
struct Layout {
  const char* name;
  std::function<CK_RV(CWrapperPkcs11&)> call;
  uint32_t command;
  size_t sentLength;
  // Offsets in bytes with the 32-bit value expected there. They need not be multiples of four,
  // since fields follow data of odd length without padding.
  std::vector<std::pair<size_t, uint32_t>> words;
  std::vector<std::pair<size_t, Bytes>> runs;
};

// The mechanism points at kIv itself, which has static storage, so the returned copy stays valid.
// The cast is needed because the parameter pointer is not const.
CK_MECHANISM Des3Cbc() { return {0x133, const_cast<uint8_t*>(kIv), sizeof kIv}; }
CK_MECHANISM RsaPkcs() { return {CKM_RSA_PKCS, nullptr, 0}; }

TEST_F(ProviderCallsTest, EachRequestCarriesItsFieldsAtTheirOffsetsAndItsSentLength) {
  // Static, so that the lambdas of the table can use these buffers without capturing them.
  static uint8_t data[5] = {'h', 'e', 'l', 'l', 'o'};
  static uint8_t signature[4] = {9, 8, 7, 6};
  static uint8_t wrapped[3] = {0xAA, 0xBB, 0xCC};
  static uint8_t out[16];
  static CK_ULONG outLength;
  static CK_OBJECT_HANDLE made;
  static CK_BBOOL no = CK_FALSE;
  static CK_ATTRIBUTE onSession[] = {{CKA_TOKEN, &no, 1}};
  // CKA_TOKEN (1), length 1, the byte.
  const Bytes flatOnSession = {1, 0, 0, 0, 1, 0, 0, 0, 0};
  const Bytes iv(kIv, kIv + 8);
  const Bytes hello(data, data + 5);
  const std::vector<Layout> layouts = {
      {"C_GetInfo",
       [](CWrapperPkcs11& w) {
         // The request has no fields to check. 72 is the size of the information without padding
         // and with a 4-byte flags word: 2 + 32 + 4 + 32 + 2.
         CK_INFO i{};
         return w.GetInfo(&i);
       },
       1004,
       72,
       {},
       {}},
      {"C_EncryptInit with an 8-byte parameter",
       [](CWrapperPkcs11& w) {
         // Four words of 4 bytes (session, mechanism, a zero, parameter length 8) fill 0 to 15,
         // the parameter 16 to 23, and the key comes at 24: 28 bytes in all.
         CK_MECHANISM m = Des3Cbc();
         return w.EncryptInit(kSession, &m, kKey);
       },
       1032,
       28,
       {{0, kSession}, {4, 0x133}, {8, 0}, {12, 8}, {24, kKey}},
       {{16, iv}}},
      {"C_EncryptInit without a parameter",
       [](CWrapperPkcs11& w) {
         // Without a parameter the key moves up to offset 16 and the request shrinks to 20 bytes.
         CK_MECHANISM m = RsaPkcs();
         return w.EncryptInit(kSession, &m, kKey);
       },
       1032,
       20,
       {{0, kSession}, {4, CKM_RSA_PKCS}, {8, 0}, {12, 0}, {16, kKey}},
       {}},
      {"C_DecryptInit",
       [](CWrapperPkcs11& w) {
         CK_MECHANISM m = Des3Cbc();
         return w.DecryptInit(kSession, &m, kOtherKey);
       },
       1036,
       28,
       {{0, kSession}, {4, 0x133}, {12, 8}, {24, kOtherKey}},
       {{16, iv}}},
      {"C_Encrypt into a buffer",
       [](CWrapperPkcs11& w) {
         // Session and data length take 8 bytes and the data 8 to 12, so the output length word
         // lands at 13. The 16 bytes from 17 on are room for the output, which makes 33.
         outLength = sizeof out;
         return w.Encrypt(kSession, data, 5, out, &outLength);
       },
       1033,
       5 + 12 + 16,
       {{0, kSession}, {4, 5}, {13, 16}},
       {{8, hello}}},
      {"C_Encrypt asking for the size",
       [](CWrapperPkcs11& w) {
         // A null output pointer is sent as kSsoNoValue in the length word, not as the caller's 0,
         // and no room for output follows.
         outLength = 0;
         return w.Encrypt(kSession, data, 5, nullptr, &outLength);
       },
       1033,
       5 + 12,
       {{4, 5}, {13, kSsoNoValue}},
       {{8, hello}}},
      {"C_EncryptUpdate",
       [](CWrapperPkcs11& w) {
         outLength = 8;
         return w.EncryptUpdate(kSession, data, 5, out, &outLength);
       },
       1034,
       5 + 12 + 8,
       {{0, kSession}, {4, 5}, {13, 8}},
       {{8, hello}}},
      {"C_Decrypt",
       [](CWrapperPkcs11& w) {
         outLength = sizeof out;
         return w.Decrypt(kSession, data, 5, out, &outLength);
       },
       1037,
       5 + 12 + 16,
       {{4, 5}, {13, 16}},
       {{8, hello}}},
      {"C_DecryptUpdate",
       [](CWrapperPkcs11& w) {
         outLength = 0;
         return w.DecryptUpdate(kSession, data, 5, nullptr, &outLength);
       },
       1038,
       5 + 12,
       {{13, kSsoNoValue}},
       {}},
      {"C_VerifyInit with a parameter sends none of it",
       [](CWrapperPkcs11& w) {
         // The length word still says 8, but the parameter bytes are left out, so the key stands
         // at 16 as if there were none.
         CK_MECHANISM m = Des3Cbc();
         return w.VerifyInit(kSession, &m, kKey);
       },
       1051,
       20,
       {{0, kSession}, {4, 0x133}, {8, 0}, {12, 8}, {16, kKey}},
       {}},
      {"C_Verify",
       [](CWrapperPkcs11& w) { return w.Verify(kSession, data, 5, signature, 4); },
       1052,
       5 + 4 + 12,
       {{0, kSession}, {4, 5}, {13, 4}},
       {{8, hello}, {17, Bytes(signature, signature + 4)}}},
      {"C_GenerateKey",
       [](CWrapperPkcs11& w) {
         // The flattened template is 9 bytes long; its length stands at 16 and its bytes at 20 to
         // 28. The last word, at 29, is sent as 0 and is where the new handle comes back, so 20 +
         // 9 + 4 gives 33.
         CK_MECHANISM m = {0x131, nullptr, 0};
         return w.GenerateKey(kSession, &m, onSession, 1, &made);
       },
       1061,
       9 + 24,
       {{0, kSession}, {4, 0x131}, {8, 0}, {12, 0}, {16, 9}, {29, 0}},
       {{20, flatOnSession}}},
      {"C_WrapKey with an 8-byte parameter",
       [](CWrapperPkcs11& w) {
         // After the parameter come the wrapping key at 24, the wrapped key at 28 and the output
         // length at 32, then 16 bytes of room from 36: 52 in all.
         CK_MECHANISM m = Des3Cbc();
         outLength = sizeof out;
         return w.WrapKey(kSession, &m, kKey, kOtherKey, out, &outLength);
       },
       1063,
       36 + 16,
       {{0, kSession}, {12, 8}, {24, kKey}, {28, kOtherKey}, {32, 16}},
       {{16, iv}}},
      {"C_WrapKey asking for the size",
       [](CWrapperPkcs11& w) {
         CK_MECHANISM m = RsaPkcs();
         outLength = 0;
         return w.WrapKey(kSession, &m, kKey, kOtherKey, nullptr, &outLength);
       },
       1063,
       28,
       {{16, kKey}, {20, kOtherKey}, {24, kSsoNoValue}},
       {}},
      {"C_UnwrapKey",
       [](CWrapperPkcs11& w) {
         // Two runs of variable length shift what follows: 3 wrapped bytes at 24 put the template
         // length at 27, its 9 bytes at 31, and the handle word at 40, for 44 bytes.
         CK_MECHANISM m = RsaPkcs();
         return w.UnwrapKey(kSession, &m, kKey, wrapped, 3, onSession, 1, &made);
       },
       1064,
       0 + 3 + 9 + 32,
       {{0, kSession}, {16, kKey}, {20, 3}, {27, 9}, {40, 0}},
       {{24, Bytes(wrapped, wrapped + 3)}, {31, flatOnSession}}},
      {"C_GenerateRandom of nothing",
       [](CWrapperPkcs11& w) { return w.GenerateRandom(kSession, out, 0); },
       1067,
       8,
       {{0, kSession}, {4, 0}},
       {}},
      {"C_GenerateRandom of 16 bytes",
       [](CWrapperPkcs11& w) { return w.GenerateRandom(kSession, out, 16); },
       1067,
       24,
       {{0, kSession}, {4, 16}},
       {}},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    // Sets the count back to 0, so the check for one call speaks of this layout alone.
    capture_ = Capture();
    EXPECT_EQ(layout.call(wrapper_), CKR_OK);
    // Fatal, because without a recorded request the checks below would compare nothing; it ends
    // the whole test, not just this layout.
    ASSERT_EQ(capture_.calls, 1);
    EXPECT_EQ(capture_.command, layout.command);
    EXPECT_EQ(capture_.sent.size(), layout.sentLength);
    for (const auto& [offset, value] : layout.words)
      EXPECT_EQ(WordAt(capture_.sent, offset), value) << offset;
    for (const auto& [offset, run] : layout.runs)
      EXPECT_EQ(BytesAt(capture_.sent, offset, run.size()), run) << offset;
  }
}

TEST_F(ProviderCallsTest, TheInformationComesBackFromItsPackedForm) {
  capture_.reply = [](uint8_t* payload, size_t) {
    CK_INFO info{};
    info.cryptokiVersion = {2, 11};
    std::memset(info.manufacturerID, ' ', sizeof info.manufacturerID);
    std::memcpy(info.manufacturerID, "Varnel", 6);
    std::memset(info.libraryDescription, ' ', sizeof info.libraryDescription);
    info.libraryVersion = {1, 7};
    SsoEncodeInfo(info, payload);
  };
  CK_INFO info{};
  ASSERT_EQ(wrapper_.GetInfo(&info), CKR_OK);
  EXPECT_EQ(info.cryptokiVersion.major, 2);
  EXPECT_EQ(info.cryptokiVersion.minor, 11);
  // The field is padded with spaces and has no terminator, so the length is given explicitly.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 6), "Varnel");
  EXPECT_EQ(info.libraryVersion.minor, 7);
}

// The output length word and the bytes behind it, as the server leaves
// them: on success the caller gets both (the length without its top bits);
// a too small buffer gets the length the module needs, as a direct call
// does; any other answer leaves the caller's outputs as they were.
TEST_F(ProviderCallsTest, OutputsReachTheCallerOnlyAsTheAnswerAllows) {
  // The caller starts with length 16. Success lowers it to 8, the size query turns kSsoNoValue |
  // 24 into 24, a too small buffer also reports 24 but copies no bytes, and a refusal leaves 16
  // although the reply holds 8.
  struct Case {
    const char* name;
    CK_RV answer;
    bool buffer;
    uint32_t replyLength;
    CK_ULONG expectLength;
    bool expectBytes;
  };
  const Case cases[] = {
      {"success", CKR_OK, true, 8, 8, true},
      {"size query", CKR_OK, false, kSsoNoValue | 24, 24, false},
      {"too small", CKR_BUFFER_TOO_SMALL, true, 24, 24, false},
      {"refused", CKR_KEY_HANDLE_INVALID, true, 8, 16, false},
  };
  uint8_t data[5] = {1, 2, 3, 4, 5};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_ = Capture();
    capture_.answer = c.answer;
    const uint32_t replyLength = c.replyLength;
    capture_.reply = [replyLength](uint8_t* payload, size_t size) {
      // With 5 data bytes the output length word is at 8 + 5 = 13 and the output starts at 17. In
      // the size query the block ends there, so the loop writes nothing.
      SsoStore32(payload + 13, replyLength);
      for (size_t i = 17; i < size; ++i) payload[i] = 0xC0;
    };
    uint8_t out[16];
    // A filler different from the 0xC0 of the reply, so an untouched byte can be told from a
    // copied one.
    std::memset(out, 0x11, sizeof out);
    CK_ULONG length = sizeof out;
    EXPECT_EQ(wrapper_.Encrypt(kSession, data, 5, c.buffer ? out : nullptr, &length), c.answer);
    EXPECT_EQ(length, c.expectLength);
    EXPECT_EQ(out[0], c.expectBytes ? 0xC0 : 0x11);
    if (c.expectBytes) {
      EXPECT_EQ(out[8], 0x11) << "only the length given back is copied";
    }
  }
}

TEST_F(ProviderCallsTest, HandlesComeBackFromTheirWordsAndRandomBytesFromTheBlock) {
  // In both requests the handle is the last word, so counting back from the end fits either
  // length.
  capture_.reply = [](uint8_t* payload, size_t size) { SsoStore32(payload + size - 4, 0x777); };
  CK_MECHANISM generate = {0x131, nullptr, 0};
  CK_OBJECT_HANDLE key = 0;
  ASSERT_EQ(wrapper_.GenerateKey(kSession, &generate, nullptr, 0, &key), CKR_OK);
  EXPECT_EQ(key, 0x777u);
  uint8_t wrapped[3] = {1, 2, 3};
  CK_MECHANISM rsa = RsaPkcs();
  // Cleared so that the handle from the first call cannot satisfy the second check.
  key = 0;
  ASSERT_EQ(wrapper_.UnwrapKey(kSession, &rsa, kKey, wrapped, 3, nullptr, 0, &key), CKR_OK);
  EXPECT_EQ(key, 0x777u);
  capture_.reply = [](uint8_t* payload, size_t size) {
    // Session and count fill the first 8 bytes, so the random bytes begin at offset 8. Each byte
    // is set to its own offset, and the caller must therefore see 8 to 13.
    for (size_t i = 8; i < size; ++i) payload[i] = static_cast<uint8_t>(i);
  };
  uint8_t random[6] = {};
  ASSERT_EQ(wrapper_.GenerateRandom(kSession, random, sizeof random), CKR_OK);
  EXPECT_EQ(Bytes(random, random + 6), (Bytes{8, 9, 10, 11, 12, 13}));
  // The reply function set above still runs and overwrites the handle word, so only the answer can
  // keep key at 5.
  capture_.answer = CKR_DEVICE_ERROR;
  key = 5;
  EXPECT_EQ(wrapper_.GenerateKey(kSession, &generate, nullptr, 0, &key), CKR_DEVICE_ERROR);
  EXPECT_EQ(key, 5u) << "an error leaves the caller's handle";
}

// Handles that are wider than the block's words, and requests larger than
// the block, never leave the process.
TEST_F(ProviderCallsTest, WideHandlesAndOversizedRequestsAreRefusedBeforeSending) {
  // Cut to 32 bits this would become 1, a plausible handle, so the wrapper has to refuse it rather
  // than shorten it.
  const CK_ULONG wide = 0x100000001ul;
  uint8_t data[4] = {}, out[4] = {};
  CK_ULONG length = sizeof out;
  CK_MECHANISM rsa = RsaPkcs();
  CK_OBJECT_HANDLE made = 0;
  // Used as data and as signature, it makes a request of more than 80000 bytes. The random case
  // asks for 70000, more than this buffer holds, so the refusal must come before any output is
  // written.
  std::vector<uint8_t> big(40000, 0x5A);
  struct Case {
    const char* name;
    std::function<CK_RV()> call;
    CK_RV expected;
  };
  const Case cases[] = {
      {"wide session", [&] { return wrapper_.Encrypt(wide, data, 4, out, &length); },
       CKR_SESSION_HANDLE_INVALID},
      {"wide key", [&] { return wrapper_.EncryptInit(kSession, &rsa, wide); }, CKR_KEY_HANDLE_INVALID},
      {"wide wrapping key", [&] { return wrapper_.WrapKey(kSession, &rsa, wide, kKey, out, &length); },
       CKR_KEY_HANDLE_INVALID},
      {"wide unwrapping key",
       [&] { return wrapper_.UnwrapKey(kSession, &rsa, wide, data, 4, nullptr, 0, &made); },
       CKR_KEY_HANDLE_INVALID},
      {"wide random session", [&] { return wrapper_.GenerateRandom(wide, out, 4); },
       CKR_SESSION_HANDLE_INVALID},
      {"data and signature past the block",
       [&] { return wrapper_.Verify(kSession, big.data(), big.size(), big.data(), big.size()); },
       CKR_DATA_LEN_RANGE},
      {"random past the block", [&] { return wrapper_.GenerateRandom(kSession, big.data(), 70000); },
       CKR_DATA_LEN_RANGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_ = Capture();
    EXPECT_EQ(c.call(), c.expected);
    // The error code alone could also come from a reply; a count of 0 shows that the wrapper
    // decided by itself.
    EXPECT_EQ(capture_.calls, 0);
  }
}

}  // namespace
