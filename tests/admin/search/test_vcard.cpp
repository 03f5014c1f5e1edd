// vCard files of certificates that openssl made: the lines byte for byte
// against the rules, the base64 key lines against coreutils' base64 and
// the whole file through Python's vobject reader, hostile subject values
// kept on one line, and the file name proposed for a card.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "admin/search/search_vcard.h"
#include "tests/admin/admin_fixture.h"
#include "tests/support/support.h"

namespace {

using admintest::Shell;

// A certificate item of a fresh self-signed certificate; subject in
// openssl's -subj form (passed as one argument, control bytes and all).
class CCert {
 public:
  CCert(const testsupport::TempTree& tree, const std::string& subject, const std::string& comment = "")
      : dir_(tree.Path("")) {
    testsupport::WriteFile(dir_ + "subject", subject);
    if (testsupport::ReadFile(dir_ + "k.pem").empty())
      Shell("openssl genrsa -out '" + dir_ + "k.pem' 1024 2>/dev/null");
    Shell("openssl req -utf8 -x509 -new -key '" + dir_ + "k.pem'" +
          (comment.empty() ? "" : " -addext 'nsComment=" + comment + "'") + " -subj \"$(cat '" + dir_ +
          "subject')\" -days 2 -outform DER -out '" + dir_ + "c.der' 2>/dev/null");
    der_ = testsupport::ReadFile(dir_ + "c.der");
    if (!der_.empty()) item_ = CertItemCreate(reinterpret_cast<const uint8_t*>(der_.data()), der_.size());
  }
  ~CCert() { CertItemFree(item_); }
  CCert(const CCert&) = delete;
  CCert& operator=(const CCert&) = delete;

  const CertItem* Item() const { return item_; }
  const std::string& Der() const { return der_; }
  std::string DerPath() const { return dir_ + "c.der"; }
  // The key block as the rules make it from coreutils' base64.
  std::string KeyLines() const {
    std::string lines;
    const std::string text = Shell("base64 -w 64 '" + DerPath() + "'");
    size_t at = 0;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      lines += "    " + text.substr(at, end - at) + "\r\n";
    return lines;
  }

