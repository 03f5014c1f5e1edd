// The card tool's token access through the test module qirop11.so over a
// SoftHSM2 token in a private SOFTHSM2_CONF, judged by pkcs11-tool (through
// the same module), openssl and the store's files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cardwatch/pkcs11_access.h"
#include "cardwatch/result_texts.h"
#include "platform/folders.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "tests/cardwatch/cardwatch_test_support.h"

namespace {

using cardwatch::CModuleSearch;
using cardwatch::CPkcs11Access;
using cwtest::Bytes;

// The user PIN each token is made with. Calls to Login and ChangePin pass its length, 4, as a
// number of its own, so a longer or shorter PIN here means changing those calls as well.
constexpr const char* kPin = "1234";
// The token's security officer PIN, which the tool calls PUK. Logins with it pass the length 8 by
// hand.
constexpr const char* kPuk = "87654321";

// A separator at the very end opens no further part, so the object text a-0|b-1| gives two parts
// and an empty text gives none. Two separators side by side do give an empty part.
std::vector<std::string> Split(const std::string& text, char at) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, at)) parts.push_back(part);
  return parts;
}

// The casts matter because labels are UTF-8: a byte such as the first of İ is negative where char
// is signed, and isspace is undefined for such values. A text of blanks alone comes out empty.
std::string Trim(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  return text.substr(start);
}

// Gives each test a fresh SoftHSM2 token in a folder of its own. The environment carries the
// configuration, the module's script, its state and its log both to the module loaded in this
// process and to the tools run as children. Because the environment belongs to the whole process,
// SetUp saves the variables it touches and TearDown puts them back.
class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) {
      // A variable that was not set is kept as nullopt, apart from one set to an empty text, so
      // that TearDown can remove the first and restore the second.
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
    std::filesystem::create_directories(tree_.Path("tokens"));
    testsupport::WriteFile(tree_.Path("softhsm2.conf"),
                           "directories.tokendir = " + tree_.Path("tokens") +
                               "\nobjectstore.backend = file\nlog.level = ERROR\n");
    // These have to be set before InitToken below, because softhsm2-util finds the private token
    // folder only through SOFTHSM2_CONF.
    setenv("SOFTHSM2_CONF", tree_.Path("softhsm2.conf").c_str(), 1);
    setenv("QIRO_SCRIPT", tree_.Path("script").c_str(), 1);
    setenv("QIRO_STATE", tree_.Path("state").c_str(), 1);
    setenv("QIRO_LOG", tree_.Path("log").c_str(), 1);
    // A backend left over from the caller's environment would put another module behind the test
    // module; only the forwarding test sets one.
    unsetenv("QIRO_BACKEND");
    InitToken("Qiro Kart");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

  void InitToken(const std::string& label) {
    // With --free the token goes into the first slot without one, so repeated calls add tokens and
    // do not replace the first. A failed ASSERT leaves only this helper, but when SetUp made the
    // call googletest does not run the test body.
    cwtest::RunResult init = cwtest::Run({"/usr/bin/softhsm2-util", "--init-token", "--free", "--label",
                                          label, "--pin", kPin, "--so-pin", kPuk});
    ASSERT_EQ(init.status, 0) << init.output;
  }
  // pkcs11-tool through the test module, on the first token.
  cwtest::RunResult Tool(std::vector<std::string> arguments) {
    // The module option goes in front of the caller's arguments. This is a process of its own: it
    // sees what has reached the token, not the sessions or logins of the CPkcs11Access under test,
    // which makes it an independent judge.
    arguments.insert(arguments.begin(), {"/usr/bin/pkcs11-tool", "--module", QIRO_TEST_MODULE});
    return cwtest::Run(arguments);
  }
  void Write(const std::string& file, const std::string& type, const std::string& label,
             const std::string& id) {
    std::vector<std::string> arguments = {"--login", "--pin", kPin, "--write-object", file, "--type", type};
    // An empty label or id leaves the option out altogether, so the object is written without that
    // attribute being asked for. This is how the data object without a label comes about.
    if (!label.empty()) arguments.insert(arguments.end(), {"--label", label});
    if (!id.empty()) arguments.insert(arguments.end(), {"--id", id});
    cwtest::RunResult written = Tool(arguments);
    ASSERT_EQ(written.status, 0) << written.output;
  }
  // Two certificates (one for key exchange, one for signatures only) with
  // the key of the first, a data object with a zero byte inside its value,
  // a secret key and a data object without a label.
  void Populate() {
    // Makes seven objects: two certificates, a private, a public and a secret key, and two data
    // objects. Several tests count on the 7 and on these labels, ids and serials, so a change here
    // has to be followed in their expected texts.
    exchange_ = cwtest::MakeCertificate(tree_.root(), "exchange", "keyUsage=digitalSignature,keyEncipherment",
                                        "0x1234");
    signature_ = cwtest::MakeCertificate(tree_.root(), "signature", "keyUsage=digitalSignature", "0x0bee");
    ASSERT_EQ(cwtest::Shell("openssl pkey -in " + tree_.Path("exchange.key") + " -outform DER -out " +
                            tree_.Path("key.der") + " && openssl pkey -in " + tree_.Path("exchange.key") +
                            " -pubout -outform DER -out " + tree_.Path("pub.der"))
                  .status,
              0);
    // The length is given because the text has a zero byte inside: 7 bytes of merhaba, the zero,
    // and 6 bytes of dünya, whose ü takes two, make 14. Without it the string would end after
    // merhaba.
    testsupport::WriteFile(tree_.Path("data"), std::string("merhaba\0dünya", 14));
    testsupport::WriteFile(tree_.Path("nameless"), "x");
    // The certificate and both halves of its key share the label and the id 01, so tests must tell
    // them apart by the class digit: -1 for the certificate, -2 for the public key and -3 for the
    // private key.
    Write(tree_.Path("exchange.der"), "cert", "Ali Veli", "01");
    Write(tree_.Path("key.der"), "privkey", "Ali Veli", "01");
    Write(tree_.Path("pub.der"), "pubkey", "Ali Veli", "01");
    Write(tree_.Path("signature.der"), "cert", "İmza", "02");
    Write(tree_.Path("data"), "data", "notlar", "");
    Write(tree_.Path("nameless"), "data", "", "");
    cwtest::RunResult key = Tool(
        {"--login", "--pin", kPin, "--keygen", "--key-type", "AES:16", "--label", "gizli", "--id", "05"});
    ASSERT_EQ(key.status, 0) << key.output;
  }
  // pkcs11-tool's objects: the class digit of its kind and the label.
  std::vector<std::pair<char, std::string>> ToolObjects(bool login = true) {
    std::vector<std::string> arguments = {"-O"};
    if (login) arguments.insert(arguments.begin(), {"--login", "--pin", kPin});
    cwtest::RunResult listed = Tool(arguments);
    EXPECT_EQ(listed.status, 0) << listed.output;
    std::vector<std::pair<char, std::string>> objects;
    static const std::pair<const char*, char> kKinds[] = {{"Data object", '0'},
                                                          {"Certificate Object", '1'},
                                                          {"Public Key Object", '2'},
                                                          {"Private Key Object", '3'},
                                                          {"Secret Key Object", '4'}};
    // A line that begins with one of the kinds opens a new object, and a label line after it fills
    // in the newest one. An object for which no label line follows keeps the empty label it was
    // opened with.
    for (const std::string& line : Split(listed.output, '\n')) {
      for (const auto& [kind, digit] : kKinds) {
        if (line.rfind(kind, 0) == 0) objects.push_back({digit, ""});
      }
      const std::string trimmed = Trim(line);
      if (trimmed.rfind("label:", 0) == 0 && !objects.empty()) {
        std::string label = Trim(trimmed.substr(6));
        // Takes off one pair of single quotes where the label is printed in them, so 'notlar'
        // becomes notlar and '' becomes empty. The size check keeps a lone quote from counting as
        // both ends.
        if (label.size() >= 2 && label.front() == '\'' && label.back() == '\'')
          label = label.substr(1, label.size() - 2);
        objects.back().second = label;
      }
    }
    return objects;
  }
  void Script(const std::string& text) { testsupport::WriteFile(tree_.Path("script"), text); }
  // The results the module gave for a function, in order.
  std::vector<std::string> Calls(const std::string& function) {
    // A log line is the function's name, a space and the result, so C_OpenSession 0xb4 yields
    // 0xb4. The space in the search keeps a longer name with the same beginning out. Runs of
    // pkcs11-tool load the same module under the same log setting, so a count should be read
    // before Tool makes the same call.
    std::vector<std::string> results;
    for (const std::string& line : Split(testsupport::ReadFile(tree_.Path("log")), '\n')) {
      if (line.rfind(function + " ", 0) == 0) results.push_back(line.substr(function.size() + 1));
    }
    return results;
  }
  void ClearLog() { std::remove(tree_.Path("log").c_str()); }

