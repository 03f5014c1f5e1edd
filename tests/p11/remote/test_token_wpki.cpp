// The remote token through the exports, over the stub library beside the
// test program: the [Loaded Tokens] value, token information and the
// computer id, the tokens that stay not present, the objects of the
// enumerated certificates, and signing and decrypting through the library
// with the decryption cache.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/base/config.h"
#include "common/crypto/sha1.h"
#include "common/pkcs11/pkcs11_api.h"
#include "common/pkcs11/slot_ranges.h"
#include "p11/token_wpki.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;

// Calls the module's exported functions while a stub library logs what reaches it, so a test can
// check both the caller's answer and the library calls behind it. RemoteKeys makes the key folder
// once per process, and RemoteToken points the stub at that folder and at a log through
// environment variables. These must be set before Start, which writes the configuration and
// initialises the module; Stop or TearDown finalises it. RemoteOperations adds an open session and
// the handles of key 1, which its signing and encryption helpers use.
constexpr CK_SLOT_ID kSlot = kFirstRemoteSlot;
// Read-only is enough: the one test that creates keys makes session objects.
constexpr CK_FLAGS kRo = CKF_SERIAL_SESSION;

// Test keys and certificates, made once: 1 an end-entity certificate
// without key usage, 2 a CA (no key file: the service has no key for it),
// 3 digitalSignature only, 4 keyEncipherment only, 5 dataEncipherment only.
class RemoteKeys {
 public:
  // The static is built on the first call and destroyed at program exit, so all tests of a run
  // share one set of keys, and a run that never asks for the folder makes none.
  static const std::string& Folder() {
    static RemoteKeys keys;
    return keys.folder_;
  }

 private:
  // The process id in the folder name keeps test programs that run side by side from deleting each
  // other's keys.
  RemoteKeys() {
    // Outside every test's own tree, which goes with its test.
    folder_ = std::string(VRN_BINARY_DIR) + "/tests/p11/remote/keys-" + std::to_string(getpid());
    fs::create_directories(folder_);
    const std::string config = folder_ + "/openssl.cnf";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before openssl reads it.
    std::ofstream(config) << "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = x\n"
                             "[ca]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = keyCertSign, cRLSign\n"
                             "[ee]\nbasicConstraints = CA:FALSE\n"
                             "[ee_sign]\nkeyUsage = digitalSignature\n"
                             "[ee_wrap]\nkeyUsage = keyEncipherment\n"
                             "[ee_data]\nkeyUsage = dataEncipherment\n";
    // n becomes the file name, which the stub reports as the key number and the tests look up as
    // CKA_ID. extensions names a section of the configuration above.
    const struct {
      int n;
      const char* subject;
      const char* extensions;
    } rows[] = {{1, "/O=Test/CN=Alice Remote", "ee"},
                {2, "/CN=Remote CA", "ca"},
                {3, "/CN=Signer", "ee_sign"},
                {4, "/CN=Wrapper", "ee_wrap"},
                {5, "/CN=Encipherer", "ee_data"}};
    for (const auto& row : rows) {
      const std::string base = folder_ + "/" + std::to_string(row.n);
      // The -nodes option leaves the private key unencrypted, as the stub reads it without a
      // passphrase. The -subj option takes the place of the configuration's own name.
      const std::string command = "openssl req -x509 -newkey rsa:1024 -nodes -keyout " + base +
                                  ".pem -subj '" + row.subject + "' -config " + config + " -extensions " +
                                  row.extensions + " -days 30 -outform DER -out " + base + ".der 2>/dev/null";
      // Records a failure with the command but does not stop, so the tests that need this
      // certificate fail after it.
      if (std::system(command.c_str()) != 0) ADD_FAILURE() << command;
    }
    // openssl wrote a key for the CA too. Without it the stub still enumerates certificate 2 but
    // cannot use a key for it.
    fs::remove(folder_ + "/2.pem");
  }
  ~RemoteKeys() {
    std::error_code ignored;
    // The overload with an error code does not throw, which matters in a destructor that runs at
    // exit.
    fs::remove_all(folder_, ignored);
  }
  std::string folder_;
};

struct Attribute {
  CK_ATTRIBUTE_TYPE type;
  std::string value;
};

