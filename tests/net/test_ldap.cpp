// LDAP look-up against a private slapd on 127.0.0.1 loaded by ldapadd, with
// certificates made by openssl; ldapsearch and openssl are the oracles.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/base/encode.h"
#include "common/base/host_services.h"
#include "common/base/trace.h"
#include "common/capi/cert_item.h"
#include "common/net/ldap.h"
#include "tests/net/net_peer.h"
#include "tests/net/slapd_peer.h"
#include "tests/support/support.h"

namespace {

using nettest::ClosedPort;
using nettest::Shell;
using testsupport::FromHex;
using testsupport::ReadFile;
using testsupport::WriteFile;
using Bytes = std::vector<uint8_t>;

// Keys a (the token's), b (someone else's), c (a CA's); certificates:
//   token, token2: key a;  other1, other2: key b;  ca1, ca2: key c (CA);
//   noski: key a without a subject key identifier; tokenca: key a, CA.
const char* kMakeCertificates =
    "set -e; cd \"$1\"; for k in a b c; do openssl genrsa -out $k.key 1024 2>/dev/null; done\n"
    "mk() { openssl req -x509 -new -key $2.key -subj \"/CN=$1\" -days 2 -out $1.pem $3 2>/dev/null;"
    " openssl x509 -in $1.pem -outform DER -out $1.der; }\n"
    "ee='-addext basicConstraints=critical,CA:FALSE -addext subjectKeyIdentifier=hash'\n"
    "mk token a \"$ee\"; mk token2 a \"$ee\"; mk other1 b \"$ee\"; mk other2 b \"$ee\"\n"
    "mk ca1 c '-addext basicConstraints=critical,CA:TRUE'; mk ca2 c '-addext "
    "basicConstraints=critical,CA:TRUE'\n"
    "mk tokenca a '-addext basicConstraints=critical,CA:TRUE'\n"
    "mk noski a '-addext basicConstraints=critical,CA:FALSE -addext subjectKeyIdentifier=none'\n";

// The entries, in the order slapd gives them back.
std::string Entries(const std::string& dir) {
  // Longer than the text that is put together for an entry, so the test of that text can show that
  // one oversized value is left out without losing those after it.
  std::string longText(300, 'x');
  // The ":<" form makes ldapadd read the value from the named file, so DIR has to become the real
  // folder first. Seven certificate values hang on four entries: two each for alice, alice2 and
  // bob and one for star. nocert has the common serial but no certificate.
  return nettest::ReplaceAll(
      "dn: dc=test\nobjectClass: dcObject\nobjectClass: organization\no: test\ndc: test\n\n"
      "dn: cn=alice,dc=test\nobjectClass: inetOrgPerson\nobjectClass: pkiUser\ncn: alice\nsn: Smith\n"
      "description: " +
          longText +
          "\nemployeeNumber: 0042\nmail: alice@test\n"
          "userCertificate;binary:< file://DIR/token.der\nuserCertificate;binary:< file://DIR/other1.der\n\n"
          "dn: cn=alice2,dc=test\nobjectClass: inetOrgPerson\nobjectClass: pkiUser\ncn: alice2\nsn: Smith\n"
          "employeeNumber: 0042\nuserCertificate;binary:< file://DIR/token2.der\n"
          "userCertificate;binary:< file://DIR/ca1.der\n\n"
          "dn: cn=bob,dc=test\nobjectClass: inetOrgPerson\nobjectClass: pkiUser\ncn: bob\nsn: Jones\n"
          "employeeNumber: 0042\nuserCertificate;binary:< file://DIR/other2.der\n"
          "userCertificate;binary:< file://DIR/ca2.der\n\n"
          "dn: cn=star,dc=test\nobjectClass: inetOrgPerson\nobjectClass: pkiUser\ncn: star\nsn: Star\n"
          "employeeNumber: a*(b)\nuserCertificate;binary:< file://DIR/token2.der\n\n"
          "dn: cn=nocert,dc=test\nobjectClass: inetOrgPerson\ncn: nocert\nsn: None\nemployeeNumber: 0042\n",
      "DIR", dir);
}

// One slapd and one set of certificates for the whole program.
struct Directory {
  std::string dir;
  std::unique_ptr<nettest::CSlapd> slapd;
  int port = 0;
  // Needs a started slapd, since it follows the pointer without a check.
  std::string Address() const { return slapd->Address(); }
};

// Stays null until the environment is completely set up, so a non-null pointer means that
// certificates and server are both there.
Directory* theDirectory = nullptr;

class LdapEnvironment : public ::testing::Environment {
 public:
  // Works on a local object and hands it over in the last step. An ASSERT that fails on the way
  // leaves theDirectory null, and TearDown then has nothing to do.
  void SetUp() override {
    auto d = std::make_unique<Directory>();
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char pattern[] = "/tmp/vrnldap-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    d->dir = pattern;
    // The certificates have to be made before slapd is loaded, as the entries take their values
    // from these files.
    WriteFile(d->dir + "/make.sh", kMakeCertificates);
    ASSERT_TRUE(Shell("bash " + d->dir + "/make.sh " + d->dir));
    d->slapd = std::make_unique<nettest::CSlapd>(d->dir, Entries(d->dir));
    ASSERT_TRUE(d->slapd->Started()) << d->slapd->Log();
    d->port = d->slapd->Port();
    theDirectory = d.release();
  }
  void TearDown() override {
    if (theDirectory == nullptr) return;
    // Copied first, since the delete destroys the string along with the server. The folder is
    // removed after that.
    std::string dir = theDirectory->dir;
    delete theDirectory;
    theDirectory = nullptr;
    Shell("rm -rf " + dir);
  }
};

// Registered while the program's globals are initialised, so it is in place before the tests run.
// GoogleTest takes ownership of the object; the variable just gives the call a place to stand.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new LdapEnvironment);

Bytes Der(const std::string& name) {
  std::string s = ReadFile(theDirectory->dir + "/" + name + ".der");
  return Bytes(s.begin(), s.end());
}

// Lets a unique_ptr release the item through the library's own function instead of delete.
struct ItemFree {
  void operator()(CertItem* item) const { CertItemFree(item); }
};
using Item = std::unique_ptr<CertItem, ItemFree>;

// Uses EXPECT because a function that returns a value cannot contain an ASSERT. A null item is
// therefore still returned to the caller.
Item Certificate(const std::string& name) {
  Bytes der = Der(name);
  Item item(CertItemCreate(der.data(), der.size()));
  EXPECT_NE(item, nullptr) << name;
  return item;
}

// The certificate values ldapsearch finds for the filter, in its order.
std::vector<Bytes> Ldapsearch(const std::string& filter) {
  std::string out = theDirectory->dir + "/search.ldif";
  // ldif-wrap=no keeps each value on one line, which the parsing below depends on. The single
  // quotes keep the brackets, stars and backslashes of a filter from the shell, so a filter must
  // not contain a single quote.
  EXPECT_TRUE(Shell("ldapsearch -x -LLL -o ldif-wrap=no -H " + theDirectory->Address() + " -b dc=test '" +
                    filter + "' 'userCertificate;binary' > " + out));
  std::vector<Bytes> values;
  std::string text = ReadFile(out);
  // The double colon is LDIF's mark for a value in base64.
  const std::string key = "userCertificate;binary:: ";
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    std::string b64 = text.substr(at + key.size(), text.find('\n', at) - at - key.size());
    // As long as the text, which is more than enough: base64 turns four characters into three
    // bytes. The vector is cut to the real length after decoding.
    Bytes der(b64.size());
    int n = Base64Decode(der.data(), der.size(), b64.data(), b64.size());
    EXPECT_GT(n, 0);
    // A failed decoding has already been reported and leaves an empty value, which keeps the
    // number of finds right.
    der.resize(n > 0 ? n : 0);
    values.push_back(der);
  }
  return values;
}