  // The object entries and their count of a slot, logged in first when asked.
  std::string Objects(CPkcs11Access& access, int slot, int* count = nullptr) {
    // Opens the slot, lists it and closes the session again. What ListObjects returns is not
    // checked, because even a whole listing ends in CKR_OBJECT_HANDLE_INVALID. Private objects
    // appear only if the caller has logged in before.
    std::string text;
    int n = 0;
    bool loggedIn = false;
    EXPECT_EQ(access.GetTokenState(slot), CKR_OK);
    access.ListObjects(slot, &text, &n, &loggedIn);
    access.CloseSession(slot);
    if (count != nullptr) *count = n;
    return text;
  }
  static CModuleSearch Module(const char* path = QIRO_TEST_MODULE) { return CModuleSearch{path, "", {}}; }
  // The position of the first object whose entry is the text.
  static int PositionOf(const std::string& objects, const std::string& entry) {
    // Positions count from 1, as the access methods take them: in a-0|b-1| the entry b-1 has
    // position 2. A missing entry gives -1, which those methods answer with
    // CKR_OBJECT_HANDLE_INVALID, so a wrong label in a test shows up as a failed call.
    const std::vector<std::string> entries = Split(objects, '|');
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i] == entry) return static_cast<int>(i) + 1;
    }
    return -1;
  }
  std::string StoreFolder() const { return tree_.Path("home/.local/share/vrn/certstores/MY/"); }
  std::string Thumbprint(const std::string& stem) {
    // openssl prints a title, an equals sign and hex pairs parted by colons. What is left after
    // dropping the title and the colons is the uppercase text by which the store names its files.
    std::string printed =
        cwtest::Shell("openssl x509 -inform DER -noout -fingerprint -sha1 -in " + tree_.Path(stem + ".der"))
            .output;
    printed = Trim(printed.substr(printed.find('=') + 1));
    printed.erase(std::remove(printed.begin(), printed.end(), ':'), printed.end());
    return printed;
  }

  // SetUp saves exactly these names, so a further variable changed by a test must be added here or
  // its value leaks into the tests that follow.
  static constexpr const char* kVariables[] = {"SOFTHSM2_CONF", "QIRO_SCRIPT", "QIRO_STATE", "QIRO_LOG",
                                               "QIRO_BACKEND"};
  testsupport::TempTree tree_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  Bytes exchange_, signature_;
};

// The object text holds what pkcs11-tool sees. SoftHSM2 orders its objects
// differently in every process, so the two agree as sets; the order is the
// tool's own, which its position lookups keep.
TEST_F(AccessTest, TheObjectTextIsWhatPkcs11ToolSeesInTheToolsOwnOrder) {
  Populate();
  CPkcs11Access access(Module());
  access.LoadModule();
  ASSERT_EQ(access.GetTokenState(0), CKR_OK);
  // The login comes before the listing because private objects, such as the private key, are
  // hidden without it and the count would fall short of 7.
  ASSERT_EQ(access.Login(0, kPin, 4, CKU_USER), CKR_OK);
  std::string text;
  int count = 0;
  bool loggedIn = false;
  std::vector<cardwatch::CObjectEntry> entries;
  // A whole listing ends as every search past the last object does.
  EXPECT_EQ(access.ListObjects(0, &text, &count, &loggedIn, &entries), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_TRUE(loggedIn);
  const auto tool = ToolObjects();
  ASSERT_EQ(tool.size(), 7u);
  ASSERT_EQ(count, 7);
  ASSERT_EQ(entries.size(), 7u);
  // Indexed by the class digit, so the order must stay that of the PKCS#11 classes: data 0,
  // certificate 1, public key 2, private key 3, secret key 4.
  static const char* kFallbacks[] = {"Data Object", "Certificate Object", "Public Key Object",
                                     "Private Key Object", "Secret Key Object"};
  // Builds each entry as the tool should write it: class 1 with the label Ali Veli becomes Ali
  // Veli-1, and class 0 without a label becomes Data Object-0.
  std::vector<std::string> expected;
  for (const auto& [digit, label] : tool)
    expected.push_back((label.empty() ? kFallbacks[digit - '0'] : label) + "-" + digit);
  std::vector<std::string> listed = Split(text, '|');
  ASSERT_EQ(listed.size(), entries.size()) << text;
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].position, static_cast<int>(i) + 1);
    EXPECT_EQ(listed[i], entries[i].name + "-" + std::to_string(entries[i].objectClass));
    // The position names the same object again.
    std::string attributes;
    int n = 0;
    // No object here has class 99, so the comparison below fails if the call leaves the class
    // unwritten.
    CK_OBJECT_CLASS objectClass = 99;
    EXPECT_EQ(access.GetObjectAttributes(0, entries[i].position, &attributes, &n, &objectClass), CKR_OK);
    EXPECT_EQ(objectClass, entries[i].objectClass) << listed[i];
    ASSERT_EQ(access.GetTokenState(0), CKR_OK);
  }
  std::sort(listed.begin(), listed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
  EXPECT_NE(text.find("Data Object-0|"), std::string::npos) << "the unlabelled object gets its fallback name";
  // Without a login only the public objects are listed, as pkcs11-tool sees.
  ASSERT_EQ(access.Logout(0), CKR_OK);
  access.ListObjects(0, &text, &count, &loggedIn);
  EXPECT_FALSE(loggedIn);
  EXPECT_EQ(count, static_cast<int>(ToolObjects(false).size()));
  EXPECT_EQ(text.find("-3|"), std::string::npos);
}

