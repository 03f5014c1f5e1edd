// Single-sign-on payloads: the packed information structures, the flat
// templates, and the dispatcher over a recording module: fields bounded
// before the module is called, PINs wiped after it, outputs in place.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/sso/sso_codec.h"
#include "common/sso/sso_dispatch.h"

namespace {

// ---- a recording module ----

struct Seen {
  // Each stub raises this before anything else, so a count of 0 proves that the dispatcher turned
  // the request down by itself.
  int calls = 0;
  // A copy, since the PIN in the block is expected to be gone once the dispatcher returns.
  std::string pin;
  // A shallow copy: pParameter still holds the address the module was given, which lets a test
  // check where it points.
  CK_MECHANISM mechanism{};
  std::vector<uint8_t> parameter;
  CK_ULONG maxObjects = 0;
} seen;

// Plays a token with three objects, handles 11, 12 and 13, and returns fewer if max is below 3.
CK_RV FindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR list, CK_ULONG max, CK_ULONG_PTR count) {
  ++seen.calls;
  seen.maxObjects = max;
  *count = max < 3 ? max : 3;
  for (CK_ULONG i = 0; i < *count; ++i) list[i] = 11 + i;
  return CKR_OK;
}

CK_RV Login(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
  ++seen.calls;
  seen.pin.assign(reinterpret_cast<char*>(pin), length);
  return CKR_OK;
}

CK_RV SignInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE) {
  ++seen.calls;
  seen.mechanism = *m;
  return CKR_OK;
}

CK_RV EncryptInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE) {
  ++seen.calls;
  seen.mechanism = *m;
  auto* p = static_cast<uint8_t*>(m->pParameter);
  // The bytes are copied as well as the structure, so that the test can compare the content the
  // module really saw.
  seen.parameter.assign(p, p + m->ulParameterLen);
  return CKR_OK;
}

constexpr CK_ULONG kSignatureLength = 128;

// Follows the PKCS #11 convention for outputs: a null buffer asks for the length, a short one
// fails but still reports the 128 bytes needed, and a sufficient one is filled with 0xAB.
CK_RV Sign(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR out, CK_ULONG_PTR length) {
  ++seen.calls;
  if (out == nullptr) {
    *length = kSignatureLength;
    return CKR_OK;
  }
  if (*length < kSignatureLength) {
    *length = kSignatureLength;
    return CKR_BUFFER_TOO_SMALL;
  }
  std::memset(out, 0xAB, kSignatureLength);
  *length = kSignatureLength;
  return CKR_OK;
}

