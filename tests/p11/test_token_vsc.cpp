// The soft token on a file of its own: a new token, the first login, the
// cipher over private values, PIN changes, position bookkeeping, damaged and
// foreign files, the info object and the capacity of the file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/base/brand.h"
#include "common/pkcs11/pkcs11_api.h"
#include "p11/attributes.h"
#include "p11/token_vsc.h"
#include "p11/token_vsc_file.h"
#include "platform/folders.h"
#include "tests/support/support.h"

namespace {

// Drives the soft token through its public calls and then judges it twice: by the answers it
// gives, and by the raw bytes left in its file. A token object is dropped or a second one is
// opened on the same path to stand for another process, so what it finds must have come from disk.
// The later tests go below the token to the image class, which holds the file's bytes and an index
// of records. They change an image step by step and compare that index with one built afresh from
// the same bytes. Both levels share one layout: a 22-byte header, then the records in position
// order.
struct Pin {
  explicit Pin(const char* text) { buffer.Assign(text, strlen(text)); }
  operator const CBuffer&() const { return buffer; }
  CBuffer buffer;
};

// Template rows hold pointers, not values, so the flags need objects with an address that outlives
// the call. Their rows give the length as 1, the size of a CK_BBOOL.
const CK_BBOOL kTrue = CK_TRUE;
const CK_BBOOL kFalse = CK_FALSE;

class SoftToken : public ::testing::Test {
 protected:
  // Each call builds a separate token on the same path, even while an earlier one is alive.
  // Initialize is expected to succeed for damaged files too; such a token reports its state
  // through its flags. EXPECT is used because ASSERT cannot return from a function with a result.
  std::unique_ptr<CTokenVSC> Open() {
    auto token = std::make_unique<CTokenVSC>(events_, path_);
    EXPECT_EQ(token->Initialize(100), CKR_OK);
    return token;
  }
  // The rows point into the caller's strings and constants, which must live until CreateObject
  // returns. A template that cannot be set ends the call before the token is asked, so its code
  // reaches the test unchanged.
  static CK_RV Make(CTokenVSC& token, std::vector<CK_ATTRIBUTE> attributes, CK_OBJECT_HANDLE* handle) {
    CAttributes list;
    CK_RV rv = list.SetTemplate(attributes.data(), attributes.size());
    if (rv != CKR_OK) return rv;
    return token.CreateObject(list, handle);
  }
  // A secret key with the value and id given; private unless asked.
  static CK_RV MakeKey(CTokenVSC& token, const std::string& value, const std::string& id,
                       CK_OBJECT_HANDLE* handle, const CK_BBOOL* isPrivate = &kTrue) {
    // Static, because the rows take the addresses of these constants; the const_cast is needed
    // since pValue is a plain void pointer.
    static const CK_OBJECT_CLASS kClass = CKO_SECRET_KEY;
    static const CK_KEY_TYPE kType = CKK_GENERIC_SECRET;
    return Make(token,
                {{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&kClass), sizeof(kClass)},
                 {CKA_KEY_TYPE, const_cast<CK_KEY_TYPE*>(&kType), sizeof(kType)},
                 {CKA_TOKEN, const_cast<CK_BBOOL*>(&kTrue), 1},
                 {CKA_PRIVATE, const_cast<CK_BBOOL*>(isPrivate), 1},
                 {CKA_ID, const_cast<char*>(id.data()), id.size()},
                 {CKA_VALUE, const_cast<char*>(value.data()), value.size()}},
                handle);
  }
  // The label serves as the value too, and the object is public. It can therefore be made without
  // a login, and its text can be looked for in the file as it stands.
  static CK_RV MakeData(CTokenVSC& token, const std::string& label, CK_OBJECT_HANDLE* handle) {
    static const CK_OBJECT_CLASS kClass = CKO_DATA;
    return Make(token,
                {{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&kClass), sizeof(kClass)},
                 {CKA_TOKEN, const_cast<CK_BBOOL*>(&kTrue), 1},
                 {CKA_PRIVATE, const_cast<CK_BBOOL*>(&kFalse), 1},
                 {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                 {CKA_VALUE, const_cast<char*>(label.data()), label.size()}},
                handle);
  }
  static std::string Value(CTokenVSC& token, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type) {
    CAttributes list;
    (void)list.SetValue(type, nullptr, kAttrUnavailable);
    if (token.GetAttributeValue(handle, list, true) != CKR_OK) return "<none>";
    const void* value = nullptr;
    CK_ULONG length = 0;
    if (list.GetValueRef(type, &value, &length) != CKR_OK) return "<none>";
    // Built from pointer and length, so zero bytes inside a value survive; positions and flags are
    // read through here as well as text.
    return std::string(static_cast<const char*>(value), length);
  }
  // Handles of the loaded objects whose CKA_ID is the id.
  static std::vector<CK_OBJECT_HANDLE> FindById(CTokenVSC& token, const std::string& id) {
    CAttributes search;
    (void)search.SetValue(CKA_ID, id.data(), id.size());
    CK_OBJECT_HANDLE found[kSearchLimit];
    // The count goes in as the room in the array and comes back as the number of handles written.
    CK_ULONG count = kSearchLimit;
    EXPECT_EQ(token.FindObjects(search, found, &count), CKR_OK);
    return std::vector<CK_OBJECT_HANDLE>(found, found + count);
  }
  // An empty template matches every object the token shows at that moment. The info object is
  // counted, so a new token gives 1, while private objects are missing before login.
  static CK_ULONG Count(CTokenVSC& token) {
    CAttributes all;
    CK_OBJECT_HANDLE found[kSearchLimit];
    CK_ULONG count = kSearchLimit;
    EXPECT_EQ(token.FindObjects(all, found, &count), CKR_OK);
    return count;
  }
  static CK_FLAGS Flags(CTokenVSC& token) {
    CK_TOKEN_INFO info;
    EXPECT_EQ(token.GetTokenInfo(&info), CKR_OK);
    return info.flags;
  }
  // Reads the disk again at each call, so a test can compare the file before and after a step
  // without closing the token.
  std::string File() const { return testsupport::ReadFile(path_); }