// A label the module cannot read: the object keeps its place in the list
// under its fallback name, and its attribute text gives the other entries;
// only a label the module gives no length for ends the attribute reading.
TEST_F(AccessTest, ALabelThatCannotBeReadLeavesOutOnlyItsOwnEntry) {
  Populate();
  // The tool's count is taken before a script is written, since a script that spoils labels would
  // reach pkcs11-tool's module as well.
  const size_t objects = ToolObjects().size();
  ASSERT_EQ(objects, 7u);
  // One text for each of the seven objects, without its label. The private and the public key both
  // give ID=01, and the value of notlar is shown only up to its zero byte. The order does not
  // matter because both sides are sorted before they are compared.
  const std::vector<std::string> kept = {"Sertifika ID=01|Sertifika Seri No=1234|",
                                         "Sertifika ID=02|Sertifika Seri No=0bee|",
                                         "ID=01|",
                                         "ID=01|",
                                         "ID=05|",
                                         "Değer=merhaba|",
                                         "Değer=x|"};
  // The script makes the module answer label requests with the given number. The first two answers
  // cost only the label entry and the reading still ends in CKR_OK; the third ends the reading, so
  // that result is passed on and the text is empty.
  const struct {
    const char* script;
    CK_RV result;
  } cases[] = {{"C_GetAttributeValue.label rv 0x30\n", CKR_OK},
               {"C_GetAttributeValue.label rv 0x12\n", CKR_ATTRIBUTE_TYPE_INVALID},
               {"C_GetAttributeValue.label rv 0x11\n", CKR_ATTRIBUTE_SENSITIVE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Script(c.script);
    CPkcs11Access access(Module());
    access.LoadModule();
    ASSERT_EQ(access.GetTokenState(0), CKR_OK);
    ASSERT_EQ(access.Login(0, kPin, 4, CKU_USER), CKR_OK);
    int count = 0;
    const std::string listed = Objects(access, 0, &count);
    ASSERT_EQ(count, static_cast<int>(objects)) << listed;
    EXPECT_EQ(listed.find("Ali Veli"), std::string::npos) << listed;
    std::vector<std::string> texts;
    for (int position = 1; position <= count; ++position) {
      std::string text;
      int entries = 0;
      CK_OBJECT_CLASS objectClass = 99;
      const CK_RV rv = access.GetObjectAttributes(0, position, &text, &entries, &objectClass);
      // A type the object lacks is a label it does not have.
      EXPECT_EQ(rv, c.result == CKR_ATTRIBUTE_TYPE_INVALID ? CKR_OK : c.result) << position;
      // Each entry ends with a bar, so the bars in the text must add up to the count given beside
      // it.
      EXPECT_EQ(entries, static_cast<int>(std::count(text.begin(), text.end(), '|')));
      EXPECT_NE(objectClass, 99u);
      texts.push_back(text);
    }
    std::sort(texts.begin(), texts.end());
    std::vector<std::string> wanted = kept;
    // When the label ends the reading, nothing of the other attributes is given either, so seven
    // empty texts are expected in place of the list above.
    if (c.result == CKR_ATTRIBUTE_SENSITIVE) wanted.assign(objects, "");
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(texts, wanted);
  }
}

TEST_F(AccessTest, APositionPastTheLastObjectIsAnInvalidHandle) {
  Populate();
  CPkcs11Access access(Module());
  access.LoadModule();
  int count = 0;
  Objects(access, 0, &count);
  ASSERT_GT(count, 0);
  cwtest::CRecordingUi ui;
  // Positions begin at 1, so 0 and -1 are as wrong as the ones after the end. The last of them
  // also matters because PositionOf gives -1 for an entry it does not find.
  for (int position : {count + 1, count + 5, 0, -1}) {
    // The text and the count start with leftovers so that the checks below prove a failed lookup
    // resets both.
    std::string text = "x";
    int entries = 7;
    CK_OBJECT_CLASS objectClass = 0;
    EXPECT_EQ(access.GetObjectAttributes(0, position, &text, &entries, &objectClass),
              CKR_OBJECT_HANDLE_INVALID)
        << position;
    EXPECT_EQ(entries, 0);
    EXPECT_EQ(text, "");
    EXPECT_EQ(access.GetTokenState(0), CKR_OK);
    // The object has to be looked up before the target is opened: the last check of this test
    // wants no file left behind by a failed export.
    EXPECT_EQ(access.ExportObjectValue(0, position, tree_.Path("out")), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(access.DeleteObject(0, position, CKO_DATA), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(access.InstallCertificate(0, position), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(access.MakeDefaultCertificate(0, position), CKR_OBJECT_HANDLE_INVALID);
  }
  EXPECT_TRUE(ui.boxes.empty());
  EXPECT_FALSE(std::filesystem::exists(tree_.Path("out")));
}

TEST_F(AccessTest, InstallWritesMyWithTheCardsProviderAndTheKeySpecOfTheKeyUsage) {
  Populate();
  CPkcs11Access access(Module());
  access.LoadModule();
  // No login is needed here, as the certificates are public objects.
  const std::string objects = Objects(access, 0);
  struct Case {
    std::string entry, stem, label;
    int keySpec;
  };
  // The exchange certificate allows keyEncipherment and gets key spec 1, the signature one allows
  // only digitalSignature and gets 2. These are the Windows values for an exchange and a signature
  // key.
  const Case cases[] = {
      {"Ali Veli-1", "exchange", "Ali Veli", 1},
      {"İmza-1", "signature", "İmza", 2},
  };
  for (const Case& c : cases) {
    cwtest::CRecordingUi ui;
    ASSERT_EQ(access.InstallCertificate(0, PositionOf(objects, c.entry)), CKR_OK) << c.entry;
    // The store names both files by the certificate's SHA-1 thumbprint: the .cer file holds the
    // DER bytes unchanged and the .props file ties them to the card's provider and to the
    // container, which is the label.
    const std::string stem = StoreFolder() + Thumbprint(c.stem);
    EXPECT_EQ(cwtest::ReadBytes(stem + ".cer"), cwtest::ReadBytes(tree_.Path(c.stem + ".der")));
    EXPECT_EQ(testsupport::ReadFile(stem + ".props"),
              "KeyProvider=QIRO Smart Card CSP v1.0\nContainer=" + c.label +
                  "\nProvType=1\nKeySpec=" + std::to_string(c.keySpec) + "\n");
    struct stat info {};
    ASSERT_EQ(stat((stem + ".props").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0].text, c.label + " isimli sertifika sisteminize yüklendi.");
    EXPECT_EQ(ui.boxes[0].title, "Bilgi");
    EXPECT_EQ(ui.boxes[0].style, MB_OK | MB_ICONINFORMATION);
    EXPECT_EQ(ui.boxes[0].parent, nullptr);
  }
  // Installed again, the certificate replaces itself.
  ASSERT_EQ(access.InstallCertificate(0, PositionOf(objects, "Ali Veli-1")), CKR_OK);
  // Two certificates with a .cer and a .props file each account for four of the five entries.
  // Installing one of them again must not add to the count, since the same thumbprint leads to the
  // same file names.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(StoreFolder()), {}), 5);
  // A key is no certificate: its value is not given, nothing is stored or said.
  cwtest::CRecordingUi ui;
  ASSERT_EQ(access.GetTokenState(0), CKR_OK);
  // The private key can only be found in the listing after a login, which is why this part logs in
  // while the certificate rows above did not.
  ASSERT_EQ(access.Login(0, kPin, 4, CKU_USER), CKR_OK);
  const std::string all = Objects(access, 0);
  EXPECT_NE(access.InstallCertificate(0, PositionOf(all, "Ali Veli-3")), CKR_OK);
  // The value of notlar can be read but is no certificate, so the failure comes from checking the
  // bytes and has a code of its own. The store must hold as many entries afterwards as before.
  EXPECT_EQ(access.InstallCertificate(0, PositionOf(all, "notlar-0")), 0x8009310Bul);
  EXPECT_TRUE(ui.boxes.empty());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(StoreFolder()), {}), 5);
}

TEST_F(AccessTest, KeySpecFollowsTheKeyUsagesEnciphermentBits) {
  struct Case {
    const char* extension;
    uint32_t keySpec;
  };
  // Either encipherment usage gives 1 and so does a certificate without the extension, which
  // restricts nothing. A usage that is present but has neither of the two bits gives 2, and
  // keyAgreement alone is such a case.
  const Case cases[] = {
      {"keyUsage=keyEncipherment", 1},  {"keyUsage=dataEncipherment", 1},
      {"keyUsage=digitalSignature", 2}, {"keyUsage=digitalSignature,nonRepudiation", 2},
      {"keyUsage=keyAgreement", 2},     {"", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cardwatch::GetKeySpecFromUsage(cwtest::MakeCertificate(tree_.root(), "u", c.extension)),
              c.keySpec)
        << c.extension;
  }
  // An empty SEQUENCE is no certificate, and 0 is neither of the two valid key specs, so a caller
  // can tell this apart from a real answer.
  EXPECT_EQ(cardwatch::GetKeySpecFromUsage({0x30, 0x00}), 0u);
}

TEST_F(AccessTest, TheDefaultCertificateIsMarkedAfterUpdateContainerName) {
  Populate();
  CPkcs11Access access(Module());
  access.LoadModule();
  std::string objects = Objects(access, 0);
  EXPECT_EQ(objects.find("(***)"), std::string::npos);
  ASSERT_EQ(access.MakeDefaultCertificate(0, PositionOf(objects, "İmza-1")), CKR_OK);
  EXPECT_EQ(access.LastResult(), CKR_OK);
  objects = Objects(access, 0);
  EXPECT_GT(PositionOf(objects, "İmza(***)-1"), 0) << objects;
  // One mark has three stars, so a count of three means that a single entry in the whole listing
  // is marked.
  EXPECT_EQ(std::count(objects.begin(), objects.end(), '*'), 3);
  // Choosing another certificate moves the mark: the new one gains it and İmza is listed under its
  // bare label again.
  ASSERT_EQ(access.MakeDefaultCertificate(0, PositionOf(objects, "Ali Veli-1")), CKR_OK);
  objects = Objects(access, 0);
  EXPECT_GT(PositionOf(objects, "Ali Veli(***)-1"), 0) << objects;
  EXPECT_GT(PositionOf(objects, "İmza-1"), 0) << objects;
  // The mark is for certificates: a key of the same label is not marked.
  ASSERT_EQ(access.GetTokenState(0), CKR_OK);
  // The private key with the label of the default certificate is listed only after a login, and
  // without seeing it the check for an unmarked key could not be made.
  ASSERT_EQ(access.Login(0, kPin, 4, CKU_USER), CKR_OK);
  objects = Objects(access, 0);
  EXPECT_GT(PositionOf(objects, "Ali Veli-3"), 0) << objects;
  // One call for each of the two choices, both accepted by the module. Listing the objects must
  // not write the container name.
  EXPECT_EQ(Calls("UpdateContainerName"), (std::vector<std::string>{"0x0", "0x0"}));
}

TEST_F(AccessTest, AModuleWithoutTheExtraExportsStillListsAndMakesNoDefault) {
  Populate();
  testsupport::WriteFile(tree_.Path("state"), "container.unused\tAli Veli\n");
  CPkcs11Access access(Module(QIRO_PLAIN_MODULE));
  access.LoadModule();
  std::string objects = Objects(access, 0);
  EXPECT_NE(objects.find("Ali Veli-1|"), std::string::npos);
  // Without the export there is nothing to store the choice with, yet the call gives CKR_OK. The
  // listing after it must equal the one before, so no mark appears, even though the state file
  // names Ali Veli.
  EXPECT_EQ(access.MakeDefaultCertificate(0, PositionOf(objects, "Ali Veli-1")), CKR_OK);
  EXPECT_EQ(Objects(access, 0), objects);
  EXPECT_TRUE(Calls("ReadContainerName").empty());
}

TEST_F(AccessTest, ABusyModuleIsAskedAgainButNotForever) {
  struct Case {
    const char* script;
    CK_RV state;
    size_t tokenInfoCalls, openSessionCalls;
  };
  // A number after the code limits how often the module gives it: three busy answers make the
  // fourth call succeed, hence 4 calls of that function and 1 of the other. With two busy answers
  // for each function, both are called three times.
  const Case cases[] = {
      {"C_GetTokenInfo rv 0xB4 3\n", CKR_OK, 4, 1},
      {"C_OpenSession rv 0xB4 3\n", CKR_OK, 1, 4},
      {"C_GetTokenInfo rv 0xB4 2\nC_OpenSession rv 0xB4 2\n", CKR_OK, 3, 3},
      // Busy for good: passed on after twenty answers.
      {"C_OpenSession rv 0xB4\n", cardwatch::kModuleBusy, 1, 20},
  };
  for (const Case& c : cases) {
    Script(c.script);
    CPkcs11Access access(Module());
    access.LoadModule();
    // Clears what loading the module wrote, so that the counts below belong to GetTokenState
    // alone.
    ClearLog();
    EXPECT_EQ(access.GetTokenState(0), c.state) << c.script;
    const std::vector<std::string> info = Calls("C_GetTokenInfo"), open = Calls("C_OpenSession");
    EXPECT_EQ(info.size(), c.tokenInfoCalls) << c.script;
    EXPECT_EQ(open.size(), c.openSessionCalls) << c.script;
    // Apart from the final answers, each call must have been a busy one. The first row makes 4 + 1
    // calls, of which two succeed, leaving 3; the last makes 1 + 20, of which only C_GetTokenInfo
    // succeeds, leaving 20.
    EXPECT_EQ(std::count(open.begin(), open.end(), "0xb4") + std::count(info.begin(), info.end(), "0xb4"),
              static_cast<long>(c.tokenInfoCalls + c.openSessionCalls - (c.state == CKR_OK ? 2 : 1)))
        << c.script;
  }
}

TEST_F(AccessTest, TokenStatesAreWordedAsTheToolShowsThem) {
  struct Case {
    const char* script;
    CK_RV state;
    bool present;
    const char* status;
  };
  // The states are told apart by code, not by the function that fails: the same code from
  // C_GetTokenInfo and from C_OpenSession is worded alike. A token that is not recognized still
  // counts as present and is worded like one without a login.
  const Case cases[] = {
      {"", CKR_OK, true, "Qiro karta giriş yapılmadı."},
      {"C_OpenSession rv 0x80000006\n", cardwatch::kNoPkcs15, true, "Kartta PKCS15 şablonu yüklü değil."},
      {"C_GetTokenInfo rv 0x80000005\n", cardwatch::kCardUnusable, true, "Qiro kart kullanım dışıdır!"},
      {"C_OpenSession rv 0x80000005\n", cardwatch::kCardUnusable, true, "Qiro kart kullanım dışıdır!"},
      {"absent 0\n", CKR_TOKEN_NOT_PRESENT, false, "Qiro kartı takılı değil."},
      {"C_OpenSession rv 0xE1\n", CKR_TOKEN_NOT_RECOGNIZED, true, "Qiro karta giriş yapılmadı."},
  };
  for (const Case& c : cases) {
    Script(c.script);
    CPkcs11Access access(Module());
    access.LoadModule();
    std::string slots;
    int count = 0;
    ASSERT_EQ(access.GetSlotString(&slots, &count), CKR_OK);
    // One slot's entry is 64 characters of reader name, one presence digit and a bar, 66 in all.
    // The size is asserted first because slots[64], the digit of the first slot, is read next.
    ASSERT_GE(slots.size(), 66u);
    const bool present = slots[64] == '1';
    EXPECT_EQ(present, c.present) << c.script;
    const CK_RV state = access.GetTokenState(0);
    EXPECT_EQ(state, c.state) << c.script;
    EXPECT_STREQ(cardwatch::ReaderStatusText(present, state, access.LoggedIn(0), access.HasPkcs15Template(0)),
                 c.status)
        << c.script;
    std::string text;
    int entries = 0;
    CK_OBJECT_CLASS objectClass = 0;
    const CK_RV attributes = access.GetObjectAttributes(0, 1, &text, &entries, &objectClass);
    // Only the missing token is followed into the attribute reading: there the reason must survive
    // and be worded as a missing card, not as unreadable properties.
    if (c.state == CKR_TOKEN_NOT_PRESENT) {
      EXPECT_EQ(attributes, CKR_TOKEN_NOT_PRESENT);
      EXPECT_STREQ(cardwatch::ObjectStatusText(attributes, entries), "Qiro kartı takılı değil.");
    }
  }
  // Logged in.
  Script("");
  CPkcs11Access access(Module());
  access.LoadModule();
  ASSERT_EQ(access.GetTokenState(0), CKR_OK);
  ASSERT_EQ(access.Login(0, kPin, 4, CKU_USER), CKR_OK);
  EXPECT_STREQ(cardwatch::ReaderStatusText(true, CKR_OK, access.LoggedIn(0), access.HasPkcs15Template(0)),
               "Qiro karta giriş yapıldı.");
  // An empty token's objects cannot be read.
  std::string text;
  // This test puts no objects on the token, so position 1 already lies past the end. The count
  // starts at 0 and a failed lookup gives 0 too, so it does not matter which argument of the call
  // below is evaluated first.
  int entries = 0;
  CK_OBJECT_CLASS objectClass = 0;
  EXPECT_STREQ(
      cardwatch::ObjectStatusText(access.GetObjectAttributes(0, 1, &text, &entries, &objectClass), entries),
      "Object özelliklerine erişilemiyor.");
}

TEST_F(AccessTest, WrongAndLockedPinsAreWordedByTheTokensFlags) {
  // Sets the tries the module allows: three for the user PIN and two for the PUK. The steps
  // further down are counted out for exactly these numbers.
  Script("user-pin 3\nso-pin 2\n");
  CPkcs11Access access(Module());
  access.LoadModule();
  // The flags are read anew for each answer because a failed login changes them, and the wording
  // depends on them. The text is null for CKR_OK, from which a std::string must not be built, so
  // this may be called only with a failing result.
  const auto pinText = [&](CK_RV rv) {
    CK_TOKEN_INFO info{};
    access.GetTokenInfo(0, &info);
    return std::string(cardwatch::PinErrorText(rv, info.flags));
  };
  const auto pukText = [&](CK_RV rv) {
    CK_TOKEN_INFO info{};
    access.GetTokenInfo(0, &info);
    return std::string(cardwatch::PukErrorText(rv, info.flags));
  };
  ASSERT_EQ(access.GetTokenState(0), CKR_OK);
  struct Step {
    CK_RV rv;
    const char* text;
  };
  // The same CKR_PIN_INCORRECT is worded in three ways as the tries run out: plainly with two
  // left, as a last warning with one left, and as locked after the third. Only the fourth login
  // gets CKR_PIN_LOCKED, with the same text as the third.
  const Step user[] = {
      {CKR_PIN_INCORRECT, "Hatalı PIN girdiniz. Lütfen tekrar deneyiniz."},
      {CKR_PIN_INCORRECT,
       "Hatalı PIN girdiniz. Son denemeniz. Bir dahaki hatalı girişte PIN kilitlenecektir!"},
      {CKR_PIN_INCORRECT, "PIN kilitlenmiştir. PUK ile kilidi çözebilirsiniz."},
      {CKR_PIN_LOCKED, "PIN kilitlenmiştir. PUK ile kilidi çözebilirsiniz."},
  };
  for (const Step& step : user) {
    const CK_RV rv = access.Login(0, "0000", 4, CKU_USER);
    EXPECT_EQ(rv, step.rv);
    EXPECT_EQ(pinText(rv), step.text);
  }
  // Even the right PIN is refused now; the PUK unblocks it with a new one.
  EXPECT_EQ(access.Login(0, kPin, 4, CKU_USER), CKR_PIN_LOCKED);
  EXPECT_FALSE(access.LoggedIn(0));
  // The new PIN is set from a login as security officer. The logout after it is needed because a
  // token holds one login at a time and the user must log in next.
  ASSERT_EQ(access.Login(0, kPuk, 8, CKU_SO), CKR_OK);
  ASSERT_EQ(access.UnblockPin(0, "5678", 4), CKR_OK);
  ASSERT_EQ(access.Logout(0), CKR_OK);
  EXPECT_EQ(access.Login(0, "5678", 4, CKU_USER), CKR_OK);
  ASSERT_EQ(access.Logout(0), CKR_OK);
  EXPECT_EQ(Tool({"--login", "--pin", "5678", "-O"}).status, 0) << "pkcs11-tool logs in with the new PIN";

  // With two tries the very first mistake already leaves only one, so there is no plain message as
  // there is for the PIN.
  const Step so[] = {
      {CKR_PIN_INCORRECT,
       "Hatalı PUK girdiniz. Son denemeniz. Bir dahaki hatalı girişte kartınız kullanılamaz hale "
       "gelecektir!"},
      {CKR_PIN_INCORRECT, "PUK kilitlenmiştir. Sistem yöneticisine başvurunuz."},
      {CKR_PIN_LOCKED, "PUK kilitlenmiştir. Sistem yöneticisine başvurunuz."},
  };
  for (const Step& step : so) {
    const CK_RV rv = access.Login(0, "00000000", 8, CKU_SO);
    EXPECT_EQ(rv, step.rv);
    EXPECT_EQ(pukText(rv), step.text);
  }
  // The other answers of the tool's table.
  const std::pair<CK_RV, const char*> others[] = {
      {CKR_FUNCTION_NOT_SUPPORTED, "Daha güncel Qiro Kurulum Paketi kurunuz."},
      {cardwatch::kCardUnusable, "Kart kullanılmaz hale gelmiştir. Sistem yöneticisine başvurunuz"},
      {CKR_DEVICE_ERROR, "Bilinmeyen bir hata oluştu. Lütfen tekrar deneyiniz."},
  };
  for (const auto& [rv, text] : others) {
    EXPECT_STREQ(cardwatch::PinErrorText(rv, 0), text);
    EXPECT_STREQ(cardwatch::PukErrorText(rv, 0), text);
  }
  // Success has no error text, even while the token's flags say that the PIN is locked.
  EXPECT_EQ(cardwatch::PinErrorText(CKR_OK, CKF_USER_PIN_LOCKED), nullptr);
}

TEST_F(AccessTest, PinAndPukChangesReachTheToken) {
  CPkcs11Access access(Module());
  access.LoadModule();
  ASSERT_EQ(access.GetTokenState(0), CKR_OK);
  ASSERT_EQ(access.Login(0, kPin, 4, CKU_USER), CKR_OK);
  // Being logged in is not enough: the old PIN has to be given again, and a wrong one must leave
  // the PIN as it was, which the successful change on the next line relies on.
  EXPECT_EQ(access.ChangePin(0, "9999", 4, "4321", 4), CKR_PIN_INCORRECT);
  ASSERT_EQ(access.ChangePin(0, kPin, 4, "4321", 4), CKR_OK);
  ASSERT_EQ(access.Logout(0), CKR_OK);
  // A fresh process must be refused with the old PIN and accepted with the new one, which shows
  // that the change is on the token and not just in this session.
  EXPECT_NE(Tool({"--login", "--pin", kPin, "-O"}).status, 0);
  EXPECT_EQ(Tool({"--login", "--pin", "4321", "-O"}).status, 0);

  ASSERT_EQ(access.Login(0, kPuk, 8, CKU_SO), CKR_OK);
  ASSERT_EQ(access.ChangePuk(0, kPuk, "11223344"), CKR_OK);
  ASSERT_EQ(access.Logout(0), CKR_OK);
  access.CloseSession(0);
  // The old PUK must no longer do, and the new one must be able to set a user PIN. The login with
  // 1111 at the end proves that the second command really took effect.
  EXPECT_NE(
      Tool({"--login", "--login-type", "so", "--so-pin", kPuk, "--init-pin", "--new-pin", "1111"}).status, 0);
  EXPECT_EQ(Tool({"--login", "--login-type", "so", "--so-pin", "11223344", "--init-pin", "--new-pin", "1111"})
                .status,
            0);
  EXPECT_EQ(Tool({"--login", "--pin", "1111", "-O"}).status, 0);
}

TEST_F(AccessTest, DeletingAsksFirstAndKeepsTheObjectWhenDeclined) {
  Populate();
  CPkcs11Access access(Module());
  access.LoadModule();
  ASSERT_EQ(access.GetTokenState(0), CKR_OK);
  ASSERT_EQ(access.Login(0, kPin, 4, CKU_USER), CKR_OK);
  std::string objects = Objects(access, 0);
  const int certificate = PositionOf(objects, "Ali Veli-1");
  {
    // Another class than expected: nothing asked, nothing deleted.
    cwtest::CRecordingUi ui;
    // The class the caller expects guards against deleting the wrong object: a mismatch gives 5
    // before the user is asked, unlike a declined question, which gives 1.
    EXPECT_EQ(access.DeleteObject(0, certificate, CKO_DATA), 5u);
    EXPECT_TRUE(ui.boxes.empty());
  }
  {
    cwtest::CRecordingUi ui;
    ui.answers = {IDNO};
    EXPECT_EQ(access.DeleteObject(0, certificate, CKO_CERTIFICATE), 1u);
    ASSERT_EQ(ui.boxes.size(), 1u);
    // The serial stands in the text as the raw INTEGER, not as hex: tag 0x02, length 0x02 and the
    // two bytes of 0x1234.
    EXPECT_EQ(ui.boxes[0].text, std::string("Sertifika Adi: Ali Veli\nID: 01\nSeri No: \x02\x02\x12\x34\n") +
                                    "Yukarıdaki özelliklere sahip obje silinecektir.");
    EXPECT_EQ(ui.boxes[0].title, "Bilgi");
    EXPECT_EQ(ui.boxes[0].style, MB_YESNO | MB_ICONINFORMATION);
    EXPECT_EQ(Objects(access, 0), objects);
  }
  struct Case {
    std::string entry;
    CK_OBJECT_CLASS objectClass;
    std::string box;
  };
  // Each class has a heading of its own. The data objects and the secret key are shown without an
  // id, although the key has 05, and an object without a label gets just the closing sentence.
  const Case cases[] = {
      {"Ali Veli-3", CKO_PRIVATE_KEY,
       "Özel AnahtarAdi: Ali Veli\nID: 01\nYukarıdaki özelliklere sahip obje silinecektir."},
      {"Ali Veli-2", CKO_PUBLIC_KEY,
       "Açık Anahtar Adi: Ali Veli\nID: 01\nYukarıdaki özelliklere sahip obje silinecektir."},
      {"notlar-0", CKO_DATA, "Dosya Adi: notlar\nYukarıdaki özelliklere sahip obje silinecektir."},
      {"gizli-4", CKO_SECRET_KEY,
       "Gizli Anahtar Adi: gizli\nYukarıdaki özelliklere sahip obje silinecektir."},
      {"Data Object-0", CKO_DATA, "Obje silinecektir."},
  };
  for (const Case& c : cases) {
    cwtest::CRecordingUi ui;
    ui.answers = {IDYES};
    const auto before = ToolObjects();
    ASSERT_EQ(access.GetTokenState(0), CKR_OK);
    // The position is looked up again for each row, since a deletion moves the objects behind it
    // and an older number could name another object.
    EXPECT_EQ(access.DeleteObject(0, PositionOf(Objects(access, 0), c.entry), c.objectClass), CKR_OK)
        << c.entry;
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0].text, c.box);
    // Exactly one object fewer, so the key or data object went alone and did not take others of
    // the same label along.
    EXPECT_EQ(ToolObjects().size(), before.size() - 1) << c.entry;
    EXPECT_EQ(PositionOf(Objects(access, 0), c.entry), -1) << c.entry;
  }
}