// An object with a label, an ID and a sensitive value, answered as PKCS #11
// asks.
CK_RV GetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR t, CK_ULONG count) {
  ++seen.calls;
  CK_RV rv = CKR_OK;
  // The loop goes on after a failing attribute, so one sensitive value does not keep the others
  // from being answered. The error is returned only at the end.
  for (CK_ULONG i = 0; i < count; ++i) {
    // Types other than label and ID get an empty text here; CKA_VALUE is refused below before that
    // text is used.
    std::string value = t[i].type == CKA_LABEL ? "hello" : t[i].type == CKA_ID ? "\x01\x02" : "";
    if (t[i].type == CKA_VALUE) {
      t[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_ATTRIBUTE_SENSITIVE;
    } else if (t[i].pValue == nullptr) {
      t[i].ulValueLen = value.size();
    } else if (t[i].ulValueLen < value.size()) {
      t[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_BUFFER_TOO_SMALL;
    } else {
      std::memcpy(t[i].pValue, value.data(), value.size());
      t[i].ulValueLen = value.size();
    }
  }
  return rv;
}

CK_RV TokenInfo(CK_SLOT_ID, CK_TOKEN_INFO_PTR info) {
  ++seen.calls;
  // PKCS #11 text fields have a fixed width and are padded with blanks, not ended by a zero. The
  // fill also hits the numeric fields, so each of them has to be set after it.
  std::memset(info, ' ', sizeof *info);
  std::memcpy(info->label, "Alpha", 5);
  info->flags = CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED;
  info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
  info->ulSessionCount = 2;
  info->ulMaxRwSessionCount = 9;
  info->ulRwSessionCount = 1;
  info->ulMaxPinLen = 8;
  info->ulMinPinLen = 4;
  // All bits set in a CK_ULONG, which may be 64 bits wide. It is here to check that the 32-bit
  // wire form keeps its meaning.
  info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulFreePublicMemory = 1000;
  info->ulTotalPrivateMemory = 2000;
  info->ulFreePrivateMemory = 3000;
  info->hardwareVersion = {1, 2};
  info->firmwareVersion = {3, 4};
  std::memcpy(info->utcTime, "2026121910000000", 16);
  return CKR_OK;
}

CK_FUNCTION_LIST MakeList() {
  // Value initialisation leaves the entries not set below null.
  // AMissingFunctionAnswersGeneralError relies on C_CloseSession being one of them.
  CK_FUNCTION_LIST f{};
  f.C_FindObjects = FindObjects;
  f.C_Login = Login;
  f.C_SignInit = SignInit;
  f.C_EncryptInit = EncryptInit;
  f.C_Sign = Sign;
  f.C_GetAttributeValue = GetAttributeValue;
  f.C_GetTokenInfo = TokenInfo;
  return f;
}

CK_FUNCTION_LIST functions = MakeList();

class SsoDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The record is global and would otherwise carry over from the test before.
    // LengthsPastTheBlockAreRefusedBeforeTheModuleIsCalled also calls SetUp between its cases for
    // the same reason.
    seen = Seen{};
    server_.functions = &functions;
    // A non-zero fill, so words that nobody wrote do not pass for a zero count or length.
    block_.assign(65532, 0x5C);
  }
  // Writes the payload words at the start of the block's payload.
  void Put(std::initializer_list<uint32_t> words) {
    // Words go in back to back from byte 0, so word n lies at offset 4 * n. Bytes behind the last
    // word keep what an earlier call left there.
    size_t at = 0;
    for (uint32_t w : words) {
      SsoStore32(block_.data() + at, w);
      at += 4;
    }
    end_ = at;
  }
  uint32_t Word(size_t offset) const { return SsoLoad32(block_.data() + offset); }
  // The size is only what the dispatcher is told. The buffer keeps its 65532 bytes, so a test can
  // claim a smaller block to probe the bounds.
  CK_RV Run(uint32_t command, size_t size = 65532) { return SsoDispatch(server_, command, block_.data(), size); }

  SsoServer server_;
  std::vector<uint8_t> block_;
  size_t end_ = 0;
};

TEST(SsoCodecTest, TheTokenInfoTakesItsPackedLayoutAndComesBackWhole) {
  CK_TOKEN_INFO info;
  TokenInfo(0, &info);
  uint8_t wire[kSsoTokenInfoSize];
  SsoEncodeTokenInfo(info, wire);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(wire), 5), "Alpha");
  // The texts take 32 + 32 + 16 + 16 = 96 bytes, so the flags start at 96. Ten 4-byte numbers
  // follow from 100 to 139, then two 2-byte versions and 16 bytes of time, 160 in all.
  EXPECT_EQ(SsoLoad32(wire + 96), CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED);
  // CK_EFFECTIVELY_INFINITE is 0 in PKCS #11, so the session maximum travels as a plain zero.
  EXPECT_EQ(SsoLoad32(wire + 100), 0u);
  EXPECT_EQ(SsoLoad32(wire + 124), 0xFFFFFFFFu) << "CK_UNAVAILABLE_INFORMATION";
  EXPECT_EQ(wire[140], 1);
  EXPECT_EQ(wire[143], 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(wire + 144), 16), "2026121910000000");
  CK_TOKEN_INFO back;
  std::memset(&back, 0, sizeof back);
  SsoDecodeTokenInfo(wire, &back);
  EXPECT_EQ(std::memcmp(back.label, info.label, sizeof info.label), 0);
  // The 32-bit 0xFFFFFFFF has to be widened back to the full CK_ULONG constant. A plain conversion
  // would give 4294967295 where CK_ULONG has 64 bits.
  EXPECT_EQ(back.ulTotalPublicMemory, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(back.ulFreePrivateMemory, 3000u);
  EXPECT_EQ(back.firmwareVersion.minor, 4);
  EXPECT_EQ(std::memcmp(back.utcTime, info.utcTime, 16), 0);
}