  // tree_ must stay above path_, whose initialiser uses it, since members are built in the order
  // of declaration.
  testsupport::TempTree tree_;
  CCryptoKi events_;  // not initialised: events go nowhere
  std::string path_ = tree_.Path("tokens/alice.tkn");
};

TEST_F(SoftToken, NewTokenIsWrittenWithItsInfoObjectAndFirstLoginSetsThePin) {
  auto token = Open();
  const std::string file = File();
  ASSERT_GE(file.size(), 22u);
  // Two version bytes come first, then 16 zero bytes that stay so until a PIN exists. The
  // iteration count follows at offset 18, high byte first, here 0x2000 or 8192. The last two bytes
  // are the record count, 1 for the info object.
  EXPECT_EQ(file.substr(0, 22), std::string("\x04\x04\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x20\0\0\x01", 22));
  CK_TOKEN_INFO info;
  ASSERT_EQ(token->GetTokenInfo(&info), CKR_OK);
  // Cryptoki text fields are padded with blanks and have no closing NUL, so the whole width is
  // compared: 5 letters and 27 blanks make 32.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 32), "alice" + std::string(27, ' '));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.model), 16), "Soft Token      ");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.serialNumber), 16), "100             ");
  // Compared as a whole, so CKF_USER_PIN_INITIALIZED must still be absent; it appears after the
  // first login below.
  EXPECT_EQ(info.flags, CKF_RNG | CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED);
  EXPECT_EQ(info.ulMinPinLen, 2u);
  EXPECT_EQ(info.ulMaxPinLen, 32u);

  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // The token made both the file and its folder here, so these modes are its own choice: nobody
  // but the owner gets in.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(tree_.Path("tokens").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // One character is below the minimum of 2. The refusal must come before the PIN is set, or "1"
  // would become the PIN and the login with "1234" would fail.
  EXPECT_EQ(token->Login(CKU_USER, Pin("1")), CKR_PIN_LEN_RANGE);
  EXPECT_FALSE(token->IsLoggedIn(CKU_USER));
  ASSERT_EQ(token->Login(CKU_USER, Pin("1234")), CKR_OK);
  EXPECT_TRUE(token->IsLoggedIn(CKU_USER));
  EXPECT_NE(Flags(*token) & CKF_USER_PIN_INITIALIZED, 0u);
  // Bytes 2 to 9 were zero in the new file; the first login has to fill them with the salt and
  // write them out at once.
  EXPECT_NE(File().substr(2, 8), std::string(8, '\0'));
  ASSERT_EQ(token->Logout(), CKR_OK);
  // The first login accepted any PIN of a fitting length; from now on a PIN is checked against the
  // one stored then.
  EXPECT_EQ(token->Login(CKU_USER, Pin("4321")), CKR_PIN_INCORRECT);
  // The PIN is the right one, so the refusal comes from the user type alone.
  EXPECT_EQ(token->Login(CKU_SO, Pin("1234")), CKR_USER_TYPE_INVALID);
  EXPECT_EQ(token->Login(CKU_USER, Pin("1234")), CKR_OK);
}

TEST_F(SoftToken, PrivateValuesAreEncipheredAndHiddenUntilLogin) {
  const std::string secret = "0123456789abcdef-secret-value";
  {
    auto token = Open();
    CK_OBJECT_HANDLE key = 0;
    // The refused call must leave nothing behind: the same id is used again two lines on, and a
    // second key with that id would be turned down.
    EXPECT_EQ(MakeKey(*token, secret, "k1", &key), CKR_USER_NOT_LOGGED_IN);  // private, nobody logged in
    ASSERT_EQ(token->Login(CKU_USER, Pin("1234")), CKR_OK);
    ASSERT_EQ(MakeKey(*token, secret, "k1", &key), CKR_OK);
    EXPECT_EQ(Value(*token, key, CKA_VALUE), secret);
  }
  // The token is gone by now, so this looks at what stays on disk. The plain value was readable
  // through the token a moment ago.
  EXPECT_EQ(File().find(secret), std::string::npos);
  auto token = Open();
  // The search succeeds with no result instead of failing, so a caller cannot tell a hidden key
  // from one that does not exist.
  EXPECT_TRUE(FindById(*token, "k1").empty());
  ASSERT_EQ(token->Login(CKU_USER, Pin("1234")), CKR_OK);
  const auto found = FindById(*token, "k1");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(Value(*token, found[0], CKA_VALUE), secret);
  ASSERT_EQ(token->Logout(), CKR_OK);
  EXPECT_TRUE(FindById(*token, "k1").empty());
}