// Records what a search hands over, and counts separately the closing call that carries neither
// text nor certificate.
struct Found {
  std::vector<std::string> texts;
  std::vector<Bytes> ders;
  int ends = 0;
  int stopAfter = 0;  // answer 0 at this call (1-based), 0 never
  static int Callback(void* context, const char* text, const uint8_t* der, size_t length) {
    auto* f = static_cast<Found*>(context);
    if (text == nullptr && der == nullptr && length == 0) {
      ++f->ends;
      return 0;
    }
    f->texts.push_back(text);
    // Copies the bytes, so the record does not depend on how long the search keeps its buffer.
    f->ders.emplace_back(der, der + length);
    // 1 asks for more and 0 asks to stop. With stopAfter at 1 the first certificate is already
    // answered with 0.
    return f->stopAfter != 0 && static_cast<int>(f->ders.size()) >= f->stopAfter ? 0 : 1;
  }
};

// Records the sink's calls with their bytes and answers the card serial.
struct Sink {
  // Static because the lambdas installed below capture nothing and so have no object to reach. The
  // constructor resets all three, which keeps a serial set in one test out of the next.
  static inline std::vector<std::pair<CK_SLOT_ID, Bytes>> calls;
  static inline std::string serial = "0042";
  static inline bool serialAnswer = true;
  Sink() {
    calls.clear();
    serial = "0042";
    serialAnswer = true;
    HostServices s;
    s.certificateStoreAdd = [](CK_SLOT_ID slot, const uint8_t* der, size_t length, const char* label,
                               uint32_t value, int overwrite) {
      EXPECT_EQ(label, nullptr);
      EXPECT_EQ(value, 0u);
      EXPECT_EQ(overwrite, 0);
      calls.emplace_back(slot, Bytes(der, der + length));
    };
    s.cardSerial = [](CK_SLOT_ID, char* buffer, size_t size) {
      EXPECT_EQ(size, 32u);
      // strncpy fills the rest of the buffer with zeros, which ends the short serials used here.
      std::strncpy(buffer, serial.c_str(), size - 1);
      return serialAnswer;
    };
    HostServicesInstall(s);
  }
  ~Sink() { HostServicesReset(); }
};

class LdapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(theDirectory, nullptr);
    TraceSetFile(tree_.Path("trace.txt").c_str());
    LdapSetTimeouts(5, 10);
  }
  // Directories go first, because each loaded one holds a use of the LDAP library. The count must
  // then be 0, so a test that forgets to close a connection fails here.
  void TearDown() override {
    LdapFreeDirectories();
    LdapSetLibraryName(nullptr);
    TraceSetFile(nullptr);
    EXPECT_EQ(LdapUseCount(), 0);
  }
  std::string TraceText() { return ReadFile(tree_.Path("trace.txt")); }
  // Searches everything traced since the file was begun, so a match may come from an earlier step
  // of the same test.
  bool Traced(const std::string& line) { return TraceText().find(line) != std::string::npos; }

  testsupport::TempTree tree_;
  Sink sink_;
};

TEST_F(LdapTest, SearchFindsWhatLdapsearchFinds) {
  // The counts follow from the entries: seven values under pkiUser, six with serial 0042 as star
  // has another one, and two for alice2.
  const std::pair<const char*, int> cases[] = {
      {"(objectClass=pkiUser)", 7}, {"(employeeNumber=0042)", 6}, {"(cn=alice2)", 2}, {"(cn=nobody)", 0}};
  for (const auto& [filter, values] : cases) {
    SCOPED_TRACE(filter);
    LdapConnection* c = LdapOpen(theDirectory->Address().c_str());
    ASSERT_NE(c, nullptr);
    Found f;
    int count = LdapSearchCertificates(c, "dc=test", filter, Found::Callback, &f);
    EXPECT_EQ(f.ders, Ldapsearch(filter));
    // The result counts certificates and not entries, although the traced line says entries:
    // alice2 is one entry and gives 2.
    EXPECT_EQ(count, values);
    EXPECT_EQ(f.ders.size(), static_cast<size_t>(values));
    // The closing call comes exactly once, also for the filter that finds nobody.
    EXPECT_EQ(f.ends, 1);
    EXPECT_TRUE(Traced("Ldap - Found " + std::to_string(count) + " entries"));
    LdapClose(c);
  }
  EXPECT_TRUE(Traced("Ldap - Search base:   'dc=test'"));
  EXPECT_TRUE(Traced("Ldap - Search filter: '(cn=alice2)'"));
}