TEST(SsoCodecTest, FlatteningMarksNullValuesAndNeverWritesTheCallersTemplate) {
  CK_BYTE id[] = {1, 2, 3};
  const CK_ATTRIBUTE original[] = {{CKA_ID, id, 3}, {CKA_LABEL, nullptr, 40}};
  CK_ATTRIBUTE caller[2];
  std::memcpy(caller, original, sizeof caller);
  uint8_t flat[64];
  size_t room = sizeof flat;
  ASSERT_EQ(WrapperConvertFromTemplate(caller, 2, flat, &room), CKR_OK);
  // An entry is a 4-byte type, a 4-byte length and the value without padding: 8 + 3 for the ID and
  // 8 for the label, which has no value to send, 19 in all.
  EXPECT_EQ(room, 8u + 3 + 8);
  EXPECT_EQ(room, WrapperFlatSize(caller, 2));
  EXPECT_EQ(SsoLoad32(flat + 4), 3u);
  // The second entry starts at 11, so its length word is at 15 and unaligned. The top four bits
  // mark a null pValue and the rest keeps the caller's 40.
  EXPECT_EQ(SsoLoad32(flat + 15), 40u | 0xF0000000u);
  EXPECT_EQ(std::memcmp(caller, original, sizeof caller), 0);

  CK_ATTRIBUTE server[32];
  // In: the room in the server's array. Out: the number of attributes found.
  CK_ULONG count = 32;
  ASSERT_EQ(WrapperConvertToTemplate(flat, room, server, &count), CKR_OK);
  ASSERT_EQ(count, 2u);
  // The values are not copied: pValue points into the flat buffer, which must stay alive and
  // unchanged while the template is in use.
  EXPECT_EQ(server[0].pValue, flat + 8);
  EXPECT_EQ(server[0].ulValueLen, 3u);
  EXPECT_EQ(server[1].pValue, nullptr);
  // The 40 sent along with the null marker is not handed on as a length.
  EXPECT_EQ(server[1].ulValueLen, 0u);

  // The first entry alone needs 8 + 3 = 11 bytes, one more than the room given.
  room = 10;
  EXPECT_EQ(WrapperConvertFromTemplate(caller, 2, flat, &room), CKR_ATTRIBUTE_VALUE_INVALID);
}

TEST(SsoCodecTest, TheServerRefusesEntriesPastTheTemplateAndAThirtyThirdAttribute) {
  struct Case {
    const char* what;
    std::vector<uint32_t> words;
    CK_RV expected;
  } cases[] = {
      {"value past the size", {CKA_ID, 9, 0}, CKR_ATTRIBUTE_VALUE_INVALID},
      {"header cut", {CKA_ID}, CKR_ATTRIBUTE_VALUE_INVALID},
      {"length 0x0FFFFFFF", {CKA_ID, 0x0FFFFFFF}, CKR_ATTRIBUTE_VALUE_INVALID},
  };
  // The first case has 12 bytes: 8 of header leave 4, but the value claims 9. The second ends
  // inside the header. In the third the top four bits are clear, so the length counts as a real
  // one and not as a null marker.
  for (const Case& c : cases) {
    std::vector<uint8_t> flat(4 * c.words.size());
    for (size_t i = 0; i < c.words.size(); ++i) SsoStore32(flat.data() + 4 * i, c.words[i]);
    CK_ATTRIBUTE t[32];
    CK_ULONG count = 32;
    EXPECT_EQ(WrapperConvertToTemplate(flat.data(), flat.size(), t, &count), c.expected) << c.what;
  }
  std::vector<CK_ATTRIBUTE> many(33, CK_ATTRIBUTE{CKA_LABEL, nullptr, 0});
  std::vector<uint8_t> flat(33 * 8);
  size_t room = flat.size();
  // Flattening has no limit of 32; the limit comes from the server's array on the way back.
  ASSERT_EQ(WrapperConvertFromTemplate(many.data(), 33, flat.data(), &room), CKR_OK);
  CK_ATTRIBUTE t[32];
  CK_ULONG count = 32;
  EXPECT_EQ(WrapperConvertToTemplate(flat.data(), room, t, &count), CKR_ARGUMENTS_BAD);
  // The count is also an output, so it is set again before the next call.
  count = 32;
  EXPECT_EQ(WrapperConvertToTemplate(flat.data(), 32 * 8, t, &count), CKR_OK);
  EXPECT_EQ(count, 32u);
}