TEST_F(SoftToken, KeysAreAlwaysPrivateOnTheSoftToken) {
  auto token = Open();
  ASSERT_EQ(token->Login(CKU_USER, Pin("1234")), CKR_OK);
  CK_OBJECT_HANDLE key = 0;
  // The template asks for CKA_PRIVATE false and the call still succeeds; the token stores true
  // instead of refusing, and the value is enciphered like that of other private keys.
  ASSERT_EQ(MakeKey(*token, "public-asked-secret", "k2", &key, &kFalse), CKR_OK);
  EXPECT_EQ(Value(*token, key, CKA_PRIVATE), std::string(1, '\1'));
  EXPECT_EQ(File().find("public-asked-secret"), std::string::npos);
}

// Generated keys keep the one-way flags their origin gives, also in the file;
// keys created from outside values never claim them.
TEST_F(SoftToken, GeneratedKeysKeepAlwaysSensitiveAndNeverExtractable) {
  static const CK_OBJECT_CLASS kClass = CKO_SECRET_KEY;
  static const CK_KEY_TYPE kType = CKK_GENERIC_SECRET;
  // Both keys get the same sensitive, non-extractable template, so the origin passed to
  // CreateObject is the one thing that can make their flags differ.
  auto keyTemplate = [](CAttributes& list, const char* id) -> CAttributes& {
    const CK_ATTRIBUTE rows[] = {{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&kClass), sizeof(kClass)},
                                 {CKA_KEY_TYPE, const_cast<CK_KEY_TYPE*>(&kType), sizeof(kType)},
                                 {CKA_TOKEN, const_cast<CK_BBOOL*>(&kTrue), 1},
                                 {CKA_SENSITIVE, const_cast<CK_BBOOL*>(&kTrue), 1},
                                 {CKA_EXTRACTABLE, const_cast<CK_BBOOL*>(&kFalse), 1},
                                 {CKA_ID, const_cast<char*>(id), strlen(id)},
                                 {CKA_VALUE, const_cast<char*>("0123456789abcdef"), 16}};
    EXPECT_EQ(list.SetTemplate(rows, std::size(rows)), CKR_OK);
    return list;
  };
  // One-byte strings matching a CK_BBOOL. The count form is needed for the zero, because a string
  // built from the literal "\0" would be empty.
  const std::string yes(1, '\1'), no(1, '\0');
  {
    auto token = Open();
    ASSERT_EQ(token->Login(CKU_USER, Pin("1234")), CKR_OK);
    CK_OBJECT_HANDLE generated = 0, created = 0;
    CAttributes generatedKey, createdKey;
    ASSERT_EQ(token->CreateObject(keyTemplate(generatedKey, "gen"), &generated, ObjectOrigin::kGenerated),
              CKR_OK);
    ASSERT_EQ(token->CreateObject(keyTemplate(createdKey, "made"), &created), CKR_OK);
    EXPECT_EQ(Value(*token, generated, CKA_ALWAYS_SENSITIVE), yes);
    EXPECT_EQ(Value(*token, generated, CKA_NEVER_EXTRACTABLE), yes);
    // The key is sensitive and not extractable now, but its value came from outside, so the token
    // cannot vouch for its past.
    EXPECT_EQ(Value(*token, created, CKA_ALWAYS_SENSITIVE), no);
    EXPECT_EQ(Value(*token, created, CKA_NEVER_EXTRACTABLE), no);
  }
  auto token = Open();
  ASSERT_EQ(token->Login(CKU_USER, Pin("1234")), CKR_OK);
  // The flags are read again from a new token, which has no record of the origin except what the
  // file carries.
  const auto generated = FindById(*token, "gen");
  const auto created = FindById(*token, "made");
  ASSERT_EQ(generated.size(), 1u);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(Value(*token, generated[0], CKA_ALWAYS_SENSITIVE), yes);
  EXPECT_EQ(Value(*token, generated[0], CKA_NEVER_EXTRACTABLE), yes);
  EXPECT_EQ(Value(*token, created[0], CKA_ALWAYS_SENSITIVE), no);
}

TEST_F(SoftToken, ChangedPinReEnciphersAndKeepsSaltAndIterations) {
  const std::string secret = "the-value-of-a-key-000000000001";
  std::string before;
  {
    auto token = Open();
    ASSERT_EQ(token->Login(CKU_USER, Pin("1234")), CKR_OK);
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(MakeKey(*token, secret, "k1", &key), CKR_OK);
    // Taken after the key is stored, so the PIN change is the only successful change between the
    // two copies of the file.
    before = File();
    // A wrong old PIN must change nothing; the next call still gives "1234" as the old PIN and
    // succeeds.
    EXPECT_EQ(token->SetPin(Pin("9999"), Pin("5678")), CKR_PIN_INCORRECT);
    ASSERT_EQ(token->SetPin(Pin("1234"), Pin("5678")), CKR_OK);
  }
  const std::string after = File();
  // The salt at 2 to 9 and the iteration count at 18 and 19 stay, while the eight bytes at 10 to
  // 17 follow the PIN. With the salt kept, the new PIN alone gives the new key.
  EXPECT_EQ(after.substr(2, 8), before.substr(2, 8));
  EXPECT_EQ(after.substr(18, 2), before.substr(18, 2));
  EXPECT_NE(after.substr(10, 8), before.substr(10, 8));
  EXPECT_NE(after, before);
  auto token = Open();
  EXPECT_EQ(token->Login(CKU_USER, Pin("1234")), CKR_PIN_INCORRECT);
  ASSERT_EQ(token->Login(CKU_USER, Pin("5678")), CKR_OK);
  const auto found = FindById(*token, "k1");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(Value(*token, found[0], CKA_VALUE), secret);
}