class RemoteToken : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = tree_.Path("remote.log");
    setenv("VRN_TEST_REMOTE_DIR", RemoteKeys::Folder().c_str(), 1);
    setenv("VRN_TEST_REMOTE_LOG", log_.c_str(), 1);
    // A value left in the caller's environment would otherwise decide what wpkiInit answers.
    unsetenv("VRN_TEST_REMOTE_INIT_RV");
  }
  void TearDown() override {
    // False if the test never started the module or has already stopped it; a further C_Finalize
    // would then fail.
    if (initialized_) {
      EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
    }
    unsetenv("VRN_TEST_REMOTE_DIR");
    unsetenv("VRN_TEST_REMOTE_LOG");
    unsetenv("VRN_TEST_REMOTE_INIT_RV");
  }

  // The module with the [Loaded Tokens] values given, from the machine file.
  void Start(const std::string& loaded) {
    // True selects the machine file, false the user file. The text in loaded follows the section
    // header, one "number=value" line for each token.
    testsupport::WriteConfigFile(true,
                                 "[Pkcs11]\nInsertEmptySlots=0\n[Smart Card Reader]\nDetect=0\n"
                                 "[Loaded Tokens]\n" +
                                     loaded);
    // A failed assertion leaves only this function, not the test. initialized_ then stays false
    // and TearDown does not finalise.
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    initialized_ = true;
  }
  void Stop() {
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    initialized_ = false;
  }
  // Only the file name, because a value with a path in it is refused, as a test below checks.
  static std::string Stub() { return fs::path(VRN_REMOTE_STUB).filename().string(); }
  // The prefixes end in a blank so that they match a whole call name. A log that does not exist
  // gives an empty list, which the tests read as "never called".
  std::vector<std::string> LogLines(const std::string& prefix) const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    }
    return lines;
  }
  // False for an unknown slot as well as for one without a token; a test that needs the difference
  // looks at the return code itself.
  static bool Present(CK_SLOT_ID slot) {
    CK_SLOT_INFO info{};
    return C_GetSlotInfo(slot, &info) == CKR_OK && (info.flags & CKF_TOKEN_PRESENT) != 0;
  }
  CK_SESSION_HANDLE Open() {
    CK_SESSION_HANDLE session = 0;
    EXPECT_EQ(C_OpenSession(kSlot, kRo, nullptr, nullptr, &session), CKR_OK);
    return session;
  }
  static std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> search) {
    // Room for 64 handles; a larger result would be cut off. The token here has 13 objects: 5
    // certificates, 4 public and 4 private keys.
    std::vector<CK_OBJECT_HANDLE> found(64);
    CK_ULONG count = 0;
    EXPECT_EQ(C_FindObjectsInit(session, search.data(), search.size()), CKR_OK);
    EXPECT_EQ(C_FindObjects(session, found.data(), found.size(), &count), CKR_OK);
    EXPECT_EQ(C_FindObjectsFinal(session), CKR_OK);
    found.resize(count);
    return found;
  }
  static std::string Value(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a = {type, nullptr, 0};
    if (C_GetAttributeValue(session, object, &a, 1) != CKR_OK) return "<none>";
    std::string value(a.ulValueLen, '\0');
    a.pValue = value.data();
    EXPECT_EQ(C_GetAttributeValue(session, object, &a, 1), CKR_OK);
    return value;
  }
  // The key of the class with the one-byte CKA_ID.
  CK_OBJECT_HANDLE Key(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass, unsigned char id) {
    // The search rows point at this function's own copies of the class and id, which live through
    // the call. Without a match the result is 0.
    std::vector<CK_OBJECT_HANDLE> found =
        Find(session, {{CKA_CLASS, &objectClass, sizeof objectClass}, {CKA_ID, &id, 1}});
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? 0 : found[0];
  }

  testsupport::TempTree tree_;
  std::string log_;
  bool initialized_ = false;
};

// Token and slot information fields have a fixed width and are filled with blanks: "alice" in 16
// bytes is 5 letters and 11 blanks. The text must not be longer than size, or the subtraction
// wraps around.
std::string Padded(const std::string& text, size_t size) {
  return text + std::string(size - text.size(), ' ');
}

// Takes the whole width, since these fields have no terminating zero.
std::string Text(const CK_UTF8CHAR* field, size_t size) {
  return std::string(reinterpret_cast<const char*>(field), size);
}