TEST(SsoCodecTest, AReplyUpdatesTheCallersTemplateInStep) {
  CK_BYTE label[8] = {}, small[1] = {};
  CK_ATTRIBUTE t[] = {{CKA_LABEL, label, sizeof label}, {CKA_ID, nullptr, 0}, {CKA_VALUE, nullptr, 0}};
  uint8_t reply[64];
  // The reply holds the label at 0 to 12, the ID header at 13 and the value header at 21, and ends
  // at 29.
  SsoStore32(reply, CKA_LABEL);
  SsoStore32(reply + 4, 5);
  std::memcpy(reply + 8, "hello", 5);
  SsoStore32(reply + 13, CKA_ID);
  SsoStore32(reply + 17, 2 | 0xF0000000u);
  SsoStore32(reply + 21, CKA_VALUE);
  // This value has the null marker's top bits set too, yet it must come back as
  // CK_UNAVAILABLE_INFORMATION and not as the length 0x0FFFFFFF.
  SsoStore32(reply + 25, 0xFFFFFFFFu);
  ASSERT_EQ(WrapperUpdateTemplate(reply, 29, t, 3), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(label), 5), "hello");
  EXPECT_EQ(t[0].ulValueLen, 5u);
  EXPECT_EQ(t[1].ulValueLen, 2u);
  EXPECT_EQ(t[2].ulValueLen, CK_UNAVAILABLE_INFORMATION);

  CK_ATTRIBUTE tooSmall[] = {{CKA_LABEL, small, sizeof small}};
  EXPECT_EQ(WrapperUpdateTemplate(reply, 29, tooSmall, 1), CKR_BUFFER_TOO_SMALL);
  // The needed length is reported and the one-byte buffer stays untouched, so the caller can retry
  // with more room.
  EXPECT_EQ(tooSmall[0].ulValueLen, 5u);
  EXPECT_EQ(small[0], 0);
  // Entries are matched by position, and a type that differs from the caller's at that place makes
  // the whole reply unusable.
  CK_ATTRIBUTE otherType[] = {{CKA_ID, nullptr, 0}};
  EXPECT_EQ(WrapperUpdateTemplate(reply, 29, otherType, 1), CKR_GENERAL_ERROR);
  // Ten bytes hold the label's header and only two of its five letters.
  EXPECT_EQ(WrapperUpdateTemplate(reply, 10, t, 3), CKR_GENERAL_ERROR) << "reply cut";
}

TEST(SsoCodecTest, TheAreaQueuesASlotOnceAndDropsWhatDoesNotFit) {
  uint8_t area[404];
  // A non-zero fill shows that the empty state comes from SsoFillEmptyArea and not from memory
  // that happened to be zero.
  std::memset(area, 0x11, sizeof area);
  SsoFillEmptyArea(area);
  EXPECT_EQ(SsoAreaWaiters(area), 0u);
  EXPECT_EQ(SsoAreaEntry(area, 0), kSsoAreaEmpty);
  EXPECT_EQ(SsoAreaEntry(area, 99), kSsoAreaEmpty);
  SsoAreaQueue(area, 3);
  SsoAreaQueue(area, 5);
  SsoAreaQueue(area, 3);
  EXPECT_EQ(SsoAreaEntry(area, 0), 3u);
  EXPECT_EQ(SsoAreaEntry(area, 1), 5u);
  EXPECT_EQ(SsoAreaEntry(area, 2), kSsoAreaEmpty) << "a pending slot is queued once";
  // The result says whether the area is now empty: removing 3 leaves 5 and gives false, removing 5
  // gives true.
  EXPECT_FALSE(SsoAreaRemoveFirst(area));
  EXPECT_EQ(SsoAreaEntry(area, 0), 5u);
  EXPECT_TRUE(SsoAreaRemoveFirst(area));
  // Slots 0 to 99 take the hundred entries and 100 to 119 are dropped. Entry i lies at 4 + 4 * i,
  // so entry 99 fills bytes 400 to 403.
  for (uint32_t slot = 0; slot < 120; ++slot) SsoAreaQueue(area, slot);
  EXPECT_EQ(SsoAreaEntry(area, 99), 99u);
  EXPECT_EQ(SsoLoad32(area + 400), 99u) << "the last entry ends at byte 404";
  for (int i = 0; i < 99; ++i) EXPECT_FALSE(SsoAreaRemoveFirst(area));
  EXPECT_EQ(SsoAreaEntry(area, 0), 99u) << "slots past the hundredth were dropped";
  EXPECT_TRUE(SsoAreaRemoveFirst(area));
}

