// Sessions through the module's exports: session objects and their slot,
// creation rules, searches, logins and their end, and the routing of
// operations to the engine a token makes.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "common/pkcs11/pkcs11_api.h"
#include "p11/cryptoki.h"
#include "p11/testtoken/test_token.h"
#include "platform/clock.h"
#include "tests/support/support.h"

namespace {

constexpr CK_FLAGS kRw = CKF_SERIAL_SESSION | CKF_RW_SESSION;
constexpr CK_FLAGS kRo = CKF_SERIAL_SESSION;
// A slot number apart from 200 and 201, where the two configured test tokens appear.
constexpr CK_SLOT_ID kEngineSlot = 300;

// The PIN of a context-specific login the last signature got.
std::string gContextPin;

// An engine that signs with a fixed answer and saves a fixed state.
class CFakeEngine : public CEngine {
 public:
  explicit CFakeEngine(CK_MECHANISM_TYPE type) : type_(type) {}
  CK_RV Init(EngineOperation operation, const CK_MECHANISM*, CK_OBJECT_HANDLE key) override {
    // 0xBAD is the handle the tests use to make a start fail. Returning before operation_ is set
    // leaves the engine inactive, so the same session can start another operation afterwards.
    if (key == 0xBAD) return CKR_KEY_HANDLE_INVALID;
    operation_ = operation;
    key_ = key;
    return CKR_OK;
  }
  CK_RV Reset() override {
    operation_ = EngineOperation::kNone;
    return CKR_OK;
  }
  bool IsActive() override { return operation_ != EngineOperation::kNone; }
  CK_MECHANISM_TYPE GetMechanismType() override { return type_; }
  CK_RV GetOperationState(CBuffer& out) override { return Answer("state", out, false); }
  CK_RV SetOperationState(CBuffer& state, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) override {
    // The engine expects exactly the five bytes it saved, without the mechanism type that the
    // module's exported state carries behind them.
    if (state.GetLength() != 5 || std::memcmp(state.GetData(), "state", 5) != 0)
      return CKR_SAVED_STATE_INVALID;
    // Any value but kNone makes IsActive true. No key is looked at, so a restore with key handles
    // of 0 works.
    operation_ = EngineOperation::kDigest;
    return CKR_OK;
  }
  CK_RV Sign(CBuffer&, CBuffer& out) override {
    // The PIN is noted on each call, size queries included, so gContextPin reflects the latest
    // call and not only the one that gave a signature. A null pointer means that no
    // context-specific login was made.
    const CBuffer* pin = ContextPin();
    gContextPin = pin != nullptr
                      ? std::string(reinterpret_cast<const char*>(pin->GetData()), pin->GetLength())
                      : "<none>";
    return Answer("signature", out, true);
  }
  CK_RV Encrypt(CBuffer&, CBuffer&) override { return No(); }
  CK_RV EncryptUpdate(CBuffer&, CBuffer&) override { return No(); }
  CK_RV EncryptFinal(CBuffer&) override { return No(); }
  CK_RV Decrypt(CBuffer&, CBuffer&) override { return No(); }
  CK_RV DecryptUpdate(CBuffer&, CBuffer&) override { return No(); }
  CK_RV DecryptFinal(CBuffer&) override { return No(); }
  CK_RV Digest(CBuffer&, CBuffer&) override { return No(); }
  CK_RV DigestUpdate(CBuffer&) override { return No(); }
  CK_RV DigestKey(CK_OBJECT_HANDLE) override { return No(); }
  CK_RV DigestFinal(CBuffer&) override { return No(); }
  CK_RV SignRecover(CBuffer&, CBuffer&) override { return No(); }
  CK_RV Verify(CBuffer&, CBuffer&) override { return No(); }
  CK_RV VerifyRecover(CBuffer&, CBuffer&) override { return No(); }
  CK_RV GenerateKey(CAttributes&, CK_OBJECT_HANDLE*) override { return No(); }
  CK_RV GenerateKeyPair(CAttributes&, CAttributes&, CK_OBJECT_HANDLE*, CK_OBJECT_HANDLE*) override {
    return No();
  }
  CK_RV WrapKey(CK_OBJECT_HANDLE, CBuffer&) override { return No(); }
  CK_RV UnwrapKey(CBuffer&, CAttributes&, CK_OBJECT_HANDLE*) override { return No(); }

 private:
  CK_RV No() {
    // A refused call also ends the operation, so IsActive is false afterwards. The unwrap test
    // relies on this code to see how the module translates an engine's refusal.
    operation_ = EngineOperation::kNone;
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
  }
  // The size query keeps the operation; a full answer ends it when asked.
  CK_RV Answer(const char* text, CBuffer& out, bool ends) {
    const size_t n = strlen(text);
    // The length of out on entry is the room the caller has. With room 3 for "signature", the
    // length becomes 9, the answer is CKR_BUFFER_TOO_SMALL and operation_ is untouched, so the
    // caller can repeat the call with a larger buffer.
    if (out.GetLength() < n) {
      (void)out.SetLength(n);
      return CKR_BUFFER_TOO_SMALL;
    }
    if (ends) operation_ = EngineOperation::kNone;
    return out.Set(text, n);
  }
  CK_MECHANISM_TYPE type_;
  EngineOperation operation_ = EngineOperation::kNone;
};

// A test token that makes fake engines, logs out after each signature and
// can lose its card.
class CEngineToken : public CTestToken {
 public:
  explicit CEngineToken(CCryptoKi& events) : CTestToken(events, "Engines", "1234", "87654321") {}
  CEngine* CreateEngine(CK_MECHANISM_TYPE type, CSession*) override {
    // CKM_SHA1_RSA_PKCS is the single mechanism with an engine here; for others the null pointer
    // says there is none. The token keeps no pointer to the engine it hands out.
    return type == CKM_SHA1_RSA_PKCS ? new CFakeEngine(type) : nullptr;
  }
  bool LogoutAfterSign() override { return logoutAfterSign; }
  CK_RV UnlockPin(const CBuffer& puk, const CBuffer& newPin) override {
    // Both values are only recorded, so a test can tell which argument arrived as the PUK and
    // which as the new PIN.
    unlockPuk.assign(reinterpret_cast<const char*>(puk.GetData()), puk.GetLength());
    unlockPin.assign(reinterpret_cast<const char*>(newPin.GetData()), newPin.GetLength());
    return CKR_OK;
  }
  // A card keeps its keys across a logout (the engines still read them); a
  // soft token drops its private ones.
  CK_RV GetAttributeValue(CK_OBJECT_HANDLE handle, CAttributes& attributes, bool internal) override {
    // Only the module's own reads skip CTestToken's version, and only while keepsKeys is set.
    // Reads on behalf of a caller go through CTestToken in both modes.
    if (internal && keepsKeys) return CToken::GetAttributeValue(handle, attributes, internal);
    return CTestToken::GetAttributeValue(handle, attributes, internal);
  }
  bool keepsKeys = true;
  // A context-specific login checks the PIN and changes no login.
  CK_RV Login(CK_USER_TYPE user, const CBuffer& pin) override {
    // The other user types take the normal path and do change the login. The context-specific
    // branch compares with the user PIN given to the constructor and touches no state, so a wrong
    // PIN leaves the session logged in.
    if (user != CKU_CONTEXT_SPECIFIC) return CTestToken::Login(user, pin);
    const std::string text(reinterpret_cast<const char*>(pin.GetData()), pin.GetLength());
    return text == "1234" ? CKR_OK : CKR_PIN_INCORRECT;
  }
  bool logoutAfterSign = true;
  std::string unlockPuk, unlockPin;
  bool IsTokenPresent() override { return present; }
  // Atomic, so that a test can clear it while another thread asks whether the token is there.
  std::atomic<bool> present{true};
};

// Each test gets a freshly initialized module with two configured tokens and one engine token, and
// drives it through the exported C_ functions. The helpers wrap the calls that need several
// arguments or steps. A test that finalizes the module itself must initialize it again, because
// TearDown expects its own C_Finalize to succeed.
class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configuration must be on disk before C_Initialize. It puts Alpha at slot 200 with PIN
    // 1234 and Beta at slot 201 with PIN 5678. The login timeout of 30 seconds is what the
    // deadline tests count against, and reader detection is off so that no real card takes part.
    testsupport::WriteConfigFile(true,
                                 "[Pkcs11]\nLoginTimeout=30\n[Smart Card Reader]\nDetect=0\n"
                                 "[Test Tokens]\n1=Alpha,1234,87654321\n2=Beta,5678,87654321\n");
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    auto token = std::make_unique<CEngineToken>(TheCryptoKi());
    // The plain pointer is taken before the move, since the unique_ptr is empty afterwards. The
    // slot owns the token from then on, so engineToken_ may be used only while that slot exists.
    engineToken_ = token.get();
    ASSERT_EQ(TheCryptoKi().InsertSlot(kEngineSlot, std::move(token), TheCryptoKi().MakeSlotInfo("Engines")),
              CKR_OK);
  }
  void TearDown() override {
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
    // Some tests move the clock forward; without the reset, that shift would carry over into the
    // next test.
    platform::ClockResetForTest();
  }
  CK_SESSION_HANDLE Open(CK_SLOT_ID slot, CK_FLAGS flags = kRw) {
    CK_SESSION_HANDLE session = 0;
    // A failure is reported but does not stop the test; the caller then gets the handle 0.
    EXPECT_EQ(C_OpenSession(slot, flags, nullptr, nullptr, &session), CKR_OK);
    return session;
  }
  void Login(CK_SESSION_HANDLE session, const char* pin, CK_USER_TYPE user = CKU_USER) {
    // ASSERT leaves only this helper, not the test that called it. It also means that logging in
    // twice fails here, which is why some tests look at the state before they call it.
    ASSERT_EQ(C_Login(session, user, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)), strlen(pin)),
              CKR_OK);
  }
  // A data object; token and private as asked.
  CK_RV Create(CK_SESSION_HANDLE session, bool onToken, bool isPrivate, const char* label,
               CK_OBJECT_HANDLE* out, bool modifiable = true) {
    CK_OBJECT_CLASS data = CKO_DATA;
    // The template takes addresses of one-byte values, so the bool arguments are first copied into
    // CK_BBOOL variables. The attributes point at these locals and are good for this one call.
    CK_BBOOL token = onToken, priv = isPrivate, mod = modifiable;
    CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &data, sizeof(data)},
                                 {CKA_TOKEN, &token, 1},
                                 {CKA_PRIVATE, &priv, 1},
                                 {CKA_MODIFIABLE, &mod, 1},
                                 {CKA_LABEL, const_cast<char*>(label), strlen(label)}};
    return C_CreateObject(session, attributes, 5, out);
  }
  std::vector<CK_OBJECT_HANDLE> FindAll(CK_SESSION_HANDLE session) {
    // 300 places are more than the 129 objects a token store takes in these tests, so one
    // C_FindObjects call gets everything.
    std::vector<CK_OBJECT_HANDLE> found(300);
    CK_ULONG count = 0;
    EXPECT_EQ(C_FindObjectsInit(session, nullptr, 0), CKR_OK);
    EXPECT_EQ(C_FindObjects(session, found.data(), found.size(), &count), CKR_OK);
    // The search has to be ended here, or the next C_FindObjectsInit of this session would answer
    // CKR_OPERATION_ACTIVE.
    EXPECT_EQ(C_FindObjectsFinal(session), CKR_OK);
    found.resize(count);
    return found;
  }
  CK_STATE State(CK_SESSION_HANDLE session) {
    CK_SESSION_INFO info{};
    EXPECT_EQ(C_GetSessionInfo(session, &info), CKR_OK);
    return info.state;
  }
  std::string Label(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
    char text[64] = {};
    CK_ATTRIBUTE label = {CKA_LABEL, text, sizeof(text)};
    // Every failure gives the same text, whatever its code. Tests that care about the reason call
    // C_GetAttributeValue themselves and compare the code.
    if (C_GetAttributeValue(session, object, &label, 1) != CKR_OK) return "<none>";
    // The label comes back without a terminating zero, so the returned length decides where it
    // ends.
    return std::string(text, label.ulValueLen);
  }

  testsupport::TempTree tree_;
  CEngineToken* engineToken_ = nullptr;
};