// Tries each limit at its last good length and one past it: 259 characters for the library, 63 for
// the server, 16 for the user. There must be exactly two semicolons; the server and the user may
// be empty, the library may not.
TEST(LoadedTokenEntry, Table) {
  const std::string user16(16, 'u'), server63(63, 's'), library259(259, 'l');
  const struct {
    std::string value;
    bool good;
  } cases[] = {
      {"lib.so;host:7;alice", true},
      {"lib.so;;", true},
      {"lib.so;" + server63 + ";" + user16, true},
      {library259 + ";s;u", true},
      {"lib.so;host:7", false},
      {"lib.so;host:7;alice;x", false},
      {"lib.so;" + server63 + "s;alice", false},
      {"lib.so;host;" + user16 + "u", false},
      {library259 + "l;s;u", false},
      {";host;alice", false},
      {"", false},
  };
  for (const auto& c : cases) {
    LoadedTokenEntry entry;
    EXPECT_EQ(ParseLoadedTokenEntry(c.value.c_str(), &entry), c.good) << c.value;
  }
  LoadedTokenEntry entry;
  ASSERT_TRUE(ParseLoadedTokenEntry("lib.so;host:7;alice", &entry));
  EXPECT_EQ(entry.library, "lib.so");
  EXPECT_EQ(entry.server, "host:7");
  EXPECT_EQ(entry.userId, "alice");
}

TEST_F(RemoteToken, TokenInformationAndAComputerIdMadeOnceAndKept) {
  Start("1=" + Stub() + ";server:7;alice\n");
  ASSERT_TRUE(Present(kSlot));
  CK_SLOT_INFO slot{};
  ASSERT_EQ(C_GetSlotInfo(kSlot, &slot), CKR_OK);
  // The slot description carries the slot id in decimal, the same 500 that wpkiInit receives
  // below.
  EXPECT_EQ(Text(slot.slotDescription, 64), Padded("WPKI Slot 500", 64));
  CK_TOKEN_INFO info{};
  ASSERT_EQ(C_GetTokenInfo(kSlot, &info), CKR_OK);
  EXPECT_EQ(Text(info.label, 32), Padded("alice", 32));
  EXPECT_EQ(Text(info.serialNumber, 16), Padded("alice", 16));
  EXPECT_EQ(Text(info.model, 16), Padded("WPKI Token", 16));
  EXPECT_NE(info.flags & CKF_TOKEN_INITIALIZED, 0u);

  char id[32] = {};
  ASSERT_EQ(ConfigGetString("Loaded Tokens", "ComputerID", id, sizeof id), kConfigOk);
  ASSERT_EQ(std::strlen(id), 8u);
  EXPECT_EQ(std::strspn(id, "0123456789"), 8u);
  char userFile[1024] = {};
  ASSERT_EQ(ConfigGetPath(ConfigFile::User, userFile, sizeof userFile), kConfigOk);
  // The library is given the folder of the user configuration file, with a slash at the end.
  const std::string folder = fs::path(userFile).parent_path().string() + "/";
  std::vector<std::string> init = LogLines("init ");
  ASSERT_EQ(init.size(), 1u);
  // The stub writes its arguments in this order: slot, computer id, user id, server, configuration
  // folder.
  EXPECT_EQ(init[0], "init 500 " + std::string(id) + " alice server:7 " + folder);

  Stop();
  Start("1=" + Stub() + ";server:7;alice\n");
  // The log was not removed in between, so it holds the lines of both starts. Equal lines mean
  // that the computer id was read back and not made anew.
  init = LogLines("init ");
  ASSERT_EQ(init.size(), 2u);
  EXPECT_EQ(init[1], init[0]) << "the second start reuses the computer id";
}