TEST_F(AccessTest, DeleteAllEmptiesTheToken) {
  Populate();
  CPkcs11Access access(Module());
  access.LoadModule();
  ASSERT_EQ(access.GetTokenState(0), CKR_OK);
  ASSERT_EQ(access.Login(0, kPin, 4, CKU_USER), CKR_OK);
  ASSERT_EQ(ToolObjects().size(), 7u);
  EXPECT_EQ(access.DeleteAllObjects(0), CKR_OK);
  EXPECT_TRUE(ToolObjects().empty());
  // Each object is destroyed by one call. Deleting by fixed positions would skip objects as the
  // list shrinks, and this count together with the empty listing rules that out.
  EXPECT_EQ(Calls("C_DestroyObject").size(), 7u);
  // On a token that is already empty the first lookup finds nothing, so the answer differs from
  // the CKR_OK of a run that deleted something.
  EXPECT_EQ(access.DeleteAllObjects(0), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(AccessTest, ExportWritesTheValueAndSaysWhenTheFileCannotBeMade) {
  Populate();
  CPkcs11Access access(Module());
  access.LoadModule();
  const std::string objects = Objects(access, 0);
  ASSERT_EQ(access.GetTokenState(0), CKR_OK);
  ASSERT_EQ(access.ExportObjectValue(0, PositionOf(objects, "İmza-1"), tree_.Path("out.cer")), CKR_OK);
  EXPECT_EQ(cwtest::ReadBytes(tree_.Path("out.cer")), signature_);
  EXPECT_EQ(cwtest::Shell("openssl x509 -inform DER -noout -in " + tree_.Path("out.cer")).status, 0);
  cwtest::CRecordingUi ui;
  // The folder of the target does not exist and is not made. Here the object is found and only the
  // file fails, so the user is told, whereas a wrong position stays silent.
  EXPECT_NE(access.ExportObjectValue(0, PositionOf(objects, "İmza-1"), tree_.Path("missing/out.cer")),
            CKR_OK);
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].text, "Dosya açılırken bir hata oluştu.");
  EXPECT_EQ(ui.boxes[0].title, "HATA");
  EXPECT_EQ(ui.boxes[0].style, MB_OK | MB_ICONERROR);
}