 private:
  std::string dir_;
  std::string der_;
  CertItem* item_ = nullptr;
};

TEST(AdminVCardTest, TheLinesFollowTheSubject) {
  testsupport::TempTree tree;
  const struct {
    const char* name;
    const char* subject;
    const char* head;  // the lines before the key block
    const char* tail;  // the lines after it
  } cases[] = {
      {"all", "/CN=Alpha Beta Gamma/O=Engines Ltd/emailAddress=ada@example.org",
       "N:Gamma;Alpha Beta\r\nFN:Alpha Beta Gamma\r\nORG:Engines Ltd\r\n",
       "EMAIL;PREF;INTERNET:ada@example.org\r\n"},
      {"one-word-name", "/CN=Ada", "FN:Ada\r\n", ""},
      {"no-name", "/O=Engines/OU=Boilers", "ORG:Engines\r\n", ""},
      {"mail-first", "/emailAddress=b@example.org/CN=Bo Li", "N:Li;Bo\r\nFN:Bo Li\r\n",
       "EMAIL;PREF;INTERNET:b@example.org\r\n"},
      {"latin-1-letters", "/CN=J\xC3\xBCrgen M\xC3\xBCller",
       "N:M\xC3\xBCller;J\xC3\xBCrgen\r\nFN:J\xC3\xBCrgen M\xC3\xBCller\r\n", ""},
      // A value that tries to start lines of its own stays on its line.
      {"cr-lf-in-name", "/CN=Eve\r\nEMAIL;PREF;INTERNET:x@evil.example\r\n/O=Tab\there",
       "N:EMAIL;PREF;INTERNET:x@evil.example;Eve \r\nFN:Eve  "
       "EMAIL;PREF;INTERNET:x@evil.example\r\nORG:Tab here\r\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CCert cert(tree, c.subject);
    ASSERT_NE(cert.Item(), nullptr);
    const std::string expected = std::string("BEGIN:VCARD\r\nVERSION:2.1\r\n") + c.head +
                                 "KEY;X509;ENCODING=BASE64:\r\n" + cert.KeyLines() + "\r\n\r\n" + c.tail +
                                 "END:VCARD\r\n";
    EXPECT_EQ(SearchVCardText(cert.Item()), expected);
    const std::string path = tree.Path(std::string(c.name) + ".vcf");
    ASSERT_TRUE(SearchWriteVCard(path.c_str(), cert.Item()));
    EXPECT_EQ(testsupport::ReadFile(path), expected);
  }
}

TEST(AdminVCardTest, ThousandBytesGiveTwentyFullLinesAndOneOfFiftySix) {
  testsupport::TempTree tree;
  // Pad a comment until the certificate is exactly 1,000 bytes.
  size_t pad = 300;
  std::string text;
  for (int attempt = 0; attempt < 8; ++attempt) {
    CCert cert(tree, "/CN=Pad", std::string(pad, 'p'));
    ASSERT_NE(cert.Item(), nullptr);
    if (cert.Der().size() == 1000) {
      text = SearchVCardText(cert.Item());
      break;
    }
    pad = pad + 1000 - cert.Der().size();
  }
  ASSERT_FALSE(text.empty());
  std::vector<size_t> lengths;
  size_t at = text.find("BASE64:\r\n") + 9;
  for (size_t end; text.compare(at, 4, "    ") == 0; at = end + 2) {
    end = text.find("\r\n", at);
    lengths.push_back(end - at - 4);
  }
  ASSERT_EQ(lengths.size(), 21u);
  for (size_t i = 0; i < 20; ++i) EXPECT_EQ(lengths[i], 64u) << i;
  EXPECT_EQ(lengths[20], 56u);
  EXPECT_EQ(text.compare(at, 4, "\r\n\r\n"), 0);
}

// Python's vCard reader takes the file: names, mail and the key, which
// is the certificate's DER.
TEST(AdminVCardTest, VobjectReadsTheCard) {
  testsupport::TempTree tree;
  const char* subjects[] = {"/CN=Alpha Beta Gamma/O=Engines Ltd/emailAddress=ada@example.org",
                            "/CN=Eve\r\nEMAIL;PREF;INTERNET:x@evil.example\r\nEND:VCARD/O=Org"};
  for (const char* subject : subjects) {
    SCOPED_TRACE(subject);
    CCert cert(tree, subject);
    ASSERT_NE(cert.Item(), nullptr);
    const std::string path = tree.Path("card.vcf");
    ASSERT_TRUE(SearchWriteVCard(path.c_str(), cert.Item()));
    testsupport::WriteFile(tree.Path("read.py"), R"(import sys, vobject
text = open(sys.argv[1], 'rb').read().decode('utf-8')
cards = list(vobject.readComponents(text))
assert len(cards) == 1, len(cards)
card = cards[0]
assert card.version.value == '2.1'
print('FN=' + card.fn.value)
print('EMAIL=' + ','.join(e.value for e in card.contents.get('email', [])))
print('N=' + (str(card.n.value.family) + '|' + str(card.n.value.given) if 'n' in card.contents else ''))
print('LINES=%d' % len(card.contents))
open(sys.argv[2], 'wb').write(card.key.value)
)");
    const std::string out = Shell("/usr/bin/python3 '" + tree.Path("read.py") + "' '" + path + "' '" +
                                  tree.Path("key.der") + "' 2>&1");
    if (std::string(subject).find("Alpha") != std::string::npos) {
      EXPECT_EQ(out, "FN=Alpha Beta Gamma\nEMAIL=ada@example.org\nN=Gamma|Alpha Beta\nLINES=6\n");
    } else {
      // No forged address, no early end: one card with its own lines (the
      // unescaped ";" only splits the name's parts).
      EXPECT_EQ(out,
                "FN=Eve  EMAIL;PREF;INTERNET:x@evil.example  END:VCARD\nEMAIL=\n"
                "N=END:VCARD|Eve  EMAIL\nLINES=5\n");
    }
    EXPECT_EQ(testsupport::ReadFile(tree.Path("key.der")), cert.Der());
  }
}

TEST(AdminVCardTest, TheProposedNameStaysInTheFolder) {
  testsupport::TempTree tree;
  const struct {
    const char* subject;
    const char* expected;
  } cases[] = {
      {"/CN=Alpha Beta", "Alpha Beta.vcf"},
      {"/CN=..\\/..\\/x", "x.vcf"},
      {"/CN=.hidden", "hidden.vcf"},
      {"/CN=a\\/b.c", "ab.c.vcf"},
      {"/CN=...", ""},
      {"/O=No Name", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    CCert cert(tree, c.subject);
    ASSERT_NE(cert.Item(), nullptr);
    EXPECT_EQ(SearchVCardFileName(cert.Item()), c.expected);
  }
  EXPECT_EQ(SearchVCardFileName(nullptr), "");
}

TEST(AdminVCardTest, AFileThatCannotBeWrittenIsReported) {
  testsupport::TempTree tree;
  CCert cert(tree, "/CN=Ada");
  ASSERT_NE(cert.Item(), nullptr);
  EXPECT_FALSE(SearchWriteVCard(tree.Path("missing/card.vcf").c_str(), cert.Item()));
  EXPECT_FALSE(SearchWriteVCard(nullptr, cert.Item()));
  EXPECT_FALSE(SearchWriteVCard(tree.Path("none.vcf").c_str(), nullptr));
  EXPECT_FALSE(testsupport::ReadFile(tree.Path("none.vcf")).size() > 0);
}

}  // namespace