TEST_F(RemoteToken, TokensThatCannotServeStayNotPresentAndKeepTheirSlot) {
  const std::string absolute = fs::absolute(VRN_REMOTE_STUB).string();
  const struct {
    std::string value;
    const char* why;
  } cases[] = {
      {Stub() + ";alice", "one ';'"},
      {absolute + ";server:7;alice", "a path, not a file name"},
      {"../" + Stub() + ";server:7;alice", "a relative path"},
      {"missing.so;server:7;alice", "no such library"},
      {fs::path(VRN_REMOTE_STUB_UNSIGNED).filename().string() + ";server:7;alice", "not signed"},
      {fs::path(VRN_REMOTE_STUB_NO_DECRYPT).filename().string() + ";server:7;alice", "no wpkiDecrypt"},
  };
  // Each round sets a bad entry as key 1 beside a good one as key 2. The bad one must keep its
  // slot, empty, so that the good one still appears at kSlot + 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Start the log afresh, so that the count of init lines belongs to this entry alone.
    fs::remove(log_);
    Start("1=" + c.value + "\n2=" + Stub() + ";server:7;bob\n");
    EXPECT_FALSE(Present(kSlot));
    CK_SESSION_HANDLE session = 0;
    EXPECT_EQ(C_OpenSession(kSlot, kRo, nullptr, nullptr, &session), CKR_TOKEN_NOT_PRESENT);
    EXPECT_TRUE(Present(kSlot + 1)) << "the next key keeps its slot id";
    // Only the good token's library was ever called.
    EXPECT_EQ(LogLines("init ").size(), 1u);
    Stop();
  }
  fs::remove(log_);
  // Here the library loads and is called, but answers with an error. The stub logs before it
  // answers, hence one init line and no enum line.
  setenv("VRN_TEST_REMOTE_INIT_RV", "5", 1);
  Start("1=" + Stub() + ";server:7;alice\n");
  EXPECT_FALSE(Present(kSlot)) << "a failing wpkiInit";
  EXPECT_EQ(LogLines("init ").size(), 1u);
  EXPECT_TRUE(LogLines("enum ").empty()) << "no enumeration after a failing wpkiInit";
}

TEST_F(RemoteToken, ValuesInTheUserFileAreNotRead) {
  testsupport::WriteConfigFile(false, "[Loaded Tokens]\n1=" + Stub() + ";server:7;alice\n");
  Start("");
  CK_SLOT_INFO info{};
  // No slot at all, which differs from the refused entries above: those keep a slot without a
  // token.
  EXPECT_EQ(C_GetSlotInfo(kSlot, &info), CKR_SLOT_ID_INVALID);
  EXPECT_TRUE(LogLines("init ").empty());
}

TEST_F(RemoteToken, EndEntityCertificatesGiveKeysWithTheirUsageTheCaOnlyItsCertificate) {
  Start("1=" + Stub() + ";server:7;alice\n");
  CK_SESSION_HANDLE session = Open();
  CK_OBJECT_CLASS certificate = CKO_CERTIFICATE, publicKey = CKO_PUBLIC_KEY, privateKey = CKO_PRIVATE_KEY;
  EXPECT_EQ(Find(session, {{CKA_CLASS, &certificate, sizeof certificate}}).size(), 5u);
  // One less than the certificates, as the CA gives no key objects.
  EXPECT_EQ(Find(session, {{CKA_CLASS, &publicKey, sizeof publicKey}}).size(), 4u);
  EXPECT_EQ(Find(session, {{CKA_CLASS, &privateKey, sizeof privateKey}}).size(), 4u);
  unsigned char ca = 2;
  EXPECT_EQ(Find(session, {{CKA_ID, &ca, 1}}).size(), 1u) << "the CA gives its certificate only";
  // Each certificate is enumerated once.
  EXPECT_EQ(LogLines("enum ").size(), 5u);

  const CK_OBJECT_HANDLE key = Key(session, CKO_PRIVATE_KEY, 1);
  // The label is the common name alone; the subject also has an organisation, "/O=Test".
  EXPECT_EQ(Value(session, key, CKA_LABEL), "Alice Remote");
  // The key can be found and used without a login, and no test here logs in.
  EXPECT_EQ(Value(session, key, CKA_PRIVATE), std::string(1, CK_FALSE));
  EXPECT_EQ(Value(session, key, CKA_EXTRACTABLE), std::string(1, CK_FALSE));
  const CK_OBJECT_HANDLE pub = Key(session, CKO_PUBLIC_KEY, 1);
  EXPECT_EQ(Value(session, pub, CKA_MODULUS), Value(session, key, CKA_MODULUS));
  CK_ULONG bits = 0;
  CK_ATTRIBUTE a = {CKA_MODULUS_BITS, &bits, sizeof bits};
  ASSERT_EQ(C_GetAttributeValue(session, pub, &a, 1), CKR_OK);
  EXPECT_EQ(bits, 1024u);
  const CK_OBJECT_HANDLE cert = Key(session, CKO_CERTIFICATE, 1);
  EXPECT_EQ(Value(session, cert, CKA_VALUE), ReadFile(RemoteKeys::Folder() + "/1.der"));
  EXPECT_EQ(Value(session, cert, CKA_MODIFIABLE), std::string(1, CK_FALSE));
  EXPECT_EQ(Value(session, cert, CKA_SERIAL_NUMBER).substr(0, 1), "\x02") << "a DER INTEGER";

  const std::string t(1, CK_TRUE), f(1, CK_FALSE);
  // Certificate 1 has no key usage and so allows everything. digitalSignature gives signing and
  // verifying, keyEncipherment wrapping and unwrapping, dataEncipherment encrypting and
  // decrypting. Certificate 2 is the CA and has no keys to check.
  const struct {
    unsigned char id;
    std::string sign, unwrap, decrypt;
  } usage[] = {{1, t, t, t}, {3, t, f, f}, {4, f, t, f}, {5, f, f, t}};
  for (const auto& u : usage) {
    SCOPED_TRACE(static_cast<int>(u.id));
    const CK_OBJECT_HANDLE priv = Key(session, CKO_PRIVATE_KEY, u.id);
    const CK_OBJECT_HANDLE publ = Key(session, CKO_PUBLIC_KEY, u.id);
    EXPECT_EQ(Value(session, priv, CKA_SIGN), u.sign);
    EXPECT_EQ(Value(session, priv, CKA_SIGN_RECOVER), u.sign);
    EXPECT_EQ(Value(session, publ, CKA_VERIFY), u.sign);
    EXPECT_EQ(Value(session, priv, CKA_UNWRAP), u.unwrap);
    EXPECT_EQ(Value(session, publ, CKA_WRAP), u.unwrap);
    EXPECT_EQ(Value(session, priv, CKA_DECRYPT), u.decrypt);
    EXPECT_EQ(Value(session, publ, CKA_ENCRYPT), u.decrypt);
  }
}