TEST_F(AccessTest, AShownCertificateIsAPrivateFileThatGoesWithTheViewer) {
  Populate();
  // The viewer keeps a copy and the file's mode, and ends when told (or
  // when the test's files have gone).
  const std::string viewer = tree_.Path("viewer");
  // The copy and the modes are written first and the path last, through a rename, so once the path
  // file can be seen the other two are complete. The loop keeps the viewer open until the test
  // writes the end file.
  cwtest::WriteProgram(
      viewer, "cp \"$1\" " + tree_.Path("seen") + "; stat -c '%a' \"$1\" \"$(dirname \"$1\")\" > " +
                  tree_.Path("mode") + "; echo \"$1\" > " + tree_.Path("path.part") + "; mv " +
                  tree_.Path("path.part") + " " + tree_.Path("path") + "\nwhile [ ! -e " + tree_.Path("end") +
                  " ] && [ -d " + tree_.root() + " ]; do sleep 0.01; done\n");
  CPkcs11Access access(Module());
  access.SetCertificateViewer(viewer);
  access.LoadModule();
  const std::string objects = Objects(access, 0);
  ASSERT_EQ(access.GetTokenState(0), CKR_OK);
  ASSERT_EQ(access.ShowCertificate(0, PositionOf(objects, "Ali Veli-1")), CKR_OK);
  const std::string path = Trim(cwtest::WaitForFile(tree_.Path("path")));
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(cwtest::ReadBytes(tree_.Path("seen")), exchange_);
  // The first mode is that of the file, the second that of its folder: both are closed to other
  // users.
  EXPECT_EQ(testsupport::ReadFile(tree_.Path("mode")), "600\n700\n");
  EXPECT_EQ(path.rfind(tree_.Path("tmp/cardwatch-"), 0), 0u) << path;
  EXPECT_TRUE(std::filesystem::exists(path));
  // When the viewer ends, the file goes.
  testsupport::WriteFile(tree_.Path("end"), "");
  // The file is removed some time after the viewer has ended, so this waits for up to 500 times 10
  // ms, five seconds, before the check.
  for (int i = 0; i < 500 && std::filesystem::exists(path); ++i) usleep(10000);
  EXPECT_FALSE(std::filesystem::exists(path));

  // A viewer still open at the end loses its file then.
  std::remove(tree_.Path("end").c_str());
  // Without removing the old path file the wait below would return the first viewer's path at
  // once; a leftover end file would make the second viewer quit before Shutdown could be tried.
  std::remove(tree_.Path("path").c_str());
  ASSERT_EQ(access.GetTokenState(0), CKR_OK);
  ASSERT_EQ(access.ShowCertificate(0, PositionOf(objects, "İmza-1")), CKR_OK);
  const std::string second = Trim(cwtest::WaitForFile(tree_.Path("path")));
  ASSERT_FALSE(second.empty());
  EXPECT_TRUE(std::filesystem::exists(second));
  // The second viewer is still waiting for its end file, so only Shutdown can have removed the
  // certificate. The end file is written afterwards to let that viewer finish.
  access.Shutdown();
  EXPECT_FALSE(std::filesystem::exists(second));
  testsupport::WriteFile(tree_.Path("end"), "");

  // No viewer: result 1, nothing written.
  CPkcs11Access without(Module());
  without.SetCertificateViewer(tree_.Path("no-viewer"));
  without.LoadModule();
  ASSERT_EQ(without.GetTokenState(0), CKR_OK);
  EXPECT_EQ(without.ShowCertificate(0, PositionOf(objects, "İmza-1")), 1u);
}