TEST_F(LdapTest, EntryTextLeavesOutObjectClassBinaryAndWhatDoesNotFit) {
  LdapConnection* c = LdapOpen(theDirectory->Address().c_str());
  ASSERT_NE(c, nullptr);
  Found f;
  EXPECT_EQ(LdapSearchCertificates(c, "dc=test", "(cn=alice)", Found::Callback, &f), 2);
  // The 300-character description does not fit; the values after it do.
  ASSERT_EQ(f.texts.size(), 2u);
  EXPECT_EQ(f.texts[0], "cn=alice, sn=Smith, employeeNumber=0042, mail=alice@test");
  // Both certificates of an entry arrive with the same text, which describes the entry and not the
  // value.
  EXPECT_EQ(f.texts[1], f.texts[0]);
  LdapClose(c);
}

TEST_F(LdapTest, AStopTakesEffectBetweenMessages) {
  LdapConnection* c = LdapOpen(theDirectory->Address().c_str());
  ASSERT_NE(c, nullptr);
  Found f;
  f.stopAfter = 1;
  // The first entry holds two certificates: both are handed over.
  EXPECT_EQ(LdapSearchCertificates(c, "dc=test", "(objectClass=pkiUser)", Found::Callback, &f), 2);
  EXPECT_EQ(f.ders.size(), 2u);
  // A search that was stopped still makes its closing call, so a receiver can rely on it for
  // finishing up.
  EXPECT_EQ(f.ends, 1);
  LdapClose(c);
}

TEST_F(LdapTest, NoFilterOrNoConnectionStillEndsWithTheLastCall) {
  Found f;
  // Neither a null connection nor an empty filter starts a search, yet each makes the closing
  // call. The same record is used throughout, so ends rises to 2 here and to 3 further down.
  EXPECT_EQ(LdapSearchCertificates(nullptr, "dc=test", "(cn=alice)", Found::Callback, &f), 0);
  LdapConnection* c = LdapOpen(theDirectory->Address().c_str());
  EXPECT_EQ(LdapSearchCertificates(c, "dc=test", "", Found::Callback, &f), 0);
  LdapClose(c);
  EXPECT_EQ(f.ends, 2);
  // The line with the number of finds is written after a real search, so its absence shows that
  // none was made.
  EXPECT_FALSE(Traced("entries"));
  // A filter the server refuses ends the search with nothing found.
  c = LdapOpen(theDirectory->Address().c_str());
  EXPECT_EQ(LdapSearchCertificates(c, "dc=test", "(cn=alice", Found::Callback, &f), 0);
  EXPECT_EQ(f.ends, 3);
  LdapClose(c);
}