TEST_F(SoftToken, DestroyLowersLaterPositionsAndKeepsLaterKeysReadable) {
  {
    auto token = Open();
    ASSERT_EQ(token->Login(CKU_USER, Pin("1234")), CKR_OK);
    CK_OBJECT_HANDLE a = 0, b = 0, c = 0, d = 0;
    ASSERT_EQ(MakeKey(*token, "value-a-aaaaaaaa", "a", &a), CKR_OK);
    ASSERT_EQ(MakeKey(*token, "value-b-bbbbbbbb", "b", &b), CKR_OK);
    ASSERT_EQ(MakeKey(*token, "value-c-cccccccc", "c", &c), CKR_OK);
    // Positions 1, 2, 3 behind the info object at 0.
    ASSERT_EQ(token->DestroyObject(a), CKR_OK);
    CK_ULONG pb = 0, pc = 0;
    // Destroying a moves b from position 2 to 1 and c from 3 to 2, while their handles stay valid.
    // The bytes are copied out because the string's storage need not be aligned for a CK_ULONG.
    std::memcpy(&pb, Value(*token, b, CKA_X_POSITION).data(), sizeof(pb));
    std::memcpy(&pc, Value(*token, c, CKA_X_POSITION).data(), sizeof(pc));
    EXPECT_EQ(pb, 1u);
    EXPECT_EQ(pc, 2u);
    ASSERT_EQ(MakeKey(*token, "value-d-dddddddd", "d", &d), CKR_OK);
    // With d added the order is info, b, c, d. Removing b lowers c to 1 and d to 2, so each of the
    // two has moved since it was written, and both must still decipher in a new token.
    ASSERT_EQ(token->DestroyObject(b), CKR_OK);
    EXPECT_EQ(token->DestroyObject(b), CKR_OBJECT_HANDLE_INVALID);
  }
  auto token = Open();
  ASSERT_EQ(token->Login(CKU_USER, Pin("1234")), CKR_OK);
  for (const char* id : {"c", "d"}) {
    const auto found = FindById(*token, id);
    ASSERT_EQ(found.size(), 1u) << id;
    EXPECT_EQ(Value(*token, found[0], CKA_VALUE), std::string("value-") + id + "-" + std::string(8, id[0]));
  }
  EXPECT_TRUE(FindById(*token, "a").empty());
  EXPECT_TRUE(FindById(*token, "b").empty());
}

TEST_F(SoftToken, ChangedValuesReachTheFileAndLaterKeysStayReadable) {
  {
    auto token = Open();
    ASSERT_EQ(token->Login(CKU_USER, Pin("1234")), CKR_OK);
    CK_OBJECT_HANDLE a = 0, b = 0;
    ASSERT_EQ(MakeKey(*token, "value-a", "a", &a), CKR_OK);
    ASSERT_EQ(MakeKey(*token, "value-b-bbbbbbbb", "b", &b), CKR_OK);
    const std::string label = "a much longer label than before";
    CAttributes change;
    // The longer label makes the record of a grow. It lies before b in the file, so b's enciphered
    // bytes shift and must still be found and read afterwards.
    ASSERT_EQ(change.SetValue(CKA_LABEL, label.data(), label.size()), CKR_OK);
    ASSERT_EQ(token->SetAttributeValue(a, change), CKR_OK);
    CAttributes taken;
    ASSERT_EQ(taken.SetValue(CKA_ID, "b", 1), CKR_OK);
    // Uniqueness holds for changes as well as for creation: b already owns this id, so a must keep
    // its own, as the search after reopening shows.
    EXPECT_EQ(token->SetAttributeValue(a, taken), CKR_ATTRIBUTE_VALUE_INVALID);
  }
  auto token = Open();
  ASSERT_EQ(token->Login(CKU_USER, Pin("1234")), CKR_OK);
  const auto a = FindById(*token, "a");
  const auto b = FindById(*token, "b");
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(Value(*token, a[0], CKA_LABEL), "a much longer label than before");
  EXPECT_EQ(Value(*token, b[0], CKA_VALUE), "value-b-bbbbbbbb");
}