class RemoteOperations : public RemoteToken {
 protected:
  void SetUp() override {
    // Must come first: it sets the environment that the stub reads once the module calls it.
    RemoteToken::SetUp();
    Start("1=" + Stub() + ";server:7;alice\n");
    session_ = Open();
    private_ = Key(session_, CKO_PRIVATE_KEY, 1);
    public_ = Key(session_, CKO_PUBLIC_KEY, 1);
  }
  // If C_SignInit fails, the result is empty and no test failure is recorded; a caller that
  // expects this passes result and checks it.
  std::string Sign(CK_MECHANISM_TYPE type, const std::string& data, CK_RV* result = nullptr) {
    CK_MECHANISM mechanism = {type, nullptr, 0};
    CK_RV rv = C_SignInit(session_, &mechanism, private_);
    if (result != nullptr) *result = rv;
    if (rv != CKR_OK) return {};
    CK_ULONG length = 0;
    auto* in = reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(data.data()));
    // A size query keeps the operation, so the second C_Sign continues it without another Init.
    EXPECT_EQ(C_Sign(session_, in, data.size(), nullptr, &length), CKR_OK);
    std::string out(length, '\0');
    EXPECT_EQ(C_Sign(session_, in, data.size(), reinterpret_cast<CK_BYTE_PTR>(out.data()), &length), CKR_OK);
    return out.substr(0, length);
  }
  CK_RV Verify(CK_MECHANISM_TYPE type, const std::string& data, const std::string& signature) {
    CK_MECHANISM mechanism = {type, nullptr, 0};
    EXPECT_EQ(C_VerifyInit(session_, &mechanism, public_), CKR_OK);
    return C_Verify(session_, reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(data.data())), data.size(),
                    reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(signature.data())), signature.size());
  }
  // Encrypts with public_ and decrypts with private_. Each use makes two module calls, a size
  // query and the real one, which matters to the tests that count library calls.
  std::string Crypt(bool encrypt, CK_MECHANISM_TYPE type, const std::string& data) {
    CK_MECHANISM mechanism = {type, nullptr, 0};
    auto* in = reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(data.data()));
    CK_ULONG length = 0;
    if (encrypt) {
      EXPECT_EQ(C_EncryptInit(session_, &mechanism, public_), CKR_OK);
      EXPECT_EQ(C_Encrypt(session_, in, data.size(), nullptr, &length), CKR_OK);
    } else {
      EXPECT_EQ(C_DecryptInit(session_, &mechanism, private_), CKR_OK);
      EXPECT_EQ(C_Decrypt(session_, in, data.size(), nullptr, &length), CKR_OK);
    }
    std::string out(length, '\0');
    auto* o = reinterpret_cast<CK_BYTE_PTR>(out.data());
    EXPECT_EQ(encrypt ? C_Encrypt(session_, in, data.size(), o, &length)
                      : C_Decrypt(session_, in, data.size(), o, &length),
              CKR_OK);
    // A size query may answer with an upper bound, so only the length of the second call counts.
    return out.substr(0, length);
  }

  CK_SESSION_HANDLE session_ = 0;
  CK_OBJECT_HANDLE private_ = 0;
  CK_OBJECT_HANDLE public_ = 0;
};