TEST_F(Session, SessionObjectsBelongToTheirSlot) {
  const CK_SESSION_HANDLE a = Open(200), b = Open(200), other = Open(201);
  CK_OBJECT_HANDLE object = 0;
  ASSERT_EQ(Create(a, false, false, "mine", &object), CKR_OK);
  // Session objects have handles below 0x10000 and token objects start at 0x10001, so a handle
  // alone shows which kind it names.
  EXPECT_LT(object, 0x10000u);
  EXPECT_EQ(FindAll(b), std::vector<CK_OBJECT_HANDLE>{object}) << "another session of the slot sees it";
  EXPECT_TRUE(FindAll(other).empty()) << "another slot does not";
  EXPECT_EQ(Label(b, object), "mine");
  EXPECT_EQ(Label(other, object), "<none>");
  CK_ATTRIBUTE label = {CKA_LABEL, nullptr, 0};
  EXPECT_EQ(C_GetAttributeValue(other, object, &label, 1), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(C_DestroyObject(other, object), CKR_OBJECT_HANDLE_INVALID);
  // Seeing an object and destroying it are different rights: b can list and read the object, yet
  // its destroy is refused, and a's own destroy afterwards still works.
  EXPECT_EQ(C_DestroyObject(b, object), CKR_OBJECT_HANDLE_INVALID) << "only its maker destroys it";
  EXPECT_EQ(C_DestroyObject(a, object), CKR_OK);
  EXPECT_TRUE(FindAll(b).empty());
}

TEST_F(Session, ClosingASessionTakesItsObjects) {
  const CK_SESSION_HANDLE a = Open(200), b = Open(200);
  CK_OBJECT_HANDLE object = 0, kept = 0;
  ASSERT_EQ(Create(a, false, false, "a", &object), CKR_OK);
  ASSERT_EQ(Create(b, false, false, "b", &kept), CKR_OK);
  ASSERT_EQ(C_CloseSession(a), CKR_OK);
  // Only a's object goes; b's stays although both sessions share the slot.
  EXPECT_EQ(FindAll(b), std::vector<CK_OBJECT_HANDLE>{kept});
  EXPECT_EQ(C_CloseSession(a), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(Session, LogoutDestroysPrivateSessionObjectsOfItsSlotOnly) {
  // Two sessions share Alpha's slot and one is on Beta's, so the test can tell the reach of a
  // logout by slot from its reach by session.
  const CK_SESSION_HANDLE alpha = Open(200), alpha2 = Open(200), beta = Open(201);
  Login(alpha, "1234");
  Login(beta, "5678");
  CK_OBJECT_HANDLE secretAlpha = 0, secretAlpha2 = 0, openAlpha = 0, secretBeta = 0;
  ASSERT_EQ(Create(alpha, false, true, "s", &secretAlpha), CKR_OK);
  ASSERT_EQ(Create(alpha2, false, true, "s2", &secretAlpha2), CKR_OK);
  ASSERT_EQ(Create(alpha, false, false, "o", &openAlpha), CKR_OK);
  ASSERT_EQ(Create(beta, false, true, "b", &secretBeta), CKR_OK);
  // The logout comes from alpha2 but also takes the private object alpha made, because the login
  // belongs to the token and not to one session. For the same reason, alpha's own logout below
  // finds nobody logged in.
  ASSERT_EQ(C_Logout(alpha2), CKR_OK);
  EXPECT_EQ(FindAll(alpha), std::vector<CK_OBJECT_HANDLE>{openAlpha});
  EXPECT_EQ(FindAll(beta), std::vector<CK_OBJECT_HANDLE>{secretBeta});
  EXPECT_EQ(State(beta), CKS_RW_USER_FUNCTIONS);
  EXPECT_EQ(C_Logout(alpha), CKR_USER_NOT_LOGGED_IN);
}

// Handles of objects a logout or a destroy took stay invalid while many
// more objects than a store holds come and go: they never name another one.
TEST_F(Session, StaleObjectHandlesNeverNameANewObject) {
  const CK_SESSION_HANDLE s = Open(200);
  Login(s, "1234");
  struct Kind {
    const char* what;
    bool onToken;
  } kinds[] = {{"session objects", false}, {"token objects", true}};
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.what);
    // The first round starts logged in from above and later rounds from the login near the end of
    // the loop. The check avoids a second login, which would be refused.
    if (State(s) != CKS_RW_USER_FUNCTIONS) Login(s, "1234");
    CK_OBJECT_HANDLE secret = 0, destroyed = 0;
    ASSERT_EQ(Create(s, kind.onToken, true, "secret", &secret), CKR_OK);
    // One handle goes stale by the logout and one by an explicit destroy. The second object is
    // public, so the logout has no part in its end.
    ASSERT_EQ(Create(s, kind.onToken, false, "destroyed", &destroyed), CKR_OK);
    ASSERT_EQ(C_DestroyObject(s, destroyed), CKR_OK);
    ASSERT_EQ(C_Logout(s), CKR_OK);
    if (!kind.onToken) {
      EXPECT_EQ(Label(s, secret), "<none>") << "the logout destroyed it";
    }
    // Each round destroys what it made, so 300 rounds fit even into a token store of 129 objects,
    // but only if the places of destroyed objects are used again. That reuse is what could bring
    // an old handle back to life.
    for (int i = 0; i < 300; ++i) {
      CK_OBJECT_HANDLE object = 0;
      const std::string label = "new " + std::to_string(i);
      ASSERT_EQ(Create(s, kind.onToken, false, label.c_str(), &object), CKR_OK);
      ASSERT_NE(object, secret);
      ASSERT_NE(object, destroyed);
      EXPECT_EQ(Label(s, object), label);
      ASSERT_EQ(C_DestroyObject(s, object), CKR_OK);
      EXPECT_EQ(Label(s, object), "<none>");
    }
    CK_ATTRIBUTE label = {CKA_LABEL, nullptr, 0};
    EXPECT_EQ(C_GetAttributeValue(s, destroyed, &label, 1), CKR_OBJECT_HANDLE_INVALID);
    Login(s, "1234");
    // Logged in again, the destroyed handle must still name nothing; this rules out that it was
    // merely hidden by the logout.
    EXPECT_EQ(Label(s, destroyed), "<none>");
    if (kind.onToken) {
      EXPECT_EQ(Label(s, secret), "secret") << "a private token object is back with its handle";
      // Removes the private token object, which a logout hides but does not destroy.
      EXPECT_EQ(C_DestroyObject(s, secret), CKR_OK);
    }
  }
}

TEST_F(Session, CreationRules) {
  const CK_SESSION_HANDLE ro = Open(200, kRo), rw = Open(200, kRw);
  CK_OBJECT_HANDLE object = 0;
  // Two rules meet here. A read-only session may not create token objects, and a private object
  // needs a login whichever session asks. Public session objects are free of both.
  struct Case {
    CK_SESSION_HANDLE session;
    bool onToken, isPrivate;
    CK_RV expected;
  } before[] = {
      {ro, false, false, CKR_OK},
      {ro, true, false, CKR_SESSION_READ_ONLY},
      {ro, false, true, CKR_USER_NOT_LOGGED_IN},
      {rw, false, true, CKR_USER_NOT_LOGGED_IN},
      {rw, true, false, CKR_OK},
  };
  for (const Case& c : before) {
    EXPECT_EQ(Create(c.session, c.onToken, c.isPrivate, "x", &object), c.expected)
        << c.onToken << c.isPrivate;
  }
  Login(rw, "1234");
  // The login lifts only the second rule: for a token object, the read-only session is still
  // refused.
  EXPECT_EQ(Create(ro, true, true, "x", &object), CKR_SESSION_READ_ONLY);
  EXPECT_EQ(Create(ro, false, true, "x", &object), CKR_OK);
  EXPECT_EQ(Create(rw, true, true, "x", &object), CKR_OK);
  // The last successful creation was the private token object, so its handle lies in the token
  // range.
  EXPECT_GE(object, 0x10001u);
  CK_ULONG text = 0;
  // CKA_VALUE_LEN alone says nothing about the kind of object; without CKA_CLASS the template is
  // incomplete.
  CK_ATTRIBUTE noClass[] = {{CKA_VALUE_LEN, &text, sizeof(text)}};
  EXPECT_EQ(C_CreateObject(rw, noClass, 1, &object), CKR_TEMPLATE_INCOMPLETE);
  // The empty slot holds no token to write to.
  CK_SESSION_HANDLE empty = 0;
  EXPECT_EQ(C_OpenSession(1, kRw, nullptr, nullptr, &empty), CKR_TOKEN_NOT_PRESENT);
}

TEST_F(Session, FindCursorsGiveTokenObjectsFirstThenSessionObjectsThenNothing) {
  const CK_SESSION_HANDLE s = Open(200);
  // The indexes are the expected order of the search, not the order of creation. The objects are
  // made as s1, t1, s2, t2 and must come back as t1, t2, s1, s2.
  std::vector<CK_OBJECT_HANDLE> created(4);
  ASSERT_EQ(Create(s, false, false, "s1", &created[2]), CKR_OK);
  ASSERT_EQ(Create(s, true, false, "t1", &created[0]), CKR_OK);
  ASSERT_EQ(Create(s, false, false, "s2", &created[3]), CKR_OK);
  ASSERT_EQ(Create(s, true, false, "t2", &created[1]), CKR_OK);
  ASSERT_EQ(C_FindObjectsInit(s, nullptr, 0), CKR_OK);
  EXPECT_EQ(C_FindObjectsInit(s, nullptr, 0), CKR_OPERATION_ACTIVE);
  std::vector<CK_OBJECT_HANDLE> seen;
  // Four objects and one empty answer need five rounds; the limit of six keeps a cursor that does
  // not end from looping forever.
  for (int i = 0; i < 6; ++i) {
    CK_OBJECT_HANDLE h = 0;
    // The 9 is a value the call cannot rightly return for a maximum of 1, so the check shows that
    // count was really written.
    CK_ULONG count = 9;
    ASSERT_EQ(C_FindObjects(s, &h, 1, &count), CKR_OK);
    if (count == 0) break;
    ASSERT_EQ(count, 1u);
    seen.push_back(h);
  }
  EXPECT_EQ(seen, created);
  CK_ULONG count = 9;
  // A used-up search stays active: it answers 0 objects until C_FindObjectsFinal ends it, and
  // takes a null array when the maximum is 0.
  EXPECT_EQ(C_FindObjects(s, nullptr, 0, &count), CKR_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(C_FindObjectsFinal(s), CKR_OK);
  EXPECT_EQ(C_FindObjectsFinal(s), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(C_FindObjects(s, seen.data(), 1, &count), CKR_OPERATION_NOT_INITIALIZED);
  // A template narrows the search.
  CK_ATTRIBUTE label = {CKA_LABEL, const_cast<char*>("s2"), 2};
  ASSERT_EQ(C_FindObjectsInit(s, &label, 1), CKR_OK);
  CK_OBJECT_HANDLE h[4];
  ASSERT_EQ(C_FindObjects(s, h, 4, &count), CKR_OK);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(h[0], created[3]);
  EXPECT_EQ(C_FindObjectsFinal(s), CKR_OK);
  // A null template is good for a count of 0, which finds everything, but not when it claims to
  // hold one attribute.
  EXPECT_EQ(C_FindObjectsInit(s, nullptr, 1), CKR_TEMPLATE_INCONSISTENT);
}

TEST_F(Session, ASearchFindsEveryTokenObjectHandle) {
  const CK_SESSION_HANDLE s = Open(200);
  CK_OBJECT_HANDLE object = 0;
  CK_RV rv = CKR_OK;
  size_t made = 0;
  // The loop has no body because the condition does the work: it creates until the first refusal,
  // and made counts the successes. Handles 0x10001 to 0x10081 are 0x81 = 129 objects, well short
  // of the limit of 200.
  for (; made < 200 && (rv = Create(s, true, false, "t", &object)) == CKR_OK; ++made) {
  }
  EXPECT_EQ(made, 0x81u) << "the token's store is full at 0x10081";
  EXPECT_EQ(object, 0x10081u);
  // The count must match exactly, so the last handle of the range has to be found as well.
  EXPECT_EQ(FindAll(s).size(), made);
}

TEST_F(Session, AttributeValuesAndTheirRules) {
  const CK_SESSION_HANDLE rw = Open(200, kRw), ro = Open(200, kRo);
  CK_OBJECT_HANDLE onToken = 0, fixed = 0, session = 0;
  ASSERT_EQ(Create(rw, true, false, "same", &onToken), CKR_OK);
  // The last argument clears CKA_MODIFIABLE, which makes this the object whose label may not
  // change.
  ASSERT_EQ(Create(rw, false, false, "fixed", &fixed, false), CKR_OK);
  ASSERT_EQ(Create(rw, false, false, "plain", &session), CKR_OK);
  CK_ATTRIBUTE same = {CKA_LABEL, const_cast<char*>("same"), 4};
  CK_ATTRIBUTE other = {CKA_LABEL, const_cast<char*>("other"), 5};
  // The value is compared before the right to write is checked: writing "same" over "same" passes
  // in a read-only session, while "other" is refused.
  EXPECT_EQ(C_SetAttributeValue(ro, onToken, &same, 1), CKR_OK) << "nothing changes";
  EXPECT_EQ(C_SetAttributeValue(ro, onToken, &other, 1), CKR_SESSION_READ_ONLY);
  EXPECT_EQ(C_SetAttributeValue(rw, onToken, &other, 1), CKR_OK);
  EXPECT_EQ(Label(ro, onToken), "other");
  EXPECT_EQ(C_SetAttributeValue(rw, fixed, &other, 1), CKR_ATTRIBUTE_READ_ONLY);
  // A read-only session may change a session object, even one that another session of the slot
  // made; the limit concerns token objects.
  EXPECT_EQ(C_SetAttributeValue(ro, session, &other, 1), CKR_OK);
  EXPECT_EQ(Label(rw, session), "other");
  EXPECT_EQ(C_SetAttributeValue(rw, 77, &other, 1), CKR_OBJECT_HANDLE_INVALID);
  // The size query and an unknown type, served together.
  char buffer[2];
  // All three entries are answered although the call as a whole fails. The size query gives 5 for
  // "other", the modulus is marked as unavailable, and the two-byte buffer gets the needed length
  // 5. The unknown type decides the return code, not the short buffer.
  CK_ATTRIBUTE query[] = {{CKA_LABEL, nullptr, 0}, {CKA_MODULUS, nullptr, 0}, {CKA_LABEL, buffer, 2}};
  EXPECT_EQ(C_GetAttributeValue(rw, session, query, 3), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(query[0].ulValueLen, 5u);
  EXPECT_EQ(query[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(query[2].ulValueLen, 5u);
}

TEST_F(Session, CopyOfASessionObjectStartsFromAllItsAttributes) {
  const CK_SESSION_HANDLE s = Open(200);
  CK_OBJECT_HANDLE original = 0, copy = 0, relabelled = 0;
  ASSERT_EQ(Create(s, false, false, "orig", &original), CKR_OK);
  // An empty template is allowed and takes the label over as it is.
  ASSERT_EQ(C_CopyObject(s, original, nullptr, 0, &copy), CKR_OK);
  EXPECT_NE(copy, original);
  EXPECT_EQ(Label(s, copy), "orig");
  CK_ATTRIBUTE label = {CKA_LABEL, const_cast<char*>("new"), 3};
  ASSERT_EQ(C_CopyObject(s, original, &label, 1, &relabelled), CKR_OK);
  EXPECT_EQ(Label(s, relabelled), "new");
  // The new label went to the copy alone; the original keeps its own.
  EXPECT_EQ(Label(s, original), "orig");
  EXPECT_EQ(C_CopyObject(s, 99, nullptr, 0, &copy), CKR_OBJECT_HANDLE_INVALID);
}

// A copy may not undo what the original's rules keep: a sensitive key
// stays sensitive, a key stays of its class and type.
TEST_F(Session, CopyKeepsTheOriginalsOneWayRules) {
  const CK_SESSION_HANDLE s = Open(200);
  CK_OBJECT_CLASS secretKey = CKO_SECRET_KEY;
  CK_KEY_TYPE generic = CKK_GENERIC_SECRET, rc4 = CKK_RC4;
  CK_OBJECT_CLASS data = CKO_DATA;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  char value[] = "0123456789abcdef";
  CK_ATTRIBUTE key[] = {{CKA_CLASS, &secretKey, sizeof(secretKey)},
                        {CKA_KEY_TYPE, &generic, sizeof(generic)},
                        {CKA_SENSITIVE, &yes, 1},
                        {CKA_VALUE, value, 16}};
  CK_OBJECT_HANDLE original = 0, copy = 0;
  ASSERT_EQ(C_CreateObject(s, key, 4, &original), CKR_OK);
  CK_ATTRIBUTE read = {CKA_VALUE, nullptr, 0};
  // Even the length of a sensitive value is refused, not just its bytes.
  EXPECT_EQ(C_GetAttributeValue(s, original, &read, 1), CKR_ATTRIBUTE_SENSITIVE);
  struct Case {
    CK_ATTRIBUTE change;
    CK_RV expected;
  } cases[] = {{{CKA_SENSITIVE, &no, 1}, CKR_ATTRIBUTE_READ_ONLY},
               {{CKA_SENSITIVE, nullptr, 0}, CKR_ATTRIBUTE_VALUE_INVALID},
               {{CKA_KEY_TYPE, &rc4, sizeof(rc4)}, CKR_ATTRIBUTE_READ_ONLY},
               {{CKA_CLASS, &data, sizeof(data)}, CKR_ATTRIBUTE_READ_ONLY},
               {{CKA_LABEL, const_cast<char*>("copy"), 4}, CKR_OK}};
  for (Case& c : cases) {
    EXPECT_EQ(C_CopyObject(s, original, &c.change, 1, &copy), c.expected) << c.change.type;
  }
  // The structure is set up afresh because the refused query above may have changed its length
  // field.
  read = {CKA_VALUE, nullptr, 0};
  EXPECT_EQ(C_GetAttributeValue(s, copy, &read, 1), CKR_ATTRIBUTE_SENSITIVE);
  EXPECT_EQ(Label(s, copy), "copy");
}

// A token kind that keeps its private objects in the base class's store
// and does not hide them itself, as every token but the test token.
class COpenToken : public CTestToken {
 public:
  explicit COpenToken(CCryptoKi& events) : CTestToken(events, "Open", "1234", "87654321") {}
  CK_RV GetAttributeValue(CK_OBJECT_HANDLE handle, CAttributes& attributes, bool internal) override {
    // Goes past CTestToken's own version to the base class for every read, internal or not, so
    // hiding private objects is left to the code around the token.
    return CToken::GetAttributeValue(handle, attributes, internal);
  }
};

// Private token objects exist for a caller only while the token is logged
// in, also by handle and whatever the token kind does itself.
TEST_F(Session, PrivateTokenObjectsByHandleNeedALogin) {
  auto token = std::make_unique<COpenToken>(TheCryptoKi());
  // The objects are put in while the test still holds the token; after the move into the slot this
  // pointer is empty.
  token->SeedObjects();
  ASSERT_EQ(TheCryptoKi().InsertSlot(50, std::move(token), TheCryptoKi().MakeSlotInfo("Open")), CKR_OK);
  const CK_SESSION_HANDLE s = Open(50);
  Login(s, "1234");
  CK_OBJECT_HANDLE privateObject = 0, publicObject = 0;
  // The conditional chooses which variable receives the handle: the object labelled "Private Data"
  // goes to one, anything else to the other. This runs while logged in, as the private label could
  // not be read otherwise.
  for (CK_OBJECT_HANDLE h : FindAll(s)) (Label(s, h) == "Private Data" ? privateObject : publicObject) = h;
  ASSERT_NE(privateObject, 0u);
  ASSERT_NE(publicObject, 0u);
  ASSERT_EQ(C_Logout(s), CKR_OK);
  EXPECT_EQ(Label(s, privateObject), "<none>");
  CK_ATTRIBUTE label = {CKA_LABEL, nullptr, 0};
  // Reading, changing, copying and destroying all give the same code as a handle that does not
  // exist, so a caller without a login cannot tell that the private object is there.
  EXPECT_EQ(C_GetAttributeValue(s, privateObject, &label, 1), CKR_OBJECT_HANDLE_INVALID);
  char text[] = "changed";
  CK_ATTRIBUTE change = {CKA_LABEL, text, 7};
  EXPECT_EQ(C_SetAttributeValue(s, privateObject, &change, 1), CKR_OBJECT_HANDLE_INVALID);
  CK_OBJECT_HANDLE copy = 0;
  EXPECT_EQ(C_CopyObject(s, privateObject, nullptr, 0, &copy), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(C_DestroyObject(s, privateObject), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(Label(s, publicObject), "Public Data");
  Login(s, "1234");
  // The label is unchanged, which also shows that the refused change and destroy had no effect.
  EXPECT_EQ(Label(s, privateObject), "Private Data") << "still there for the logged-in user";
}

// A search never matches on a value the caller may not read: the secret of
// a sensitive or unextractable key cannot be found out by searching.
TEST_F(Session, SearchesNeverMatchSecretValues) {
  const CK_SESSION_HANDLE s = Open(200);
  Login(s, "1234");
  CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
  CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  char value[] = "4711";
  // A value can be matched only when the key is both not sensitive and extractable; either flag on
  // its own is enough to keep it out of the search.
  struct {
    CK_BBOOL sensitive, extractable;
    bool foundByValue;
  } const cases[] = {{CK_TRUE, CK_TRUE, false}, {CK_FALSE, CK_FALSE, false}, {CK_FALSE, CK_TRUE, true}};
  for (const auto& c : cases) {
    CK_BBOOL sensitive = c.sensitive, extractable = c.extractable;
    CK_ATTRIBUTE key[] = {{CKA_CLASS, &secret, sizeof(secret)},
                          {CKA_KEY_TYPE, &generic, sizeof(generic)},
                          {CKA_TOKEN, &no, 1},
                          {CKA_SENSITIVE, &sensitive, 1},
                          {CKA_EXTRACTABLE, &extractable, 1},
                          {CKA_VALUE, value, 4}};
    CK_OBJECT_HANDLE handle = 0;
    ASSERT_EQ(C_CreateObject(s, key, 6, &handle), CKR_OK);
    // For a protected key, the right guess and the wrong one must both find nothing; any
    // difference would tell the caller which guess was right. For the readable key, "4711" finds
    // one object and "0000" none.
    for (const char* guess : {"4711", "0000"}) {
      CK_ATTRIBUTE search[] = {{CKA_CLASS, &secret, sizeof(secret)},
                               {CKA_VALUE, const_cast<char*>(guess), 4}};
      CK_OBJECT_HANDLE found[4];
      CK_ULONG count = 9;
      ASSERT_EQ(C_FindObjectsInit(s, search, 2), CKR_OK);
      ASSERT_EQ(C_FindObjects(s, found, 4, &count), CKR_OK);
      ASSERT_EQ(C_FindObjectsFinal(s), CKR_OK);
      const bool right = std::string(guess) == value;
      EXPECT_EQ(count, right && c.foundByValue ? 1u : 0u)
          << guess << " " << int{c.sensitive} << int{c.extractable};
    }
    // The same key is found by class and by its sensitive flag, so it is the value that is kept
    // out of the match and not the whole object.
    CK_ATTRIBUTE byClass[] = {{CKA_CLASS, &secret, sizeof(secret)}, {CKA_SENSITIVE, &sensitive, 1}};
    CK_OBJECT_HANDLE found[4];
    CK_ULONG count = 0;
    ASSERT_EQ(C_FindObjectsInit(s, byClass, 2), CKR_OK);
    ASSERT_EQ(C_FindObjects(s, found, 4, &count), CKR_OK);
    ASSERT_EQ(C_FindObjectsFinal(s), CKR_OK);
    EXPECT_GE(count, 1u) << "found by what may be read";
    // All three keys hold the same value, so each must be gone before the next round, or a
    // leftover would disturb the counts.
    ASSERT_EQ(C_DestroyObject(s, handle), CKR_OK);
  }
  (void)yes;
}

TEST_F(Session, SecurityOfficerAndReadOnlySessions) {
  const CK_SESSION_HANDLE rw = Open(200, kRw);
  const CK_SESSION_HANDLE ro = Open(200, kRo);
  CK_UTF8CHAR so[] = "87654321";
  // No SO login while a read-only session of the token is open.
  EXPECT_EQ(C_Login(rw, CKU_SO, so, 8), CKR_SESSION_READ_ONLY_EXISTS);
  // The refusal does not depend on the session that asks: the read-only session itself and the
  // read-write one beside it get the same code.
  EXPECT_EQ(C_Login(ro, CKU_SO, so, 8), CKR_SESSION_READ_ONLY_EXISTS);
  EXPECT_EQ(State(ro), CKS_RO_PUBLIC_SESSION);
  EXPECT_EQ(State(rw), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(C_CloseSession(ro), CKR_OK);
  EXPECT_EQ(C_Login(rw, CKU_SO, so, 8), CKR_OK);
  EXPECT_EQ(State(rw), CKS_RW_SO_FUNCTIONS);
  CK_SESSION_HANDLE another = 0;
  // The rule works in the other direction too. While the security officer is logged in, a new
  // read-only session is refused but a read-write one opens.
  EXPECT_EQ(C_OpenSession(200, kRo, nullptr, nullptr, &another), CKR_SESSION_READ_WRITE_SO_EXISTS);
  EXPECT_EQ(C_OpenSession(200, kRw, nullptr, nullptr, &another), CKR_OK);
  CK_UTF8CHAR user[] = "1234";
  // The login is shared by all sessions of the token, so a session opened after it already counts
  // as logged in. A different user gets one code and the same user another.
  EXPECT_EQ(C_Login(another, CKU_USER, user, 4), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
  EXPECT_EQ(C_Login(another, CKU_SO, so, 8), CKR_USER_ALREADY_LOGGED_IN);
  EXPECT_EQ(C_Login(another, 7, so, 8), CKR_USER_TYPE_INVALID);
  // The officer may set a user PIN by rule, but this token does not support it. Without the
  // officer's login, the call further down fails earlier with CKR_USER_NOT_LOGGED_IN.
  EXPECT_EQ(C_InitPIN(rw, user, 4), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(C_Logout(another), CKR_OK);
  EXPECT_EQ(State(rw), CKS_RW_PUBLIC_SESSION);
  // This opens again because the logout through the other session ended the officer's login for
  // the whole token.
  const CK_SESSION_HANDLE readOnly = Open(200, kRo);
  EXPECT_EQ(C_InitPIN(readOnly, user, 4), CKR_USER_NOT_LOGGED_IN);
  // The read-only check comes before the PINs are used: the old PIN given here is the right one.
  EXPECT_EQ(C_SetPIN(readOnly, user, 4, user, 4), CKR_SESSION_READ_ONLY);
  CK_UTF8CHAR wrong[] = "9999";
  EXPECT_EQ(C_Login(readOnly, CKU_USER, wrong, 4), CKR_PIN_INCORRECT);
  CK_SESSION_HANDLE empty = 0;
  EXPECT_EQ(C_OpenSession(1, kRo, nullptr, nullptr, &empty), CKR_TOKEN_NOT_PRESENT) << "no token, no PIN";
}

TEST_F(Session, LoginTimeoutEndsTheLoginAtItsDeadline) {
  const CK_SESSION_HANDLE s = Open(200, kRo);
  Login(s, "1234");
  EXPECT_EQ(State(s), CKS_RO_USER_FUNCTIONS);
  // At 29 of 30 seconds the login still holds. Asking for the state does not extend it: two more
  // seconds make 31, and the login is over, where a renewed one would have lasted until 59.
  platform::ClockAdvanceForTest(29 * 1000);
  EXPECT_EQ(State(s), CKS_RO_USER_FUNCTIONS);
  platform::ClockAdvanceForTest(2 * 1000);
  EXPECT_EQ(State(s), CKS_RO_PUBLIC_SESSION);
  EXPECT_EQ(C_Logout(s), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(Session, PrivateSessionObjectsAreHiddenAfterTheDeadline) {
  const CK_SESSION_HANDLE s = Open(200);
  Login(s, "1234");
  CK_OBJECT_HANDLE secret = 0, open = 0;
  ASSERT_EQ(Create(s, false, true, "secret", &secret), CKR_OK);
  ASSERT_EQ(Create(s, false, false, "open", &open), CKR_OK);
  platform::ClockAdvanceForTest(31 * 1000);
  // Passing the deadline only hides the private object, unlike C_Logout, which destroys it. The
  // next login brings it back under the same handle.
  EXPECT_EQ(FindAll(s), std::vector<CK_OBJECT_HANDLE>{open});
  CK_ATTRIBUTE label = {CKA_LABEL, nullptr, 0};
  EXPECT_EQ(C_GetAttributeValue(s, secret, &label, 1), CKR_OBJECT_HANDLE_INVALID);
  char text[] = "changed";
  label = {CKA_LABEL, text, 7};
  EXPECT_EQ(C_SetAttributeValue(s, secret, &label, 1), CKR_OBJECT_HANDLE_INVALID);
  Login(s, "1234");
  EXPECT_EQ(Label(s, secret), "secret");
}

TEST_F(Session, ClosingTheLastSessionKeepsTheLogin) {
  CK_SESSION_HANDLE s = Open(200, kRo);
  Login(s, "1234");
  ASSERT_EQ(C_CloseSession(s), CKR_OK);
  ASSERT_EQ(C_CloseAllSessions(200), CKR_OK);
  s = Open(200, kRo);
  // The new session starts logged in, so the login belongs to the token and outlasts its sessions.
  // Only a logout or the timeout ends it in these tests.
  EXPECT_EQ(State(s), CKS_RO_USER_FUNCTIONS);
}

TEST_F(Session, OperationsWithoutAnEngineAreRoutedCleanly) {
  const CK_SESSION_HANDLE s = Open(200);
  // A mechanism no token has an engine for.
  CK_MECHANISM sha1 = {CKM_MD2, nullptr, 0};
  CK_BYTE data[8] = {}, out[64];
  CK_ULONG length = sizeof(out);
  EXPECT_EQ(C_DigestInit(s, &sha1), CKR_MECHANISM_INVALID);
  // The failed start left nothing active, so the digest call reports a missing operation and not a
  // bad mechanism. The other calls without a start answer alike.
  EXPECT_EQ(C_Digest(s, data, 8, out, &length), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(C_SignInit(s, &sha1, 0x10001), CKR_MECHANISM_INVALID);
  EXPECT_EQ(C_Encrypt(s, data, 8, out, &length), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(C_Verify(s, data, 8, data, 8), CKR_OPERATION_NOT_INITIALIZED);
  CK_OBJECT_HANDLE key = 0;
  EXPECT_EQ(C_GenerateKey(s, &sha1, nullptr, 0, &key), CKR_MECHANISM_INVALID);
  EXPECT_EQ(C_GetOperationState(s, nullptr, &length), CKR_OPERATION_NOT_INITIALIZED);
  // Both random calls are answered with a code of their own, for a token that has no random
  // source.
  EXPECT_EQ(C_GenerateRandom(s, data, 8), CKR_RANDOM_NO_RNG);
  EXPECT_EQ(C_SeedRandom(s, data, 8), CKR_RANDOM_NO_RNG);
}

// A token certificate meant for smart-card logon is found, with the size
// query first.
TEST_F(Session, FindAuthenticationCertificateFindsASmartCardLogonCertificate) {
  const std::string der =
      testsupport::ReadFile(std::string(VRN_SOURCE_DIR) + "/tests/fixtures/der/cert_v3.der");
  ASSERT_FALSE(der.empty());
  CK_ULONG length = 0;
  // The call takes no session: it looks through the tokens by itself and fails when none holds a
  // suitable certificate.
  EXPECT_EQ(C_FindAuthenticationCertificate(nullptr, &length), CKR_FUNCTION_FAILED) << "none there yet";
  const CK_SESSION_HANDLE s = Open(201);
  Login(s, "5678");
  CK_OBJECT_CLASS certificate = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE x509 = CKC_X_509;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &certificate, sizeof(certificate)},
                               {CKA_CERTIFICATE_TYPE, &x509, sizeof(x509)},
                               {CKA_TOKEN, &yes, 1},
                               {CKA_VALUE, const_cast<char*>(der.data()), der.size()}};
  CK_OBJECT_HANDLE handle = 0;
  ASSERT_EQ(C_CreateObject(s, attributes, 4, &handle), CKR_OK);
  length = 0;
  ASSERT_EQ(C_FindAuthenticationCertificate(nullptr, &length), CKR_OK);
  EXPECT_EQ(length, der.size());
  std::string found(length, '\0');
  // With only 10 bytes claimed, nothing may be delivered, but length is set to the size needed.
  // The next call passes that corrected value on and succeeds.
  length = 10;
  EXPECT_EQ(C_FindAuthenticationCertificate(reinterpret_cast<CK_BYTE_PTR>(found.data()), &length),
            CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, der.size());
  ASSERT_EQ(C_FindAuthenticationCertificate(reinterpret_cast<CK_BYTE_PTR>(found.data()), &length), CKR_OK);
  EXPECT_EQ(found, der);
}

// The key codes of a failed wrap or unwrap start name the wrapping key;
// every failure of the unwrap itself is a wrapped-key code.
TEST_F(Session, WrapAndUnwrapAnswerWithTheirOwnKeyCodes) {
  const CK_SESSION_HANDLE s = Open(kEngineSlot);
  Login(s, "1234");
  CK_MECHANISM mechanism = {CKM_SHA1_RSA_PKCS, nullptr, 0};
  CK_ULONG length = 0;
  // The engine answers CKR_KEY_HANDLE_INVALID for 0xBAD. The wrap turns it into the code for the
  // wrapping key, and the unwrap below into the one for the unwrapping key.
  EXPECT_EQ(C_WrapKey(s, &mechanism, 0xBAD, 0x10001, nullptr, &length), CKR_WRAPPING_KEY_HANDLE_INVALID);
  CK_BYTE wrapped[8] = {};
  CK_OBJECT_HANDLE key = 0;
  EXPECT_EQ(C_UnwrapKey(s, &mechanism, 0xBAD, wrapped, 8, nullptr, 0, &key),
            CKR_UNWRAPPING_KEY_HANDLE_INVALID);
  // This handle gets past the engine's start, so the refusal comes from its UnwrapKey. Its
  // CKR_KEY_FUNCTION_NOT_PERMITTED reaches the caller as CKR_WRAPPED_KEY_INVALID.
  CK_RV rv = C_UnwrapKey(s, &mechanism, 0x10001, wrapped, 8, nullptr, 0, &key);
  EXPECT_EQ(rv, CKR_WRAPPED_KEY_INVALID) << "the engine refused the unwrap itself";
}

// The peak resident size of this process, in KiB.
long PeakKiB() {
  // On Linux ru_maxrss is in KiB and is a high-water mark that does not fall, so even a buffer
  // that was filled and freed again would show.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A caller that claims a 4 GiB output costs no 4 GiB: a bad handle is
// answered before any output buffer is made, and a real operation gets a
// buffer bounded by what it can produce.
TEST_F(Session, ClaimedOutputLengthIsNeverAllocated) {
  CK_BYTE data[3] = {'a', 'b', 'c'}, out[64] = {};
  const CK_ULONG claimed = 0xFFFFFFFFul;
  const long before = PeakKiB();
  CK_ULONG length = claimed;
  // No session has this handle. The huge length has to be left alone until the handle has been
  // checked.
  EXPECT_EQ(C_Encrypt(0x7777, data, 3, out, &length), CKR_SESSION_HANDLE_INVALID);
  length = claimed;
  EXPECT_EQ(C_Digest(0x7777, data, 3, out, &length), CKR_SESSION_HANDLE_INVALID);
  const CK_SESSION_HANDLE s = Open(200);
  CK_MECHANISM sha1 = {CKM_SHA_1, nullptr, 0};
  ASSERT_EQ(C_DigestInit(s, &sha1), CKR_OK);
  length = claimed;  // the caller's buffer is really 64 bytes: only 20 are written
  ASSERT_EQ(C_Digest(s, data, 3, out, &length), CKR_OK);
  EXPECT_EQ(length, 20u);
  EXPECT_EQ(out[0], 0xa9);  // SHA-1("abc") begins a9 99 3e
  EXPECT_EQ(out[1], 0x99);
  // The limit is 64 MiB, far more than these calls need and far less than the 4,194,304 KiB that a
  // filled buffer of the claimed size would add.
  EXPECT_LT(PeakKiB() - before, 64 * 1024) << "no buffer of the claimed length was made";
}

// C_UnblockPIN takes the new PIN first and the PUK second: it is
// C_UnlockPIN with the two pairs swapped.
TEST_F(Session, UnblockPinIsUnlockPinWithThePairsSwapped) {
  const CK_SESSION_HANDLE s = Open(kEngineSlot);
  CK_UTF8CHAR puk[] = "pukpuk", pin[] = "9876";
  // No login comes before this: unlocking is for a user who cannot log in. The token records what
  // it got, which shows the PUK and the new PIN in their right places.
  ASSERT_EQ(C_UnlockPIN(s, puk, 6, pin, 4), CKR_OK);
  EXPECT_EQ(engineToken_->unlockPuk, "pukpuk");
  EXPECT_EQ(engineToken_->unlockPin, "9876");
  // Cleared so that the check after C_UnblockPIN cannot pass on the PUK left from the first call.
  engineToken_->unlockPuk.clear();
  ASSERT_EQ(C_UnblockPIN(s, pin, 4, puk, 6), CKR_OK);
  EXPECT_EQ(engineToken_->unlockPuk, "pukpuk");
  EXPECT_EQ(engineToken_->unlockPin, "9876");
}

// With AlwaysLoginForSSL a signature of 36 bytes (an SSL client
// authentication) logs the session out; other lengths and size queries
// do not.
TEST_F(Session, AlwaysLoginForSslLogsOutAfterA36ByteSignature) {
  // SetUp has already initialized the module with another configuration, and the new setting needs
  // a fresh start. That ends the first engine token too, so engineToken_ must not be used in this
  // test.
  EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
  testsupport::WriteConfigFile(true, "[Pkcs11]\nAlwaysLoginForSSL=1\n[Smart Card Reader]\nDetect=0\n");
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  auto token = std::make_unique<CEngineToken>(TheCryptoKi());
  // The token's own logout after a signature is switched off, so any logout seen here comes from
  // the configured setting. It is set before the move, while the pointer is still good.
  token->logoutAfterSign = false;
  ASSERT_EQ(TheCryptoKi().InsertSlot(kEngineSlot, std::move(token), TheCryptoKi().MakeSlotInfo("Engines")),
            CKR_OK);
  const CK_SESSION_HANDLE s = Open(kEngineSlot);
  CK_MECHANISM mechanism = {CKM_SHA1_RSA_PKCS, nullptr, 0};
  CK_BYTE data[36] = {}, signature[32] = {};
  // Each case changes one thing: 35 bytes miss the length, 36 bytes as a size query sign nothing,
  // and 36 bytes with a buffer end the login.
  struct {
    CK_ULONG length;
    bool query;
    CK_STATE after;
  } const cases[] = {{35, false, CKS_RW_USER_FUNCTIONS},
                     {36, true, CKS_RW_USER_FUNCTIONS},
                     {36, false, CKS_RW_PUBLIC_SESSION}};
  Login(s, "1234");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + (c.query ? " size query" : ""));
    if (State(s) != CKS_RW_USER_FUNCTIONS) Login(s, "1234");
    ASSERT_EQ(C_SignInit(s, &mechanism, 0x10001), CKR_OK);
    CK_ULONG length = sizeof(signature);
    ASSERT_EQ(C_Sign(s, data, c.length, c.query ? nullptr : signature, &length), CKR_OK);
    if (c.query) {
      length = sizeof(signature);
      EXPECT_EQ(State(s), c.after);
      // The size query left the operation active, and the next C_SignInit would be refused.
      // Signing 35 bytes finishes it without causing a logout.
      ASSERT_EQ(C_Sign(s, data, 35, signature, &length), CKR_OK);  // ends the operation
      continue;
    }
    EXPECT_EQ(State(s), c.after);
  }
}

// A private RSA key of the engine token; its access word as a card's.
CK_OBJECT_HANDLE CreateKey(CK_SESSION_HANDLE session, CK_ULONG access) {
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_KEY_TYPE type = CKK_RSA;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  // The template holds no key material, since the fake engine reads none. The key is private and
  // on the token, so the caller must be logged in and in a read-write session.
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                      {CKA_KEY_TYPE, &type, sizeof type},
                      {CKA_TOKEN, &yes, 1},
                      {CKA_PRIVATE, &yes, 1},
                      {CKA_EXTRACTABLE, &no, 1},
                      {CKA_SIGN, &yes, 1},
                      {CKA_X_ACCESS, &access, sizeof access}};
  CK_OBJECT_HANDLE key = 0;
  EXPECT_EQ(C_CreateObject(session, t, std::size(t), &key), CKR_OK);
  return key;
}

// Every kind of token alike: a private key works only while its token is
// logged in, also in an operation that started before the logout.
TEST_F(Session, APrivateTokenKeyWorksOnlyWhileItsTokenIsLoggedIn) {
  // With the default, the first signature would end the login and hide the effect of the explicit
  // logout.
  engineToken_->logoutAfterSign = false;
  // A key the token dropped is the engine's to refuse at a new start (this
  // test's engine reads no key).
  const struct {
    const char* what;
    bool keepsKeys;
  } cases[] = {{"a token that keeps its keys (a card)", true},
               {"a token that drops them (a soft token)", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    engineToken_->keepsKeys = c.keepsKeys;
    // Two sessions are needed: pending holds a started operation across the logout, while s tries
    // new starts. In a single session those starts would answer CKR_OPERATION_ACTIVE.
    const CK_SESSION_HANDLE s = Open(kEngineSlot), pending = Open(kEngineSlot);
    Login(s, "1234");
    const CK_OBJECT_HANDLE key = CreateKey(s, 0);
    CK_MECHANISM mechanism = {CKM_SHA1_RSA_PKCS, nullptr, 0};
    CK_BYTE data[20] = {}, signature[32] = {};
    CK_ULONG length = sizeof signature;
    ASSERT_EQ(C_SignInit(s, &mechanism, key), CKR_OK);
    // A full signature first shows that the key works while logged in, so the refusals below are
    // due to the logout.
    ASSERT_EQ(C_Sign(s, data, sizeof data, signature, &length), CKR_OK);
    ASSERT_EQ(C_SignInit(pending, &mechanism, key), CKR_OK);
    ASSERT_EQ(C_Logout(s), CKR_OK);
    if (c.keepsKeys) {
      EXPECT_EQ(C_SignInit(s, &mechanism, key), CKR_USER_NOT_LOGGED_IN);
      EXPECT_EQ(C_DecryptInit(s, &mechanism, key), CKR_USER_NOT_LOGGED_IN);
      EXPECT_EQ(C_SignInit(Open(kEngineSlot), &mechanism, key), CKR_USER_NOT_LOGGED_IN) << "a new session";
    }
    // The signature above left its own length, 9, in the variable, so the full room is stated
    // again.
    length = sizeof signature;
    // The login is checked when the operation is used and not just when it starts. The refusal
    // also ends the operation, so the same call repeated finds nothing active.
    EXPECT_EQ(C_Sign(pending, data, sizeof data, signature, &length), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(C_Sign(pending, data, sizeof data, signature, &length), CKR_OPERATION_NOT_INITIALIZED)
        << "the operation ended";
    if (c.keepsKeys) {
      Login(s, "1234");
      // The new login makes the same key handle usable again; nothing about the key was lost.
      EXPECT_EQ(C_SignInit(s, &mechanism, key), CKR_OK) << "a new login";
      EXPECT_EQ(C_Logout(s), CKR_OK);
    }
    // Closes the sessions opened along the way, including the unnamed one above, together with the
    // operation the last start left active.
    EXPECT_EQ(C_CloseAllSessions(kEngineSlot), CKR_OK);
  }
}

TEST_F(Session, AContextSpecificLoginIsThePinOfTheOperationThatWaits) {
  engineToken_->logoutAfterSign = false;
  const CK_SESSION_HANDLE s = Open(kEngineSlot);
  Login(s, "1234");
  // The two keys differ only in their access word. With 0x2000000 the key asks for a PIN at each
  // use; with 0 it does not.
  const CK_OBJECT_HANDLE plain = CreateKey(s, 0), asking = CreateKey(s, 0x2000000);
  CK_OBJECT_HANDLE object = 0;
  ASSERT_EQ(Create(s, true, false, "data", &object), CKR_OK);
  // CKA_ALWAYS_AUTHENTICATE was not in either key's template, so the answer is derived from the
  // access word. A data object has no such attribute.
  struct Read {
    CK_OBJECT_HANDLE handle;
    CK_RV rv;
    CK_BBOOL value;
  } reads[] = {{plain, CKR_OK, CK_FALSE}, {asking, CKR_OK, CK_TRUE}, {object, CKR_ATTRIBUTE_TYPE_INVALID, 0}};
  for (const Read& r : reads) {
    // 0x55 is neither CK_TRUE nor CK_FALSE, so the comparison proves that the call wrote a value.
    CK_BBOOL value = 0x55;
    CK_ATTRIBUTE a = {CKA_ALWAYS_AUTHENTICATE, &value, 1};
    EXPECT_EQ(C_GetAttributeValue(s, r.handle, &a, 1), r.rv) << r.handle;
    if (r.rv == CKR_OK) {
      EXPECT_EQ(value, r.value) << r.handle;
    }
  }
  // Returns the code instead of asserting success as the fixture's Login does, because most calls
  // here are meant to fail.
  auto contextLogin = [&](const char* pin) {
    return C_Login(s, CKU_CONTEXT_SPECIFIC, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)),
                   strlen(pin));
  };
  EXPECT_EQ(contextLogin("1234"), CKR_OPERATION_NOT_INITIALIZED) << "no operation waits";
  CK_MECHANISM mechanism = {CKM_SHA1_RSA_PKCS, nullptr, 0};
  CK_BYTE data[20] = {}, signature[32] = {};
  CK_ULONG length = sizeof signature;
  ASSERT_EQ(C_SignInit(s, &mechanism, plain), CKR_OK);
  EXPECT_EQ(contextLogin("1234"), CKR_OPERATION_NOT_INITIALIZED) << "its key asks for no PIN at each use";
  ASSERT_EQ(C_Sign(s, data, sizeof data, signature, &length), CKR_OK);
  // The refused context login left no PIN behind for the engine to find.
  EXPECT_EQ(gContextPin, "<none>");
  ASSERT_EQ(C_SignInit(s, &mechanism, asking), CKR_OK);
  // A wrong PIN does not end the waiting operation, so the right one can follow without a new
  // C_SignInit.
  EXPECT_EQ(contextLogin("9999"), CKR_PIN_INCORRECT);
  EXPECT_EQ(contextLogin("1234"), CKR_OK);
  EXPECT_EQ(State(s), CKS_RW_USER_FUNCTIONS) << "the login stays as it was";
  length = sizeof signature;
  ASSERT_EQ(C_Sign(s, data, sizeof data, signature, &length), CKR_OK);
  EXPECT_EQ(gContextPin, "1234") << "the engine took the operation's PIN";
  EXPECT_EQ(C_Login(s, 7, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>("1234")), 4),
            CKR_USER_TYPE_INVALID);
}

TEST_F(Session, SigningEngineSizeQueryStateAndLogoutAfterSign) {
  const CK_SESSION_HANDLE s = Open(kEngineSlot);
  Login(s, "1234");
  CK_OBJECT_HANDLE secret = 0;
  ASSERT_EQ(Create(s, false, true, "kept", &secret), CKR_OK);
  CK_MECHANISM mechanism = {CKM_SHA1_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(C_SignInit(s, &mechanism, 0xBAD), CKR_KEY_HANDLE_INVALID);
  // Had the refused start left the engine in place, this would answer CKR_OPERATION_ACTIVE, as the
  // next line does for a start that succeeded.
  ASSERT_EQ(C_SignInit(s, &mechanism, 0x10001), CKR_OK) << "a failed init left nothing active";
  EXPECT_EQ(C_SignInit(s, &mechanism, 0x10001), CKR_OPERATION_ACTIVE);
  // The saved state is the engine's followed by the mechanism type.
  CK_ULONG length = 0;
  ASSERT_EQ(C_GetOperationState(s, nullptr, &length), CKR_OK);
  // Five bytes of "state" and four for the mechanism type make 9.
  EXPECT_EQ(length, 9u);
  CK_BYTE state[16] = {};
  length = sizeof(state);
  ASSERT_EQ(C_GetOperationState(s, state, &length), CKR_OK);
  ASSERT_EQ(length, 9u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(state), 5), "state");
  // The type is stored with its low byte first: its value fits in one byte, so the byte after it
  // is 0.
  EXPECT_EQ(state[5], CKM_SHA1_RSA_PKCS);
  EXPECT_EQ(state[6], 0);
  CK_BYTE data[36] = {}, signature[32] = {};
  length = 0;
  // The engine answers a size query with CKR_BUFFER_TOO_SMALL, which the module turns into CKR_OK
  // because no buffer was given. With a real buffer of 3 bytes, the code goes through to the
  // caller.
  ASSERT_EQ(C_Sign(s, data, 36, nullptr, &length), CKR_OK);
  EXPECT_EQ(length, 9u);
  EXPECT_EQ(State(s), CKS_RW_USER_FUNCTIONS) << "a size query signs nothing";
  length = 3;
  EXPECT_EQ(C_Sign(s, data, 36, signature, &length), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 9u);
  length = sizeof(signature);
  ASSERT_EQ(C_Sign(s, data, 36, signature, &length), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(signature), length), "signature");
  EXPECT_EQ(State(s), CKS_RW_PUBLIC_SESSION) << "this token logs out after a signature";
  // That logout keeps the private session object, out of sight until the
  // next login.
  EXPECT_TRUE(FindAll(s).empty());
  EXPECT_EQ(Label(s, secret), "<none>");
  Login(s, "1234");
  EXPECT_EQ(FindAll(s), std::vector<CK_OBJECT_HANDLE>{secret});
  EXPECT_EQ(Label(s, secret), "kept");
  // The complete signature ended the operation, and a new login does not bring it back.
  EXPECT_EQ(C_Sign(s, data, 36, signature, &length), CKR_OPERATION_NOT_INITIALIZED);
  // A saved state restores the operation in a new session of the token.
  const CK_SESSION_HANDLE restored = Open(kEngineSlot);
  // Four bytes hold at most a mechanism type and nothing of the engine's own state, so they are
  // refused.
  EXPECT_EQ(C_SetOperationState(restored, state, 4, 0, 0), CKR_SAVED_STATE_INVALID);
  // The type at the end selects the engine, and the first five bytes go to it. The engine compares
  // them, so changing the first byte to 'X' is enough to have the state refused.
  EXPECT_EQ(C_SetOperationState(restored, state, 9, 0, 0), CKR_OK);
  state[0] = 'X';
  EXPECT_EQ(C_SetOperationState(restored, state, 9, 0, 0), CKR_SAVED_STATE_INVALID);
}

TEST_F(Session, AGoneTokenClosesItsSessions) {
  const CK_SESSION_HANDLE s = Open(kEngineSlot);
  // Only the token is gone; the slot stays. Its sessions therefore answer CKR_SESSION_CLOSED and
  // the slot CKR_TOKEN_NOT_PRESENT. Once the slot is removed as well, the codes change to an
  // invalid session handle and an invalid slot.
  engineToken_->present = false;
  CK_SESSION_INFO info;
  EXPECT_EQ(C_GetSessionInfo(s, &info), CKR_SESSION_CLOSED);
  CK_OBJECT_HANDLE object = 0;
  EXPECT_EQ(Create(s, false, false, "x", &object), CKR_SESSION_CLOSED);
  EXPECT_EQ(C_FindObjectsInit(s, nullptr, 0), CKR_SESSION_CLOSED);
  CK_TOKEN_INFO token;
  EXPECT_EQ(C_GetTokenInfo(kEngineSlot, &token), CKR_TOKEN_NOT_PRESENT);
  CK_SESSION_HANDLE another = 0;
  EXPECT_EQ(C_OpenSession(kEngineSlot, kRo, nullptr, nullptr, &another), CKR_TOKEN_NOT_PRESENT);
  ASSERT_EQ(TheCryptoKi().RemoveSlot(kEngineSlot), CKR_OK);
  EXPECT_EQ(C_GetSessionInfo(s, &info), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(C_GetTokenInfo(kEngineSlot, &token), CKR_SLOT_ID_INVALID);
  CK_SLOT_ID id = 0;
  // The loss of the token and its slot is waiting as an event, and the event names the slot
  // although it no longer exists.
  EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &id, nullptr), CKR_OK);
  EXPECT_EQ(id, kEngineSlot);
}

TEST_F(Session, TokenContentChangesAreSlotEvents) {
  CK_SLOT_ID id = 0;
  // No event waits at the start, so the slot inserted by SetUp leaves none behind and the next
  // event must come from the object created here.
  EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &id, nullptr), CKR_NO_EVENT);
  CK_OBJECT_HANDLE object = 0;
  ASSERT_EQ(Create(Open(201), true, false, "t", &object), CKR_OK);
  EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &id, nullptr), CKR_OK);
  EXPECT_EQ(id, 201u);
  // The event was taken by the call before, and creating one object gives just one.
  EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &id, nullptr), CKR_NO_EVENT);
}

TEST_F(Session, FinalizeWakesABlockingWaitThroughTheExports) {
  auto waiter = std::async(std::launch::async, [] {
    CK_SLOT_ID id = 0;
    // Flags of 0 make the call block, so it runs on a thread of its own.
    return C_WaitForSlotEvent(0, &id, nullptr);
  });
  // A timeout after 50 ms means the wait has not returned by itself, so its end below is the work
  // of C_Finalize.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  // The bound of 1.5 seconds makes a wait that is woken too late a test failure. The result may be
  // fetched only once the future is ready, as get would block otherwise.
  ASSERT_EQ(waiter.wait_for(std::chrono::milliseconds(1500)), std::future_status::ready);
  EXPECT_EQ(waiter.get(), CKR_CRYPTOKI_NOT_INITIALIZED);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);  // for the fixture's end
}

}  // namespace