TEST_F(SoftToken, KeyIdsAreUniquePerClass) {
  auto token = Open();
  ASSERT_EQ(token->Login(CKU_USER, Pin("1234")), CKR_OK);
  CK_OBJECT_HANDLE key = 0;
  // An empty id counts as an id like any other: one key may have it, and the second is refused.
  ASSERT_EQ(MakeKey(*token, "v1", "", &key), CKR_OK);
  EXPECT_EQ(MakeKey(*token, "v2", "", &key), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(MakeKey(*token, "v2", "x", &key), CKR_OK);
  EXPECT_EQ(MakeKey(*token, "v3", "x", &key), CKR_ATTRIBUTE_VALUE_INVALID);
}

TEST_F(SoftToken, DamagedOrNewerFilesAreServedWriteProtectedAndKeptAsTheyAre) {
  // The first entry has 10 bytes where a header needs 22. In the second, the count at offset 21
  // promises one record, whose first byte announces two attributes although the file ends right
  // there. The third has a full header but version bytes 05 00.
  const std::vector<std::string> files = {
      std::string("\x04\x04", 2) + std::string(8, '\0'),                    // shorter than the header
      std::string("\x04\x04", 2) + std::string(19, '\0') + "\x01\x02\x00",  // record past the end
      std::string("\x05\x00", 2) + std::string(20, '\0'),                   // a newer version
      std::string(),                                                        // empty
  };
  for (const std::string& content : files) {
    std::filesystem::create_directories(tree_.Path("tokens"));
    testsupport::WriteFile(path_, content);
    // A file that others may write is write-protected for that reason alone, so the mode is set to
    // rule it out and leave the content as the cause.
    chmod(path_.c_str(), 0600);
    auto token = Open();
    EXPECT_NE(Flags(*token) & CKF_WRITE_PROTECTED, 0u);
    EXPECT_EQ(token->Login(CKU_USER, Pin("1234")), CKR_DEVICE_ERROR);
    CK_OBJECT_HANDLE handle = 0;
    EXPECT_EQ(MakeData(*token, "x", &handle), CKR_TOKEN_WRITE_PROTECTED);
    // The bytes must be the same after a login and a create were tried, so a newer program can
    // still read its file.
    EXPECT_EQ(File(), content);
  }
}

TEST_F(SoftToken, FileOthersMayWriteIsRefused) {
  { auto token = Open(); }
  // The file is a good one the token has just written itself; the mode is all that changes, so the
  // mode must cause the write protection.
  chmod(path_.c_str(), 0666);
  auto token = Open();
  EXPECT_NE(Flags(*token) & CKF_WRITE_PROTECTED, 0u);
}

TEST_F(SoftToken, InfoObjectPolicyChangesOnlyForTheUser) {
  auto token = Open();
  CAttributes search;
  ASSERT_EQ(search.SetValue(CKA_LABEL, kVscInfoLabel, strlen(kVscInfoLabel)), CKR_OK);
  // Room for two although one is expected, so that a second match would show up in the count.
  CK_OBJECT_HANDLE info[2];
  CK_ULONG count = 2;
  ASSERT_EQ(token->FindObjects(search, info, &count), CKR_OK);
  ASSERT_EQ(count, 1u);
  // Three policy bytes stand before the name: minimum PIN length 2, maximum 32, and a byte of
  // options. The name is a separate literal because a hex escape takes all hex digits that follow,
  // so "\x00alice" would swallow the a.
  EXPECT_EQ(Value(*token, info[0], CKA_VALUE), std::string("\x02\x20\x00", 3) + "alice");

  // The policy bytes are the same as before and only the name differs, which is why this change
  // passes without a login.
  const std::string renamed = std::string("\x02\x20\x00", 3) + "bob";
  // Minimum 6, maximum 8, and options 0x82, which bring both the logout after a signature and PIN
  // type 2 checked below.
  const std::string stricter = std::string("\x06\x08\x82", 3) + "bob";
  CAttributes change;
  ASSERT_EQ(change.SetValue(CKA_VALUE, renamed.data(), renamed.size()), CKR_OK);
  EXPECT_EQ(token->SetAttributeValue(info[0], change), CKR_OK);
  CAttributes policy;
  ASSERT_EQ(policy.SetValue(CKA_VALUE, stricter.data(), stricter.size()), CKR_OK);
  EXPECT_EQ(token->SetAttributeValue(info[0], policy), CKR_ATTRIBUTE_READ_ONLY);
  CAttributes tooLong;
  // One byte more than three policy bytes and a 32-character name, which come to 35.
  ASSERT_EQ(tooLong.SetValue(CKA_VALUE, std::string(36, 'x').data(), 36), CKR_OK);
  EXPECT_EQ(token->SetAttributeValue(info[0], tooLong), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(token->DestroyObject(info[0]), CKR_USER_NOT_LOGGED_IN);

  // This first login sets the PIN while the old range of 2 to 32 still holds. Six characters also
  // fit the coming range of 6 to 8.
  ASSERT_EQ(token->Login(CKU_USER, Pin("123456")), CKR_OK);
  // The same list that was read-only a moment ago; the login is what makes the difference.
  ASSERT_EQ(token->SetAttributeValue(info[0], policy), CKR_OK);
  EXPECT_TRUE(token->LogoutAfterSign());
  CK_TOKEN_INFO tokenInfo;
  ASSERT_EQ(token->GetTokenInfo(&tokenInfo), CKR_OK);
  EXPECT_EQ(tokenInfo.ulMinPinLen, 6u);
  EXPECT_EQ(tokenInfo.ulMaxPinLen, 8u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(tokenInfo.label), 3), "bob");
  // Type 2 now: a PIN with a listed sequence is refused.
  EXPECT_EQ(token->SetPin(Pin("123456"), Pin("xabcz1")), CKR_PIN_INVALID);
  // Both new PINs have six characters, so length did not decide the refusal above. That refusal
  // left "123456" in force, or it would not pass as the old PIN here.
  EXPECT_EQ(token->SetPin(Pin("123456"), Pin("k1m7t6")), CKR_OK);
}

TEST_F(SoftToken, TheFileHoldsAndServesAll255Objects) {
  auto token = Open();
  // The info object takes one of the 255 places, so the loop makes 254 objects, from 1 to 254.
  for (int i = 1; i < 255; ++i) {
    CK_OBJECT_HANDLE handle = 0;
    ASSERT_EQ(MakeData(*token, "d" + std::to_string(i), &handle), CKR_OK) << i;
  }
  CK_OBJECT_HANDLE handle = 0;
  EXPECT_EQ(MakeData(*token, "one too many", &handle), CKR_DEVICE_MEMORY);
  EXPECT_EQ(Count(*token), 255u);
  // The refused object must not have reached the file, where a public label would be readable.
  EXPECT_EQ(File().find("one too many"), std::string::npos);
  token.reset();
  auto again = Open();
  EXPECT_EQ(Count(*again), 255u);
}

// The two tokens are open at once, each with its own view of the file. The second must take in
// "from-first" before it writes, or its write would drop that object, and the first must do the
// same in turn. The info object and three data objects make 4.
TEST_F(SoftToken, ChangesOfAnotherProcessAreReadBeforeWriting) {
  auto first = Open();
  auto second = Open();
  CK_OBJECT_HANDLE handle = 0;
  ASSERT_EQ(MakeData(*first, "from-first", &handle), CKR_OK);
  ASSERT_EQ(MakeData(*second, "from-second", &handle), CKR_OK);
  ASSERT_EQ(MakeData(*first, "first-again", &handle), CKR_OK);
  EXPECT_EQ(Count(*first), 4u);
  // The second token has written nothing since "first-again" was added, so a search too must
  // notice the changed file.
  EXPECT_EQ(Count(*second), 4u);
  auto third = Open();
  EXPECT_EQ(Count(*third), 4u);
}

TEST_F(SoftToken, IterationCountsUpTo2000DeriveWith2000) {
  std::filesystem::create_directories(tree_.Path("tokens"));
  chmod(tree_.Path("tokens").c_str(), 0700);
  std::string header = std::string("\x04\x04", 2) + std::string(20, '\0');
  // 0x01F4 is 500, high byte first. The record count stays 0, so this is a header with no objects,
  // not even the info object.
  header[18] = 0x01;  // 500
  header[19] = static_cast<char>(0xF4);
  testsupport::WriteFile(path_, header);
  chmod(path_.c_str(), 0600);
  {
    auto token = Open();
    ASSERT_EQ(token->Login(CKU_USER, Pin("1234")), CKR_OK);
  }
  // Changes the two count bytes and nothing else, so salt and check bytes still belong to the
  // first login. The PIN then fits only if the new count leads to the same key.
  auto withCount = [&](uint16_t count) {
    std::string file = File();
    file[18] = static_cast<char>(count >> 8);
    file[19] = static_cast<char>(count & 0xFF);
    testsupport::WriteFile(path_, file);
    chmod(path_.c_str(), 0600);
    return Open()->Login(CKU_USER, Pin("1234"));
  };
  EXPECT_EQ(withCount(2000), CKR_OK);
  // The PIN was set under 500, yet 2000 and 7 both accept it, so all three derive with 2000
  // rounds. 2001 is the first count used as it stands, giving another key and a wrong PIN.
  EXPECT_EQ(withCount(7), CKR_OK);
  EXPECT_EQ(withCount(2001), CKR_PIN_INCORRECT);
}

// ---- the image's index of records ----------------------------------------------

// An object record: its attributes as (type, value) with flags 0.
void MakeRecord(CBuffer* record, const std::vector<std::pair<CK_ULONG, std::string>>& attributes) {
  // A record is the attribute count in one byte, a zero byte, then for each attribute its type,
  // flags and length as four bytes each, high byte first, and the value. A label "one" gives 2 +
  // 12 + 3 = 17 bytes.
  std::vector<unsigned char> bytes = {static_cast<unsigned char>(attributes.size()), 0};
  for (const auto& [type, value] : attributes) {
    const CK_ULONG fields[3] = {type, 0, value.size()};
    for (CK_ULONG field : fields) {
      for (int shift = 24; shift >= 0; shift -= 8)
        bytes.push_back(static_cast<unsigned char>(field >> shift));
    }
    bytes.insert(bytes.end(), value.begin(), value.end());
  }
  // ASSERT may only stand in a void function, hence the record comes back through a pointer.
  ASSERT_EQ(record->Set(bytes.data(), bytes.size()), CKR_OK);
}

CK_RV AppendRecord(CVscImage& image, const std::vector<std::pair<CK_ULONG, std::string>>& attributes) {
  CBuffer record;
  MakeRecord(&record, attributes);
  return image.Append(record);
}

// Every position of the kept index against the index of a fresh walk over
// the same bytes.
void ExpectIndexAsWalked(const CVscImage& image) {
  CVscImage walked;
  ASSERT_EQ(walked.Assign(image.Bytes().GetData(), image.Bytes().GetLength()), CKR_OK);
  // Validate walks the records from the header on and builds the index, so this copy owes nothing
  // to the changes the tested image went through.
  ASSERT_EQ(walked.Validate(), CKR_OK);
  ASSERT_EQ(image.Count(), walked.Count());
  for (size_t p = 0; p < image.Count(); ++p) {
    size_t at = 0, length = 0, walkedAt = 0, walkedLength = 0;
    ASSERT_EQ(image.Locate(p, &at, &length), CKR_OK) << p;
    ASSERT_EQ(walked.Locate(p, &walkedAt, &walkedLength), CKR_OK) << p;
    EXPECT_EQ(at, walkedAt) << p;
    EXPECT_EQ(length, walkedLength) << p;
  }
  size_t at = 0, length = 0;
  // The position just past the last record must be refused; a stale entry left by a removal would
  // answer here.
  EXPECT_NE(image.Locate(image.Count(), &at, &length), CKR_OK);
}

// The side lock stays "<token>.lock" in a folder only the user may change;
// where others may write, or something not the user's own holds that name,
// it lies in the user's private folder, named after the token's path, so
// nobody else can take it first. Either way a change goes through.
TEST_F(SoftToken, TheLockLiesBesideTheTokenOnlyWhereNobodyElseCanTakeIt) {
  const struct {
    const char* what;
    mode_t folderMode;
    const char* plant;  // at "<token>.lock": "link", "foreign" (root only) or null
    bool beside;
  } cases[] = {
      {"the user's own folder", 0700, nullptr, true},
      {"a folder the group may write", 0770, nullptr, false},
      {"a shared sticky folder", 01777, nullptr, false},
      {"a link where the lock would be", 0700, "link", false},
      {"another user's file where the lock would be", 0700, "foreign", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Giving a file to another user takes root, so the case is passed over for other users.
    if (c.plant != nullptr && std::string(c.plant) == "foreign" && geteuid() != 0) continue;
    // Clears the lock, link and folder mode of the case before, which would otherwise decide this
    // one.
    std::filesystem::remove_all(tree_.Path("tokens"));
    ASSERT_TRUE(std::filesystem::create_directories(tree_.Path("tokens")));
    // Set apart from the creation, since the umask would strip the group and other bits that these
    // cases depend on.
    ASSERT_EQ(chmod(tree_.Path("tokens").c_str(), c.folderMode), 0);
    const std::string beside = path_ + ".lock";
    if (c.plant != nullptr && std::string(c.plant) == "link") {
      // The target does not exist. Opening the lock through the link would create a file at a
      // place chosen by whoever made the link.
      ASSERT_EQ(symlink(tree_.Path("elsewhere").c_str(), beside.c_str()), 0);
    } else if (c.plant != nullptr) {
      testsupport::WriteFile(beside, "");
      ASSERT_EQ(chmod(beside.c_str(), 0666), 0);
      ASSERT_EQ(chown(beside.c_str(), 65534, 65534), 0);
    }
    const std::string lock = CVscFile(path_).LockPath();
    if (c.beside) {
      EXPECT_EQ(lock, beside);
    } else {
      std::string name = "token-";
      // Each slash becomes "%2F", so the whole path fits in one file name: "/a/alice.tkn" gives
      // "token-%2Fa%2Falice.tkn.lock".
      for (char ch : path_) name += ch == '/' ? std::string("%2F") : std::string(1, ch);
      EXPECT_EQ(lock, platform::PrivateTempFolder(Brand().prefix) + name + ".lock");
    }
    auto token = Open();
    CK_OBJECT_HANDLE handle = 0;
    EXPECT_EQ(MakeData(*token, "x", &handle), CKR_OK);
    struct stat info {};
    // lstat does not follow links, so a link at the lock's name would fail the check for a regular
    // file.
    ASSERT_EQ(lstat(lock.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_uid, geteuid());
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
}

// A long path still names one file, cut and ended with its digest.
TEST_F(SoftToken, ALongTokenPathGivesALockNameThatFits) {
  const std::string folder = tree_.Path("shared/" + std::string(150, 'a') + "/" + std::string(150, 'b'));
  ASSERT_TRUE(std::filesystem::create_directories(folder));
  // A folder others may write sends the lock to the private folder, where the full path has to fit
  // in one name.
  ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
  // The two paths differ near their end only, so names cut to length need the digest to stay
  // apart.
  const std::string first = CVscFile(folder + "/one.tkn").LockPath();
  const std::string second = CVscFile(folder + "/two.tkn").LockPath();
  EXPECT_NE(first, second);
  for (const std::string& lock : {first, second}) {
    const std::string name(platform::FileNameOf(lock));
    EXPECT_EQ(name.size(), 200u + 5) << name;
    // Counted from the end: 5 characters of ".lock", 40 of the digest and the dash before them
    // make 46.
    EXPECT_EQ(name.substr(name.size() - 46, 1), "-") << name;
    EXPECT_EQ(platform::FolderOf(lock), platform::PrivateTempFolder(Brand().prefix));
  }
}

TEST(SoftTokenImage, IndexFollowsEveryChange) {
  struct Step {
    const char* what;
    char kind;  // a append, r remove, v replace the label
    size_t position;
    size_t valueLength;
  };
  // The position is ignored for an append, and the length for a removal. Five appends fill
  // positions 0 to 4; the removals and the append between them then bring the count through 4, 3,
  // 2, 3, 2, 1 to 0, and the last append makes it 1.
  const Step steps[] = {
      {"append to an empty image", 'a', 0, 3},
      {"append", 'a', 0, 40},
      {"append", 'a', 0, 0},
      {"append", 'a', 0, 7},
      {"append", 'a', 0, 12},
      {"value grows", 'v', 1, 300},
      {"first value shrinks", 'v', 0, 1},
      {"last value grows", 'v', 4, 90},
      {"value emptied", 'v', 2, 0},
      {"remove the middle", 'r', 2, 0},
      {"remove the first", 'r', 0, 0},
      {"remove the last", 'r', 2, 0},
      {"append after removals", 'a', 0, 5},
      {"remove", 'r', 1, 0},
      {"remove", 'r', 0, 0},
      {"remove the only one", 'r', 0, 0},
      {"append to an emptied image", 'a', 0, 9},
  };
  CVscImage image;
  ASSERT_EQ(image.SetNew(), CKR_OK);
  size_t made = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.kind == 'a') {
      // The label stands before the value, so resizing it moves the rest of its own record as well
      // as the records behind it.
      ASSERT_EQ(AppendRecord(image, {{CKA_LABEL, std::string(step.valueLength, 'L')},
                                     {CKA_VALUE, std::to_string(made++)}}),
                CKR_OK);
    } else if (step.kind == 'r') {
      ASSERT_EQ(image.Remove(step.position), CKR_OK);
    } else {
      const std::string value(step.valueLength, 'V');
      ASSERT_EQ(image.ReplaceValue(step.position, CKA_LABEL, value.data(), value.size()), CKR_OK);
    }
    // Checked after each step, because a wrong offset could be covered up by a later removal.
    ExpectIndexAsWalked(image);
  }
  EXPECT_EQ(image.Count(), 1u);
}

// Bytes after the last record stay after it: a new record goes in before
// them, where a walk finds it.
TEST(SoftTokenImage, AppendGoesBeforeBytesAfterTheLastRecord) {
  CVscImage image;
  ASSERT_EQ(image.SetNew(), CKR_OK);
  ASSERT_EQ(AppendRecord(image, {{CKA_LABEL, "one"}}), CKR_OK);
  std::vector<unsigned char> bytes(image.Bytes().GetData(),
                                   image.Bytes().GetData() + image.Bytes().GetLength());
  const size_t end = bytes.size();
  bytes.insert(bytes.end(), {0xEE, 0xEE, 0xEE});
  // Assign takes the bytes as they are, and Validate accepts the three extra ones because the
  // header's count ends the walk after one record.
  ASSERT_EQ(image.Assign(bytes.data(), bytes.size()), CKR_OK);
  ASSERT_EQ(image.Validate(), CKR_OK);
  CBuffer second;
  MakeRecord(&second, {{CKA_LABEL, "two"}});
  ASSERT_EQ(image.Append(second), CKR_OK);
  ExpectIndexAsWalked(image);
  size_t at = 0, length = 0;
  ASSERT_EQ(image.Locate(1, &at, &length), CKR_OK);
  // The new record starts where the first one ended and pushes the extra bytes back by its own
  // length. Placed after them, it would be missed by a walk that expects it at this offset.
  EXPECT_EQ(at, end);
  EXPECT_EQ(length, second.GetLength());
  EXPECT_EQ(image.Bytes().GetLength(), end + second.GetLength() + 3);
}

// A damaged image locates nothing and takes no record; a record that does
// not parse is refused and the image stays as it was.
TEST(SoftTokenImage, DamagedImagesAndRecordsAreRefused) {
  CVscImage image;
  ASSERT_EQ(image.SetNew(), CKR_OK);
  ASSERT_EQ(AppendRecord(image, {{CKA_LABEL, "one"}}), CKR_OK);
  const std::vector<unsigned char> good(image.Bytes().GetData(),
                                        image.Bytes().GetData() + image.Bytes().GetLength());
  CBuffer cut;
  MakeRecord(&cut, {{CKA_LABEL, "two"}});
  // The length field still says 3 but two value bytes are left, so the record must be parsed
  // before it is inserted.
  ASSERT_EQ(cut.SetLength(cut.GetLength() - 1), CKR_OK);
  EXPECT_EQ(image.Append(cut), CKR_DEVICE_ERROR);
  EXPECT_EQ(image.Count(), 1u);
  ExpectIndexAsWalked(image);

  std::vector<unsigned char> bytes = good;
  // The header still counts one record, so the walk runs one byte past the end.
  bytes.pop_back();  // the record runs past the end
  ASSERT_EQ(image.Assign(bytes.data(), bytes.size()), CKR_OK);
  EXPECT_EQ(image.Validate(), CKR_DEVICE_ERROR);
  size_t at = 0, length = 0;
  EXPECT_EQ(image.Locate(0, &at, &length), CKR_DEVICE_ERROR);
  // This record is a good one; the damaged image is what refuses it, since there is no reliable
  // place to insert it.
  EXPECT_EQ(AppendRecord(image, {{CKA_LABEL, "two"}}), CKR_DEVICE_ERROR);
  EXPECT_EQ(image.ReplaceValue(0, CKA_LABEL, "x", 1), CKR_DEVICE_ERROR);
  EXPECT_EQ(image.Remove(0), CKR_DEVICE_ERROR);
  // None of the refused changes may have touched the bytes, not even in part.
  EXPECT_EQ(image.Bytes().GetLength(), bytes.size());
}

}  // namespace