TEST_F(SsoDispatchTest, CommandsThatAreNotServedAnswerFunctionNotSupported) {
  for (uint32_t command : {1005u, 1019u, 1020u, 1047u, 1048u, 1053u, 1054u, 1057u, 1058u, 1059u, 1060u, 1065u, 1000u,
                           1068u, 0u, 0xFFFFFFFFu})
    EXPECT_EQ(Run(command), CKR_FUNCTION_NOT_SUPPORTED) << command;
  EXPECT_EQ(seen.calls, 0);
}

TEST_F(SsoDispatchTest, FindObjectsWithAMaximumOfTenTakesFortyEightBytesAndAnswersInPlace) {
  Put({5, 10});
  // 4 bytes of session, 4 of maximum and 10 * 4 of handles make 48. The check uses the maximum
  // asked for, not the three handles that come back.
  EXPECT_EQ(Run(kSsoFindObjects, 48), CKR_OK);
  EXPECT_EQ(seen.maxObjects, 10u);
  EXPECT_EQ(Word(4), 3u);
  EXPECT_EQ(Word(8), 11u);
  EXPECT_EQ(Word(16), 13u);
  // The reply put the count 3 over the maximum at offset 4, so the request has to be written
  // again.
  Put({5, 10});
  EXPECT_EQ(Run(kSsoFindObjects, 47), CKR_ARGUMENTS_BAD) << "room for ten handles";
  EXPECT_EQ(seen.calls, 1);
}

// Each payload's lengths run past the block's end: nothing reaches the
// module.
TEST_F(SsoDispatchTest, LengthsPastTheBlockAreRefusedBeforeTheModuleIsCalled) {
  // Several cases miss by a single byte: a signature room of 65521 after 12 bytes of header ends
  // at 65533 in a block of 65532. 0x4000 handles need 65536 bytes, and 0xFFFFFFFF would wrap if
  // multiplied by 4 in 32 bits.
  struct Case {
    uint32_t command;
    std::vector<uint32_t> words;
  } cases[] = {
      {kSsoFindObjects, {5, 0x4000}},
      {kSsoFindObjects, {5, 0xFFFFFFFF}},
      {kSsoLogin, {5, CKU_USER, 65525}},
      {kSsoLogin, {5, CKU_USER, 0xFFFFFFFF}},
      {kSsoSign, {5, 65525}},
      {kSsoSign, {5, 0, 65521}},
      {kSsoGetAttributeValue, {5, 1, 65521}},
      {kSsoGetAttributeValue, {5, 1, 8, CKA_ID, 60000}},
      {kSsoEncryptInit, {5, CKM_DES_CBC, 0, 65520}},
      {kSsoGetTokenInfo, {1}},
  };
  for (const Case& c : cases) {
    SetUp();
    Put(std::initializer_list<uint32_t>{});
    for (size_t i = 0; i < c.words.size(); ++i) SsoStore32(block_.data() + 4 * i, c.words[i]);
    // The token information needs 4 + 160 = 164 bytes, so 100 is too small for the answer even
    // though the request itself fits.
    size_t size = c.command == kSsoGetTokenInfo ? 100 : 65532;
    CK_RV rv = Run(c.command, size);
    // The second code is for a template that fits the block but has an entry running out of it: 8
    // bytes of template with a value of 60000.
    EXPECT_TRUE(rv == CKR_ARGUMENTS_BAD || rv == CKR_ATTRIBUTE_VALUE_INVALID) << c.command << " gave " << rv;
    EXPECT_EQ(seen.calls, 0) << c.command;
  }
}

TEST_F(SsoDispatchTest, ThePinReachesTheModuleAndLeavesTheBlock) {
  Put({5, CKU_USER, 6});
  std::memcpy(block_.data() + 12, "123456", 6);
  EXPECT_EQ(Run(kSsoLogin), CKR_OK);
  EXPECT_EQ(seen.pin, "123456");
  // Searches the whole block, so a copy left anywhere else in it would be found too.
  EXPECT_EQ(std::string(block_.begin(), block_.end()).find("123456"), std::string::npos);
}