TEST_F(LdapTest, AddressFormsAndTheUseCount) {
  std::string port = std::to_string(theDirectory->port);
  struct Case {
    std::string address;
    std::string trace;
  };
  // The prefix may be in upper case, and whatever follows the port is ignored. A colon after the
  // slash belongs to the path, so that address falls back to port 389. A closed port and a wrong
  // or missing prefix open nothing.
  const Case cases[] = {
      {"LDAP://127.0.0.1:" + port, "Ldap - Connected to 127.0.0.1:" + port},
      {"ldap://127.0.0.1:" + port + "/dc=test?x:1", "Ldap - Connected to 127.0.0.1:" + port},
      {"ldap://127.0.0.1/a:" + port, "127.0.0.1:389"},
      {"ldap://127.0.0.1:" + std::to_string(ClosedPort()), "Ldap - Failed to open 127.0.0.1:"},
      {"http://127.0.0.1:" + port, "Ldap - Illegal address: 'http://127.0.0.1:" + port + "'"},
      {"127.0.0.1", "Ldap - Illegal address: '127.0.0.1'"},
  };
  std::vector<LdapConnection*> open;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    LdapConnection* connection = LdapOpen(c.address.c_str());
    EXPECT_TRUE(Traced(c.trace)) << TraceText();
    if (connection != nullptr) open.push_back(connection);
    // A use is kept only for a connection that stays open.
    EXPECT_EQ(LdapUseCount(), static_cast<int>(open.size()));
  }
  // The first two addresses must open. The one on port 389 may do so as well if the machine
  // happens to run a server there, hence no exact number.
  EXPECT_GE(open.size(), 2u);
  for (LdapConnection* connection : open) LdapClose(connection);
  EXPECT_EQ(LdapUseCount(), 0);
  // A null connection drops a use as well.
  ASSERT_EQ(LdapLoadLibrary(), 0);
  // Two loads make two uses. Closing null takes one away, the first unload the other, and the
  // second unload finds 0 and must not go below it.
  ASSERT_EQ(LdapLoadLibrary(), 0);
  LdapClose(nullptr);
  EXPECT_EQ(LdapUseCount(), 1);
  LdapUnloadLibrary();
  LdapUnloadLibrary();
  EXPECT_EQ(LdapUseCount(), 0);
}

TEST_F(LdapTest, AMissingLibraryOrFunctionsOpenNothing) {
  LdapSetLibraryName("libvrn-no-such-ldap.so.0");
  EXPECT_EQ(LdapOpen(theDirectory->Address().c_str()), nullptr);
  EXPECT_TRUE(Traced("Ldap - Failed to load ldap library"));
  // This library loads but has no LDAP functions, so the failure comes one step later than with
  // the missing one. Neither attempt may leave a use behind.
  LdapSetLibraryName("libc.so.6");
  EXPECT_NE(LdapLoadLibrary(), 0);
  EXPECT_TRUE(Traced("Ldap - Failed to load all functions"));
  EXPECT_EQ(LdapUseCount(), 0);
  // Unbound wrappers call nothing.
  EXPECT_EQ(LdapSearch(nullptr, "", 2, "(x=1)", nullptr, 0), kLdapNotCallable);
  EXPECT_EQ(LdapValueFreeLen(nullptr), kLdapNotCallable);
  EXPECT_EQ(LdapCountEntries(nullptr, nullptr), 0);
  EXPECT_EQ(LdapFirstEntry(nullptr, nullptr), nullptr);
}