TEST_F(RemoteOperations, HashAndSignHandsTheLibraryTheDigestInfo) {
  const std::string data = "remote signature input";
  const std::string signature = Sign(CKM_SHA1_RSA_PKCS, data);
  EXPECT_EQ(signature.size(), 128u);
  EXPECT_EQ(Verify(CKM_SHA1_RSA_PKCS, data, signature), CKR_OK);
  uint8_t digest[kSha1DigestLength];
  Sha1Context context;
  Sha1Init(&context);
  Sha1Update(&context, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  Sha1Final(&context, digest);
  // The fixed part is the DER header of a SHA-1 DigestInfo, 15 bytes. With the 20 bytes of the
  // digest this gives the 35 in the log line. The library adds only the padding.
  const std::string digestInfo = "3021300906052b0e03021a05000414" + testsupport::ToHex(digest, sizeof digest);
  const std::vector<std::string> signs = LogLines("sign ");
  ASSERT_EQ(signs.size(), 1u) << "the size query costs no call";
  EXPECT_EQ(signs[0], "sign 1 35 " + digestInfo);
}

TEST_F(RemoteOperations, PlainPkcs1SignsTheCallersDataRawSigningIsRefused) {
  const std::string data(36, '\x5a');
  const std::string signature = Sign(CKM_RSA_PKCS, data);
  EXPECT_EQ(Verify(CKM_RSA_PKCS, data, signature), CKR_OK);
  ASSERT_EQ(LogLines("sign ").size(), 1u);
  std::string hex;
  for (int i = 0; i < 36; ++i) hex += "5a";
  EXPECT_EQ(LogLines("sign ")[0], "sign 1 36 " + hex);
  CK_RV rv = CKR_OK;
  (void)Sign(CKM_RSA_X_509, std::string(128, '\x01'), &rv);
  EXPECT_EQ(rv, CKR_MECHANISM_INVALID);
  // Too long for the padding the library adds.
  CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(C_SignInit(session_, &mechanism, private_), CKR_OK);
  // PKCS #1 padding takes at least 11 bytes, so a 128-byte key signs at most 117; this is one
  // more.
  std::string longData(118, 'x');
  CK_BYTE out[128];
  CK_ULONG length = sizeof out;
  EXPECT_EQ(C_Sign(session_, reinterpret_cast<CK_BYTE_PTR>(longData.data()), longData.size(), out, &length),
            CKR_DATA_LEN_RANGE);
  // Still the one line of the first signature: both refusals came before the library was called.
  EXPECT_EQ(LogLines("sign ").size(), 1u);
}

TEST_F(RemoteOperations, ASessionKeyWithAOneByteIdIsSignedInSoftware) {
  CK_MECHANISM generate = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ULONG bits = 1024;
  CK_BYTE exponent[] = {1, 0, 1};
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  // The same id as the token's key 1, so a choice by id alone would send this key's signature to
  // the library.
  unsigned char id = 1;
  CK_ATTRIBUTE publicTemplate[] = {{CKA_MODULUS_BITS, &bits, sizeof bits},
                                   {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                                   {CKA_TOKEN, &no, 1},
                                   {CKA_VERIFY, &yes, 1}};
  CK_ATTRIBUTE privateTemplate[] = {
      {CKA_TOKEN, &no, 1}, {CKA_SIGN, &yes, 1}, {CKA_EXTRACTABLE, &no, 1}, {CKA_ID, &id, 1}};
  CK_OBJECT_HANDLE sessionPublic = 0, sessionPrivate = 0;
  ASSERT_EQ(C_GenerateKeyPair(session_, &generate, publicTemplate, 4, privateTemplate, 4, &sessionPublic,
                              &sessionPrivate),
            CKR_OK);
  // Sign and Verify use these members, so from here on they work with the session pair.
  private_ = sessionPrivate;
  public_ = sessionPublic;
  const std::string signature = Sign(CKM_SHA1_RSA_PKCS, "data");
  EXPECT_EQ(Verify(CKM_SHA1_RSA_PKCS, "data", signature), CKR_OK);
  EXPECT_TRUE(LogLines("sign ").empty()) << "the library holds only the token's keys";
}

TEST_F(RemoteOperations, ASecondDecryptionOfTheSameBlockComesFromTheCacheWithTheRightLength) {
  const std::string secret = "sixteen byte key";
  const std::string block = Crypt(true, CKM_RSA_PKCS, secret);
  ASSERT_EQ(block.size(), 128u);
  EXPECT_EQ(Crypt(false, CKM_RSA_PKCS, block), secret);
  EXPECT_EQ(Crypt(false, CKM_RSA_PKCS, block), secret);
  std::vector<std::string> calls = LogLines("decrypt ");
  // Four C_Decrypt calls have been made by now, and only one of them may reach the library.
  ASSERT_EQ(calls.size(), 1u) << "two decryptions, each with its size query: one call";
  // The library answered without the block's leading zero byte.
  EXPECT_EQ(calls[0], "decrypt 1 128 127");

  // Raw decryption gives the whole block; its padding ends in the secret.
  const std::string raw = Crypt(false, CKM_RSA_X_509, block);
  ASSERT_EQ(raw.size(), 128u);
  // The stub strips leading zeros, so the module has to put the first byte back. The explicit
  // length 2 is needed because the literal starts with a zero byte.
  EXPECT_EQ(raw.substr(0, 2), std::string("\x00\x02", 2));
  // The secret is 16 bytes long and so fills the block from offset 112 to its end.
  EXPECT_EQ(raw.substr(128 - secret.size()), secret);
}

TEST_F(RemoteOperations, TheCacheIsBounded) {
  std::vector<std::string> blocks;
  // The comparison includes kCacheEntries, so there is one block more than the cache holds.
  for (size_t i = 0; i <= CTokenWPKI::kCacheEntries; ++i)
    blocks.push_back(Crypt(true, CKM_RSA_PKCS, "m" + std::to_string(i)));
  for (size_t i = 0; i < blocks.size(); ++i)
    EXPECT_EQ(Crypt(false, CKM_RSA_PKCS, blocks[i]), "m" + std::to_string(i));
  // The first pass finds nothing in the cache: one library call for each block.
  EXPECT_EQ(LogLines("decrypt ").size(), blocks.size());
  // The newest stay; the first was let go and costs a call again.
  EXPECT_EQ(Crypt(false, CKM_RSA_PKCS, blocks.back()), "m" + std::to_string(blocks.size() - 1));
  EXPECT_EQ(LogLines("decrypt ").size(), blocks.size());
  EXPECT_EQ(Crypt(false, CKM_RSA_PKCS, blocks.front()), "m0");
  // Exactly one call more, for the block that had to make room.
  EXPECT_EQ(LogLines("decrypt ").size(), blocks.size() + 1);
}

TEST_F(RemoteOperations, ABlockOfTheWrongLengthNeverReachesTheLibrary) {
  CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(C_DecryptInit(session_, &mechanism, private_), CKR_OK);
  // One byte short of the 128-byte modulus. The output buffer is large enough, so only the input
  // length can be refused.
  std::string shortBlock(127, '\x01');
  CK_BYTE out[128];
  CK_ULONG length = sizeof out;
  EXPECT_EQ(
      C_Decrypt(session_, reinterpret_cast<CK_BYTE_PTR>(shortBlock.data()), shortBlock.size(), out, &length),
      CKR_ENCRYPTED_DATA_LEN_RANGE);
  EXPECT_TRUE(LogLines("decrypt ").empty());
}

}  // namespace