TEST_F(SsoDispatchTest, AMechanismParameterTravelsAsBytesOrNotAtAll) {
  // The words are session, mechanism, the caller's pointer, parameter length and key. The pointer
  // means nothing on this side and must not reach the module, hence a value that would be noticed.
  Put({5, CKM_SHA1_RSA_PKCS, 0x12345678, 8, 9});
  EXPECT_EQ(Run(kSsoSignInit), CKR_MECHANISM_PARAM_INVALID);
  EXPECT_EQ(seen.calls, 0);
  Put({5, CKM_SHA1_RSA_PKCS, 0x12345678, 0, 9});
  EXPECT_EQ(Run(kSsoSignInit), CKR_OK);
  EXPECT_EQ(seen.mechanism.pParameter, nullptr);
  EXPECT_EQ(seen.mechanism.mechanism, CKM_SHA1_RSA_PKCS);
  // The 8 parameter bytes lie at 16 and push the key to 24. Words are stored low byte first, so
  // 0x04030201 becomes 1, 2, 3, 4.
  Put({5, CKM_DES_CBC, 0x12345678, 8, 0x04030201, 0x08070605, 9});
  EXPECT_EQ(Run(kSsoEncryptInit), CKR_OK);
  EXPECT_EQ(seen.mechanism.pParameter, block_.data() + 16);
  EXPECT_EQ(seen.parameter, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(SsoDispatchTest, ASignatureSizeQueryAnswersTheLengthAndATooSmallRoomToo) {
  // The last word is the room for the signature; 0xF0000000 is the null marker with length 0 and
  // turns the call into a size query. After 4 bytes of data it lies at 12, where the length comes
  // back.
  Put({5, 4, 0x00616263, 0xF0000000});
  EXPECT_EQ(Run(kSsoSign), CKR_OK);
  EXPECT_EQ(Word(12), kSignatureLength);
  Put({5, 4, 0x00616263, 16});
  EXPECT_EQ(Run(kSsoSign), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(Word(12), kSignatureLength) << "the needed length goes back";
  Put({5, 4, 0x00616263, 128});
  EXPECT_EQ(Run(kSsoSign), CKR_OK);
  EXPECT_EQ(Word(12), 128u);
  EXPECT_EQ(block_[16], 0xAB);
  // The last of the 128 bytes, which start right behind the length word at 16.
  EXPECT_EQ(block_[16 + 127], 0xAB);
}

TEST_F(SsoDispatchTest, AttributeReadsComeBackForEveryAnswerThatReportsPerAttribute) {
  CK_BYTE label[16];
  CK_ATTRIBUTE t[] = {{CKA_LABEL, label, sizeof label}, {CKA_ID, nullptr, 0}, {CKA_VALUE, nullptr, 0}};
  // 8 + 16 for the label and 8 each for the two null entries, 40 bytes.
  size_t size = WrapperFlatSize(t, 3);
  Put({5, 1, static_cast<uint32_t>(size)});
  size_t room = size;
  ASSERT_EQ(WrapperConvertFromTemplate(t, 3, block_.data() + 12, &room, true), CKR_OK);
  // The sensitive value makes the call fail as a whole, but the template must still be sent back,
  // since the label and the ID length in it are valid.
  EXPECT_EQ(Run(kSsoGetAttributeValue), CKR_ATTRIBUTE_SENSITIVE);
  size_t replied = Word(8);
  EXPECT_LE(replied, size);
  ASSERT_EQ(WrapperUpdateTemplate(block_.data() + 12, replied, t, 3), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(label), t[0].ulValueLen), "hello");
  EXPECT_EQ(t[1].ulValueLen, 2u);
  EXPECT_EQ(t[2].ulValueLen, CK_UNAVAILABLE_INFORMATION);
}

TEST_F(SsoDispatchTest, TheTokenInfoIsWrittenInPlaceBehindTheSlot) {
  Put({7});
  EXPECT_EQ(Run(kSsoGetTokenInfo, 164), CKR_OK);
  CK_TOKEN_INFO info{};
  SsoDecodeTokenInfo(block_.data() + 4, &info);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 5), "Alpha");
  EXPECT_EQ(info.ulMaxPinLen, 8u);
}

TEST_F(SsoDispatchTest, AMissingFunctionAnswersGeneralError) {
  Put({5});
  EXPECT_EQ(Run(kSsoCloseSession), CKR_GENERAL_ERROR);
  // With no function list at all, the dispatcher has to answer before it looks up an entry.
  server_.functions = nullptr;
  EXPECT_EQ(Run(kSsoLogin), CKR_GENERAL_ERROR);
  EXPECT_EQ(Run(kSsoAttach), CKR_GENERAL_ERROR);
}

}  // namespace