TEST_F(LdapTest, AServerThatNeverAnswersBoundsTheWait) {
  // Listening but never reading: the connect succeeds, no answer comes.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  // Port 0 was left in the address, so the system picks a free one; getsockname reads it back for
  // the URL.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The system completes connections for a listening socket by itself, so LdapOpen succeeds
  // although accept is never called.
  ASSERT_EQ(listen(fd, 4), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  // Shorter than the 5 and 10 of the fixture, because this test has to sit through the wait.
  LdapSetTimeouts(2, 1);
  LdapConnection* c = LdapOpen(("ldap://127.0.0.1:" + std::to_string(ntohs(a.sin_port))).c_str());
  ASSERT_NE(c, nullptr);
  Found f;
  EXPECT_EQ(LdapSearchCertificates(c, "dc=test", "(cn=alice)", Found::Callback, &f), 0);
  EXPECT_EQ(f.ends, 1);
  EXPECT_TRUE(Traced("Ldap - Found 0 entries"));
  LdapClose(c);
  close(fd);
}

TEST_F(LdapTest, KeyDigestIsTheHashKeyIdentifierOfOpenssl) {
  std::string out = tree_.Path("ski.txt");
  ASSERT_TRUE(Shell("openssl x509 -in " + theDirectory->dir +
                    "/token.pem -noout -ext subjectKeyIdentifier > " + out));
  std::string text = ReadFile(out);
  // The first line of the output is a heading, so the digits start after its line break. FromHex
  // has to skip the colons between them.
  Bytes want = FromHex(text.substr(text.find('\n') + 1));
  ASSERT_EQ(want.size(), kLdapKeyDigestLength);
  uint8_t digest[kLdapKeyDigestLength] = {};
  LdapKeyDigest(Certificate("token").get(), digest);
  EXPECT_EQ(Bytes(digest, digest + sizeof digest), want);
  // A certificate without an RSA key leaves the output as it was.
  CertItem empty;
  // The first and last bytes are looked at afterwards: 1 and 0 still in place mean the digest was
  // not written.
  uint8_t untouched[kLdapKeyDigestLength] = {1, 2, 3};
  LdapKeyDigest(&empty, untouched);
  EXPECT_EQ(untouched[0], 1);
  EXPECT_EQ(untouched[19], 0);
}

// Turns a refused template into the text "(null)", so that both outcomes fit one comparison. The
// library allocates the result for free(), which accepts null too.
std::string Expanded(const Item& certificate, const char* filterTemplate) {
  char* text = LdapExpandFilter(7, certificate.get(), filterTemplate);
  std::string out = text != nullptr ? text : "(null)";
  std::free(text);
  return out;
}

TEST_F(LdapTest, TemplatesFillTheirFirstPlaceholder) {
  auto token = Certificate("token");
  uint8_t digest[kLdapKeyDigestLength] = {};
  LdapKeyDigest(token.get(), digest);
  std::string hex = testsupport::ToHex(digest, sizeof digest, true);
  std::string escaped;
  // Puts a backslash before each pair of digits, the form a filter needs for raw bytes: 40 digits
  // become 60 characters.
  for (size_t i = 0; i < hex.size(); i += 2) escaped += "\\" + hex.substr(i, 2);
  // Placeholder names match in either case, and a second placeholder stays as it is. The digest
  // appears as plain digits, or escaped in the userCertificate;binary clause. The key identifier
  // has 04160414 in front, the DER headers of an octet string of 22 bytes that holds one of 20. An
  // unknown or unclosed placeholder gives no filter.
  const std::pair<const char*, std::string> cases[] = {
      {"(cn=alice)", "(cn=alice)"},
      {"(employeeNumber=<cardserialnumber>)", "(employeeNumber=0042)"},
      {"(x=<CardSerialNumber>)(y=<publickeydigest>)", "(x=0042)(y=<publickeydigest>)"},
      {"(k=<publickeydigest>)", "(k=" + hex + ")"},
      {"(userCertificate;binary=<PublicKeyDigest>)", "(userCertificate;binary=" + escaped + ")"},
      {"(k=<subjectkeyidentifier>)", "(k=04160414" + hex + ")"},
      {"(k=<unknown>)", "(null)"},
      {"(k=<cardserial)", "(null)"},
  };
  for (const auto& [filterTemplate, want] : cases)
    EXPECT_EQ(Expanded(token, filterTemplate), want) << filterTemplate;
  EXPECT_EQ(hex.size(), 40u);
  EXPECT_EQ(escaped.size(), 60u);
  // Without a key identifier, or without a serial from the card, no filter.
  EXPECT_EQ(Expanded(Certificate("noski"), "(k=<subjectkeyidentifier>)"), "(null)");
  Sink::serialAnswer = false;
  EXPECT_EQ(Expanded(token, "(e=<cardserialnumber>)"), "(null)");
  Sink::serialAnswer = true;
  Sink::serial = "";
  // An empty serial is still an answer from the card and gives a filter, unlike a card that gives
  // none.
  EXPECT_EQ(Expanded(token, "(e=<cardserialnumber>)"), "(e=)");
}

TEST_F(LdapTest, ASerialIsEscapedAndCannotWidenTheSearch) {
  Sink::serial = "a*(b)";
  auto token = Certificate("token");
  EXPECT_EQ(Expanded(token, "(employeeNumber=<cardserialnumber>)"), "(employeeNumber=a\\2a\\28b\\29)");
  Sink::serial = "*";
  EXPECT_EQ(Expanded(token, "(employeeNumber=<cardserialnumber>)"), "(employeeNumber=\\2a)");
  // This serial contains filter syntax of its own. Escaped, it remains one value in the one
  // clause, with ) as \29, ( as \28 and * as \2a.
  Sink::serial = "0)(objectClass=*";
  EXPECT_EQ(Expanded(token, "(&(employeeNumber=<cardserialnumber>))"),
            "(&(employeeNumber=0\\29\\28objectClass=\\2a))");
  // Against the directory the serial matches only itself.
  for (const char* serial : {"a*(b)", "*"}) {
    SCOPED_TRACE(serial);
    Sink::serial = serial;
    char* filter = LdapExpandFilter(7, token.get(), "(employeeNumber=<cardserialnumber>)");
    ASSERT_NE(filter, nullptr);
    LdapConnection* c = LdapOpen(theDirectory->Address().c_str());
    Found f;
    LdapSearchCertificates(c, "dc=test", filter, Found::Callback, &f);
    EXPECT_EQ(f.ders, Ldapsearch(filter));
    // The first serial finds the single certificate of star, which is token2. The star as a serial
    // finds nothing, as no entry has that character for its number.
    EXPECT_EQ(f.ders, std::vector<Bytes>(std::string(serial) == "*" ? 0 : 1, Der("token2")));
    LdapClose(c);
    std::free(filter);
  }
}

// Finds in the order given, inserted into a tree rooted at the token's.
std::vector<Bytes> Registered(const std::vector<std::string>& finds) {
  // The token's own certificate is the root and is registered along with the finds, so it heads
  // the result although nobody passed it in.
  Bytes root = Der("token");
  LdapResultNode* tree = LdapNewResultNode(root.data(), root.size());
  EXPECT_NE(tree, nullptr);
  for (const std::string& name : finds) {
    Bytes der = Der(name);
    EXPECT_EQ(LdapOnCertificateFound(tree, "cn=x", der.data(), der.size()), 1);
  }
  // The closing call is answered with 1 as well and adds nothing to the tree.
  EXPECT_EQ(LdapOnCertificateFound(tree, nullptr, nullptr, 0), 1);
  LdapRegisterResults(3, tree);
  LdapFreeResults(tree);
  std::vector<Bytes> out;
  for (auto& [slot, der] : Sink::calls) {
    EXPECT_EQ(slot, 3u);
    out.push_back(der);
  }
  // Emptied so that a second use in the same test starts from nothing.
  Sink::calls.clear();
  return out;
}

TEST_F(LdapTest, RegistrationTakesTheOwnKeyAndTheFirstCaOfEachOtherKey) {
  // token2 shares the token's key and is taken. other1 and other2 have another key and are no CA,
  // so they drop out. ca1 and ca2 share a key, and the one found first wins.
  EXPECT_EQ(Registered({"other1", "token2", "ca1", "other2", "ca2"}),
            (std::vector<Bytes>{Der("token"), Der("token2"), Der("ca1")}));
  // ca2 wins this time because it came first, yet it is registered after the finds with the
  // token's key. A find equal to the root is kept, so token appears twice.
  EXPECT_EQ(Registered({"ca2", "token", "ca1"}),
            (std::vector<Bytes>{Der("token"), Der("token"), Der("ca2")}));
  // A value that is not a certificate is dropped.
  Bytes junk = {0x30, 0x03, 0x02, 0x01, 0x00};
  LdapResultNode* tree = LdapNewResultNode(junk.data(), junk.size());
  EXPECT_EQ(tree, nullptr);
  EXPECT_TRUE(Traced("Ldap - Not the token's key: '2.5.4.3=other1'"));
  EXPECT_TRUE(Traced("Ldap - Add '2.5.4.3=ca1'"));
}

TEST_F(LdapTest, SearchAllRegistersDirectoryFindsInOrder) {
  std::string a = theDirectory->Address();
  // A value consists of name, address, search base and filter, separated by bars. The second has
  // no base and the third a wrong prefix; both are passed over, and the rest keep their order.
  testsupport::WriteConfigFile(true,
                               "[Directory]\n"
                               "1=one|" +
                                   a +
                                   "|dc=test|(employeeNumber=<cardserialnumber>)\n"
                                   "2=empty base|" +
                                   a +
                                   "||(cn=alice)\n"
                                   "3=bad|http://x|dc=test|(cn=alice)\n"
                                   "4=two|" +
                                   a + "/|dc=test|(cn=alice2)\n");
  LdapLoadDirectories();
  std::vector<std::string> filters;
  for (const LdapDirectory* d = LdapDirectories(); d != nullptr; d = d->next) filters.push_back(d->filter);
  EXPECT_EQ(filters, (std::vector<std::string>{"(employeeNumber=<cardserialnumber>)", "(cn=alice2)"}));
  // One use for each directory that was kept.
  EXPECT_EQ(LdapUseCount(), 2);
  Bytes token = Der("token");
  LdapSearchAll(5, token.data(), token.size());
  // Directory one finds token, other1, token2, ca1, other2, ca2; two
  // finds token2 and ca1.
  std::vector<Bytes> ders;
  for (auto& [slot, der] : Sink::calls) {
    EXPECT_EQ(slot, 5u);
    ders.push_back(der);
  }
  // Each directory gets a tree of its own with the token as root. The first gives the root, then
  // token, token2 and ca1; the second gives the root again, then token2 and ca1. That makes seven
  // calls, and repeats between directories are not removed.
  EXPECT_EQ(ders,
            (std::vector<Bytes>{token, token, Der("token2"), Der("ca1"), token, Der("token2"), Der("ca1")}));
  EXPECT_TRUE(Traced("Ldap - Added '" + a + "':'dc=test'"));
  EXPECT_TRUE(Traced("Ldap - Found 'cn=alice2, sn=Smith, employeeNumber=0042'"));
  // A CA token certificate starts no search.
  Sink::calls.clear();
  // Clears the lines of the first search, so the check for the word Search sees just what the next
  // call writes.
  unlink(tree_.Path("trace.txt").c_str());
  Bytes ca = Der("tokenca");
  LdapSearchAll(5, ca.data(), ca.size());
  EXPECT_TRUE(Sink::calls.empty());
  EXPECT_FALSE(Traced("Search"));
  LdapFreeDirectories();
  EXPECT_EQ(LdapDirectories(), nullptr);
  EXPECT_EQ(LdapUseCount(), 0);
}

TEST_F(LdapTest, OnlyTheFirstHundredKeysAreRead) {
  std::string config = "[Directory]\n";
  // One entry more than the limit. Each filter carries its number, so the last one kept shows
  // which entry was dropped.
  for (int i = 1; i <= 101; ++i)
    config +=
        std::to_string(i) + "=d|" + theDirectory->Address() + "|dc=test|(cn=d" + std::to_string(i) + ")\n";
  testsupport::WriteConfigFile(true, config);
  LdapLoadDirectories();
  int count = 0;
  std::string last;
  for (const LdapDirectory* d = LdapDirectories(); d != nullptr; d = d->next, ++count) last = d->filter;
  EXPECT_EQ(count, kLdapMaxDirectories);
  // Entry 100 at the end means that the list keeps the order of the file and that it was number
  // 101 that went.
  EXPECT_EQ(last, "(cn=d100)");
}

}  // namespace