TEST_F(AccessTest, SlotsAreListedWithTheirDescriptionsAndOnlyTenHaveRecords) {
  CPkcs11Access access(Module());
  access.LoadModule();
  std::string text;
  int count = 0;
  ASSERT_EQ(access.GetSlotString(&text, &count), CKR_OK);
  // SoftHSM2: the token and one free slot.
  ASSERT_EQ(count, 2);
  const std::vector<std::string> entries = Split(text, '|');
  ASSERT_EQ(entries.size(), 2u);
  for (const std::string& entry : entries) {
    // 64 characters of name and the presence digit; Split has taken the bar away. The digit is 1
    // for the free slot too, since SoftHSM2 reports a token there that has yet to be initialised.
    ASSERT_EQ(entry.size(), 65u);
    EXPECT_EQ(entry.rfind("SoftHSM slot ID 0x", 0), 0u) << entry;
    EXPECT_EQ(entry.back(), '1');
    // -2 is neither a position nor the -1 that stands for a reader not found, so an unwritten
    // result is noticed.
    int position = -2;
    ASSERT_EQ(access.FindSlotByReader(entry.substr(0, 64), &position), CKR_OK);
    EXPECT_EQ(position, &entry - entries.data());
  }
  int position = 5;
  access.FindSlotByReader("no such reader", &position);
  EXPECT_EQ(position, -1);
  CK_TOKEN_INFO info{};
  ASSERT_EQ(access.GetTokenInfo(0, &info), CKR_OK);
  // A token label is padded to its full width with blanks and has no closing zero, so the nine
  // characters of Qiro Kart are taken by length.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.label), 9), "Qiro Kart");
  std::vector<CK_MECHANISM_TYPE> mechanisms;
  ASSERT_EQ(access.GetMechanismList(0, &mechanisms), CKR_OK);
  const std::vector<std::string> listed = Split(Tool({"-M"}).output, '\n');
  // pkcs11-tool indents the line of each mechanism by two blanks under its heading, so counting
  // such lines gives the number to compare with.
  EXPECT_EQ(mechanisms.size(),
            static_cast<size_t>(std::count_if(listed.begin(), listed.end(), [](const std::string& line) {
              return line.rfind("  ", 0) == 0;
            })));
  EXPECT_NE(std::find(mechanisms.begin(), mechanisms.end(), CKM_SHA256), mechanisms.end());

  // A selection of no slot, or of one beyond the records, touches nothing.
  for (int slot : {-1, 2, 10, 64}) {
    std::string out;
    int n = 0;
    bool loggedIn = true;
    CK_OBJECT_CLASS objectClass = 0;
    EXPECT_EQ(access.GetTokenState(slot), CKR_SLOT_ID_INVALID) << slot;
    EXPECT_EQ(access.GetTokenInfo(slot, &info), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(access.ListObjects(slot, &out, &n, &loggedIn), CKR_SLOT_ID_INVALID);
    EXPECT_FALSE(loggedIn);
    EXPECT_EQ(access.GetObjectAttributes(slot, 1, &out, &n, &objectClass), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(access.Login(slot, kPin, 4, CKU_USER), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(access.DeleteAllObjects(slot), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(access.InstallCertificate(slot, 1), CKR_SLOT_ID_INVALID);
    EXPECT_FALSE(access.LoggedIn(slot));
  }
}

// The suite's own module behind the test module, as the card tests of a
// reader bench use it: its slots come through as pkcs11-tool sees them.
// Without readers of its own: the machine's pcscd may gain and lose the
// readers of another test between this process and pkcs11-tool's.
TEST_F(AccessTest, TheTestModuleForwardsToTheSuitesModuleToo) {
  testsupport::WriteFile(tree_.Path("machine/etc/vrn/vrn.ini"), "[Smart Card Reader]\nDetect=0\n[PCSC]\nEnable=0\n");
  // Has to be set before LoadModule, since the test module picks what it forwards to from the
  // environment. TearDown puts the variable back.
  setenv("QIRO_BACKEND", VRNP11_MODULE, 1);
  CPkcs11Access access(Module());
  access.LoadModule();
  ASSERT_TRUE(access.Loaded());
  std::string text;
  int count = 0;
  ASSERT_EQ(access.GetSlotString(&text, &count), CKR_OK);
  // Read before the pkcs11-tool run below, whose own start of the module would add a second line
  // to the log.
  EXPECT_EQ(Calls("C_Initialize"), std::vector<std::string>{"0x0"});
  const std::vector<std::string> listed = Split(Tool({"-L"}).output, '\n');
  const long slots = std::count_if(listed.begin(), listed.end(),
                                   [](const std::string& line) { return line.rfind("Slot ", 0) == 0; });
  ASSERT_GT(slots, 0);
  // The slot text stops at twenty entries while pkcs11-tool lists them all, so the expected number
  // is capped in the same way.
  EXPECT_EQ(count, std::min(slots, 20L));
  for (const std::string& entry : Split(text, '|')) {
    ASSERT_EQ(entry.size(), 65u);
    EXPECT_EQ(Trim(entry.substr(0, 64)), "Empty Slot");
  }
}

TEST_F(AccessTest, MoreThanTwentySlotsGiveTheFirstTwenty) {
  // 21 tokens besides the one from SetUp make 22, more than the twenty a listing holds.
  for (int i = 1; i < 22; ++i) InitToken("Kart " + std::to_string(i));
  CPkcs11Access access(Module());
  access.LoadModule();
  std::string text;
  int count = 0;
  EXPECT_EQ(access.GetSlotString(&text, &count), CKR_OK);
  EXPECT_EQ(count, 20);
  // Being listed is not the same as being usable: positions 0 to 9 have a record, and 10 is
  // refused although the text names it.
  EXPECT_EQ(access.GetTokenState(9), CKR_OK);
  EXPECT_EQ(access.GetTokenState(10), CKR_SLOT_ID_INVALID);
}

TEST_F(AccessTest, TheModuleIsLookedForWhereItMayBeAndNeverInTheCurrentFolder) {
  const std::string own = tree_.Path("own/"), system = tree_.Path("system/"),
                    current = tree_.Path("current/");
  for (const std::string& folder : {own, system, current}) std::filesystem::create_directories(folder);
  for (const std::string& folder : {own, system, current}) {
    std::filesystem::copy_file(QIRO_TEST_MODULE, folder + "qirop11.so");
  }
  const std::string configured = tree_.Path("elsewhere.so");
  std::filesystem::copy_file(QIRO_TEST_MODULE, configured);
  struct Case {
    CModuleSearch search;
    std::string found;
  };
  // The order is the configured file, then the program's own folder, then the system folders. A
  // configured file that does not exist is passed over, as is a folder without the module, and
  // nothing found gives an empty path.
  const Case cases[] = {
      {{configured, own, {system}}, configured},
      {{"", own, {system}}, own + "qirop11.so"},
      {{tree_.Path("missing.so"), own, {system}}, own + "qirop11.so"},
      {{"", "", {tree_.Path("empty/"), system}}, system + "qirop11.so"},
      // A relative setting would name the current folder's file.
      {{"qirop11.so", "", {}}, ""},
      {{"./qirop11.so", "", {tree_.Path("empty/")}}, ""},
      {{"", "", {}}, ""},
  };
  const std::filesystem::path before = std::filesystem::current_path();
  // The current folder holds a copy of the module, so a relative path would find it and fail the
  // row. The folder belongs to the whole process and is put back right after the loop.
  std::filesystem::current_path(current);
  for (const Case& c : cases) EXPECT_EQ(c.search.Find(), c.found) << c.search.configured;
  std::filesystem::current_path(before);
  // The system folders hold no module here; the program's own is its folder.
  const CModuleSearch real = CModuleSearch::ForThisProgram();
  EXPECT_EQ(real.ownFolder, platform::FolderOf(platform::ProgramFilePath()));
  // A relative system folder would again depend on where the program was started.
  EXPECT_TRUE(std::all_of(real.systemFolders.begin(), real.systemFolders.end(),
                          [](const std::string& folder) { return folder[0] == '/'; }));
}

TEST_F(AccessTest, TheConfiguredModuleComesFromAHiveOnlyRootCouldWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own the hive";
  const platform::CRegistry registry(platform::kSharedPrefix);
  const std::string path = QIRO_TEST_MODULE;
  // The stored text ends with a zero byte, which must not turn up in the path that is read back.
  cwtest::Bytes value(path.begin(), path.end());
  value.push_back(0);
  ASSERT_EQ(registry.SetValue(platform::RegistryRoot::LocalMachine, "SOFTWARE\\Dravik\\QIRO", "Module",
                              platform::kRegSz, value),
            platform::kRegistryOk);
  EXPECT_EQ(CModuleSearch::ForThisProgram().configured, path);
  // Made without a search of its own, so the module it loads has to come from the registry value
  // written above.
  CPkcs11Access access;
  access.LoadModule();
  EXPECT_TRUE(access.Loaded());
  access.Shutdown();
  // Once group and others may write the hive, its setting is ignored and no module counts as
  // configured, though the value is still in the file.
  ASSERT_EQ(chmod(registry.HivePath(platform::RegistryRoot::LocalMachine).c_str(), 0666), 0);
  EXPECT_EQ(CModuleSearch::ForThisProgram().configured, "");
}

TEST_F(AccessTest, NoModuleEndsTheProgramAndAFailedStartIsSaid) {
  // LoadModule ends the process here, so it runs in a child. In this style googletest starts the
  // test program anew for it and does not just fork, which suits a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        CPkcs11Access access(CModuleSearch{"", tree_.Path("empty"), {}});
        access.LoadModule();
      },
      ::testing::ExitedWithCode(1), "HATA: qirop11.dll bulunamadı.");
  // A module that is found but fails to start is treated differently from a missing one: the user
  // gets a message and the program goes on with nothing loaded.
  Script("C_Initialize rv 0x5\n");
  cwtest::CRecordingUi ui;
  CPkcs11Access access(Module());
  access.LoadModule();
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].text, "Oturum açılırken hata oluştu.");
  EXPECT_EQ(ui.boxes[0].title, "HATA");
  EXPECT_EQ(ui.boxes[0].style, MB_OK | MB_ICONERROR);
  EXPECT_FALSE(access.Loaded());
  std::string text;
  // Starts at 7 to show that the failed call sets the count to 0, so a caller does not walk slots
  // that are not there.
  int count = 7;
  EXPECT_NE(access.GetSlotString(&text, &count), CKR_OK);
  EXPECT_EQ(count, 0);
  // The next load starts afresh.
  Script("");
  // The same object is used again on purpose: the failed start must leave nothing behind that
  // keeps a second LoadModule from working.
  access.LoadModule();
  EXPECT_TRUE(access.Loaded());
  EXPECT_EQ(access.GetTokenState(0), CKR_OK);
}

}  // namespace
