#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>

#include "common/base/encode.h"
#include "tests/common/crypto_oracle.h"
#include "tests/support/support.h"

namespace {

const char* kPython = "/usr/bin/python3";

// Takes a malloc'ed result.
std::string Take(char* text, int length) {
  std::string s = text != nullptr ? std::string(text, static_cast<size_t>(length)) : "<none>";
  std::free(text);
  return s;
}

// Unlike Take it gets no length and stops at the first zero unit, so it suits only text without
// embedded zeros.
std::u16string TakeWide(char16_t* text) {
  std::u16string s = text != nullptr ? std::u16string(text) : u"<none>";
  std::free(text);
  return s;
}

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string Encode(const std::string& data) {
  char* out = nullptr;
  const int n = Base64EncodeAlloc(&out, Bytes(data), data.size());
  return Take(out, n);
}

// The returned count leaves out the final CR LF, although the text has it. For 49 bytes the count
// is 70 and the text is 72 characters long; for empty input they are 0 and 2.
std::string EncodeLines(const std::string& data, int* returned = nullptr) {
  char* out = nullptr;
  const int n = Base64EncodeLines(&out, Bytes(data), data.size());
  if (returned != nullptr) *returned = n;
  return Take(out, n + 2);  // with the final CR LF
}

// A negative result means that the output did not fit and becomes "<full>". The default capacity
// of 1 MiB is large enough for every input here, so only tests that pass a capacity of their own
// can reach that case.
std::string Decode(std::string text, size_t capacity = 1 << 20) {
  std::string out(capacity, '\0');
  const int n = Base64Decode(reinterpret_cast<uint8_t*>(out.data()), capacity, text.data(), text.size());
  return n < 0 ? "<full>" : out.substr(0, static_cast<size_t>(n));
}

std::string Utf8(const std::u16string& wide) {
  char* out = nullptr;
  const int n = WideToUtf8(wide.c_str(), &out);
  return Take(out, n);
}

// The text is passed as a C string, so input must not contain a zero byte; anything behind it
// would be lost.
std::u16string Wide(const std::string& text, unsigned codePage = kCodePageUtf8) {
  char16_t* out = nullptr;
  CodePageToWide(codePage, text.c_str(), &out);
  return TakeWide(out);
}

std::string Mime(const char* type, const char* encoding, const char* charset, const char* name,
                 const std::string& body) {
  char* out = nullptr;
  const int n = MimeWrite(type, encoding, charset, name, Bytes(body), body.size(), &out);
  return Take(out, n);
}

std::string Header(const char* header, const char* keyword) {
  char* out = nullptr;
  const int n = MimeGetHeaderValue(header, keyword, &out);
  return Take(out, n);
}

// ---- Edge cases, one table --------------------------------------------------

struct Edge {
  const char* what;
  // Called only in the loop at the end of the test, so a wrong entry is reported under its own
  // name and the rest still run.
  std::function<std::string()> actual;
  std::string expected;
};

// The capacity must not exceed 16, the size of the local array, since HexToBytes is told that it
// may write that much.
std::string HexOf(const char* text, size_t capacity = 16) {
  uint8_t bytes[16];
  const int n = HexToBytes(text, std::strlen(text), bytes, capacity);
  return n < 0 ? "-1" : oracle::Hex(bytes, static_cast<size_t>(n));
}

// The words in the armour lines and after them are made of valid Base64 letters too. The expected
// "ManMa" therefore shows that just the two body lines are decoded, "TWFu" to "Man" and "TWE=" to
// "Ma".
const std::string kPem =
    "-----BEGIN CERTIFICATE-----\r\nTWFu\r\nTWE=\r\n-----END CERTIFICATE-----\r\ntrailing";

TEST(Encode, EdgeCases) {
  // Some expected values need working out. A character that is no hex digit goes in by its code:
  // 'G' is 0x47, so "G1" gives 0x471, cut to 0x71, and "0x" alone gives 0x78. For WideToUtf8, 85
  // characters of three bytes make 255 bytes and pass, while 86 make 258 and give empty text, not
  // a shortened one.
  const Edge edges[] = {
      {"UrlEncode",
       [] {
         char* o;
         int n = UrlEncode(&o, Bytes("a b/c_1"), 7);
         return Take(o, n);
       },
       "a%20b%2Fc_1"},
      {"UrlDecode",
       [] {
         char* o;
         int n = UrlDecode(&o, "a+b%2fc");
         return Take(o, n);
       },
       "a b/c"},
      {"UrlDecode of a bare %",
       [] {
         char* o;
         // A '%' without two hex digits behind it stays as it is, while the '+' between the two
         // still becomes a blank.
         int n = UrlDecode(&o, "100%+%4");
         return Take(o, n);
       },
       "100% %4"},
      {"lines of 48 bytes", [] { return EncodeLines(std::string(48, 'x')).substr(60); }, "eHh4\r\n"},
      {"lines of 48 returns",
       [] {
         int n;
         EncodeLines(std::string(48, 'x'), &n);
         return std::to_string(n);
       },
       "64"},
      {"lines of 49", [] { return EncodeLines(std::string(49, 'x')).substr(60); }, "eHh4\r\neA==\r\n"},
      {"lines of 49 returns",
       [] {
         int n;
         // 48 bytes fill one line of 64 characters. The 49th adds a CR LF and the four characters
         // "eA==", which makes 64 + 2 + 4 = 70.
         EncodeLines(std::string(49, 'x'), &n);
         return std::to_string(n);
       },
       "70"},
      {"lines of nothing", [] { return EncodeLines(""); }, "\r\n"},
      {"PEM armour", [] { return Decode(kPem); }, "ManMa"},
      {"broken by CR LF", [] { return Decode("TW\r\nFu\r\nTW\nE="); }, "ManMa"},
      {"five valid characters", [] { return oracle::Hex(Decode("TWFuT")); }, "4d616e"},
      {"bytes of 0x80 and up dropped",
       [] {
         // The literal is split because a hex escape takes in all hex digits that follow, and the
         // F would become part of it.
         return Decode(
             "TW\xc3\xa9"
             "Fu");
       },
       "Man"},
      {"output full", [] { return Decode("TWFuTWFu", 5); }, "<full>"},
      {"output exactly full", [] { return Decode("TWFuTWFu", 6); }, "ManMan"},
      {"HexToBytes 0x0A1b", [] { return HexOf("0x0A1b"); }, "0a1b"},
      {"HexToBytes 0A1", [] { return HexOf("0A1"); }, "0a"},
      {"HexToBytes 0x alone is a pair", [] { return HexOf("0x"); }, "78"},
      {"HexToBytes capacity", [] { return HexOf("0A1B2C", 2); }, "-1"},
      {"HexToByte not a digit", [] { return std::to_string(HexToByte("G1")); },
       std::to_string((0x47 << 4 | 1) & 0xFF)},
      {"BytesToHex needs room for NUL",
       [] {
         // Two bytes need four digits and a NUL, so four characters are one too few and the call
         // must return -1.
         char t[4];
         return std::to_string(BytesToHex(Bytes("\x01\xab"), 2, t, 4));
       },
       "-1"},
      {"BytesToHex",
       [] {
         char t[5];
         BytesToHex(Bytes("\x01\xab"), 2, t, 5);
         return std::string(t);
       },
       "01AB"},
      {"MimeRead of 7bit clears all",
       [] {
         std::string part = Mime("text/plain", "7bit", "utf-8", "a.txt", "hello there");
         char *type = nullptr, *encoding = nullptr, *charset = nullptr, *file = nullptr;
         uint8_t body[64];
         // Only a Base64 body is decoded. For a 7bit part the result is 0 and none of the four
         // values may be handed out, even though the headers are there.
         const int n =
             MimeRead(part.data(), part.size(), &type, &encoding, &charset, &file, body, sizeof(body));
         return std::to_string(n) + (type || encoding || charset || file ? " values left" : " cleared");
       },
       "0 cleared"},
      {"WideToUtf8 of 200 three-byte characters", [] { return Utf8(std::u16string(200, u'\u4e2d')); }, ""},
      {"WideToUtf8 of 85 three-byte characters (255 bytes)",
       [] { return std::to_string(Utf8(std::u16string(85, u'\u4e2d')).size()); }, "255"},
      {"WideToUtf8 of 86 three-byte characters (258 bytes)",
       [] { return Utf8(std::u16string(86, u'\u4e2d')); }, ""},
      {"MimeGetHeaderValue quoted",
       [] { return Header("Content-Type: a/b;\r\n\tname=\"x y;z\"\r\n", "name="); }, "x y;z"},
      {"MimeGetHeaderValue to ';'", [] { return Header("Content-Type: a/b;\r\n", "content-type:"); }, "a/b"},
      {"MimeGetHeaderValue empty", [] { return Header("Content-Type:\r\n", "Content-Type:"); }, "<none>"},
      {"MimeGetHeaderValue without header", [] { return Header(nullptr, "Content-Type:"); }, "<none>"},
      {"MimeWrite other encoding", [] { return Mime("a/b", "quoted-printable", nullptr, nullptr, "x"); },
       "<none>"},
  };
  for (const auto& e : edges) EXPECT_EQ(e.actual(), e.expected) << e.what;
}

// ---- Base64 against peers ---------------------------------------------------

TEST(Encode, Base64MatchesPythonForLengths0To300) {
  std::string script = "import base64,sys\nfor n in range(301):\n";
  script += "  print(base64.b64encode(bytes.fromhex(sys.argv[1 + n])).decode())\n";
  std::vector<std::string> argv = {kPython, "-c", script};
  // With -c, sys.argv[0] is "-c" itself, so the data of length n is argument 1 + n. One Python
  // process answers for all 301 lengths, one line each and in order; length 0 gives an empty line.
  for (size_t n = 0; n <= 300; ++n) argv.push_back(oracle::Hex(oracle::Pattern(n, n)));
  std::istringstream lines(oracle::Run(argv));
  for (size_t n = 0; n <= 300; ++n) {
    const std::string data = oracle::Pattern(n, n);
    std::string expected;
    std::getline(lines, expected);
    EXPECT_EQ(Encode(data), expected) << n;
    // 300 bytes encode to 400 characters, so the array has room for the longest case and its NUL.
    char fixed[512];
    EXPECT_EQ(Base64Encode(fixed, expected.size() + 1, Bytes(data), n), static_cast<int>(expected.size()));
    EXPECT_EQ(fixed, expected);
    EXPECT_EQ(Base64Encode(fixed, expected.size(), Bytes(data), n), -1) << "no room for the NUL";
    // The line form is the same text in lines of 64.
    std::string lined = EncodeLines(data), joined;
    std::istringstream parts(lined);
    for (std::string line; std::getline(parts, line);) {
      // Guards the back() call below. Even empty data passes, because its only line still holds
      // the CR in front of the LF.
      ASSERT_FALSE(line.empty());
      ASSERT_EQ(line.back(), '\r');
      line.pop_back();
      EXPECT_LE(line.size(), 64u);
      joined += line;
    }
    EXPECT_EQ(joined, expected) << n;
    EXPECT_EQ(Decode(expected), data) << n;
    EXPECT_EQ(Decode(lined), data) << n;
  }
}

TEST(Encode, Base64RoundTripsThroughOpenssl) {
  // 47, 48 and 49 lie around the 48 bytes that fill a line of 64 characters.
  for (size_t n : {0, 1, 2, 3, 47, 48, 49, 1000, 70000}) {
    const std::string data = oracle::Pattern(n, n + 1);
    // -A makes openssl read the text as one line, which fits Encode; without it openssl expects
    // broken lines, which fits EncodeLines. In the other direction openssl breaks its lines with
    // LF alone, and Decode has to skip that as well.
    EXPECT_EQ(oracle::Run({"openssl", "base64", "-d", "-A"}, Encode(data)), data) << n;
    EXPECT_EQ(oracle::Run({"openssl", "base64", "-d"}, EncodeLines(data)), data) << n;
    EXPECT_EQ(Decode(oracle::Run({"openssl", "base64", "-e"}, data)), data) << n;
  }
}

TEST(Encode, PemCertificateDecodesToItsDer) {
  testsupport::TempTree tree;
  const std::string key = tree.Path("k.pem"), cert = tree.Path("c.pem");
  ASSERT_NE(oracle::Run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key}), "<failed>");
  ASSERT_NE(oracle::Run({"openssl", "req", "-x509", "-new", "-key", key, "-subj", "/CN=pem test", "-days",
                         "2", "-out", cert}),
            "<failed>");
  const std::string der = oracle::Run({"openssl", "x509", "-in", cert, "-outform", "DER"});
  // Without this, an empty or failed openssl output could pass for a certificate and make the
  // comparison below worthless.
  ASSERT_GT(der.size(), 100u);
  EXPECT_EQ(Decode(testsupport::ReadFile(cert)), der);
}

// ---- URL encoding against Python -------------------------------------------

TEST(Encode, UrlEncodingRoundTripsWithPython) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  char* encoded = nullptr;
  const int n = UrlEncode(&encoded, Bytes(all), all.size());
  const std::string ours = Take(encoded, n);
  // The 63 kept bytes take one character each and the other 193 take three, 642 in all.
  EXPECT_EQ(ours.size(), 63u + 3 * (256 - 63));  // 62 letters and digits and '_' stay
  // The encoded form also carries the zero byte, as %00, through a command line argument, which
  // could not hold it raw.
  EXPECT_EQ(oracle::Run(
                {kPython, "-c",
                 "import sys,urllib.parse;sys.stdout.write(urllib.parse.unquote_to_bytes(sys.argv[1]).hex())",
                 ours}),
            oracle::Hex(all));
  // Python's form (which keeps ".-~" and writes '+' for a blank) decodes too.
  const std::string quoted = oracle::Run(
      {kPython, "-c",
       "import sys,urllib.parse;sys.stdout.write(urllib.parse.quote_plus(bytes.fromhex(sys.argv[1])))",
       oracle::Hex(all)});
  char* decoded = nullptr;
  // The input ends at its NUL, but the output contains a zero byte of its own. Only the returned
  // length tells where the result ends.
  const int m = UrlDecode(&decoded, quoted.c_str());
  EXPECT_EQ(oracle::Hex(Take(decoded, m)), oracle::Hex(all));
}

// ---- MIME against Python's email module --------------------------------------

TEST(Encode, MimeWriteIsReadByPythonEmail) {
  const char* script =
      "import sys, email\n"
      "m = email.message_from_bytes(sys.stdin.buffer.read())\n"
      "print(m['MIME-Version'], m.get_content_type(), m.get_param('charset'), m.get_filename(),\n"
      "      m.get_payload(decode=True).hex())\n";
  const std::string body = oracle::Pattern(1000, 4);
  // The charset is passed as "utf-8", yet Python must find none: a Base64 part is written without
  // it. The 7bit part below does carry its charset.
  EXPECT_EQ(oracle::Run({kPython, "-c", script},
                        Mime("application/x-pkcs7-mime", "base64", "utf-8", "smime.p7m", body)),
            "1.0 application/x-pkcs7-mime None smime.p7m " + oracle::Hex(body) + "\n");
  EXPECT_EQ(
      oracle::Run({kPython, "-c", script}, Mime("text/plain", "7bit", "us-ascii", nullptr, "plain words")),
      "1.0 text/plain us-ascii None " + oracle::Hex(std::string("plain words\r\n")) + "\n")
      << "a part ends in CR LF, which a reader of the single part keeps with the body";
}

TEST(Encode, MimeReadsOwnAndPythonParts) {
  const std::string body = oracle::Pattern(300, 5);
  // The SMTP policy makes Python end its lines with CR LF, as our own parts do.
  const std::string python =
      oracle::Run({kPython, "-c",
                   "import sys, email.policy\n"
                   "from email.mime.application import MIMEApplication\n"
                   "m = MIMEApplication(bytes.fromhex(sys.argv[1]), 'x-pkcs7-signature')\n"
                   "m.add_header('Content-Disposition', 'attachment', filename='smime.p7s')\n"
                   "sys.stdout.buffer.write(m.as_bytes(policy=email.policy.SMTP))\n",
                   oracle::Hex(body)});
  const std::string ours = Mime("application/x-pkcs7-signature", "base64", nullptr, "smime.p7s", body);
  for (std::string part : {ours, python}) {
    char *type = nullptr, *encoding = nullptr, *file = nullptr;
    std::string out(400, '\0');
    // The charset is not wanted here, and MimeRead takes null for a value that the caller does not
    // ask for.
    const int n = MimeRead(part.data(), part.size(), &type, &encoding, nullptr, &file,
                           reinterpret_cast<uint8_t*>(out.data()), out.size());
    // A result of 0 or below is turned into an empty string, so a failure shows as a plain
    // mismatch with the body.
    EXPECT_EQ(out.substr(0, n > 0 ? static_cast<size_t>(n) : 0), body);
    EXPECT_EQ(Take(type, type ? static_cast<int>(std::strlen(type)) : 0), "application/x-pkcs7-signature");
    EXPECT_EQ(Take(encoding, encoding ? static_cast<int>(std::strlen(encoding)) : 0), "base64");
    EXPECT_EQ(Take(file, file ? static_cast<int>(std::strlen(file)) : 0), "smime.p7s");
  }
  // Decoding into the part's own buffer.
  std::string part = ours;
  // This can work in place because four characters become three bytes and the body starts behind
  // the headers, so output written from the start of the buffer stays behind the text still to be
  // read.
  const int n = MimeRead(part.data(), part.size(), nullptr, nullptr, nullptr, nullptr,
                         reinterpret_cast<uint8_t*>(part.data()), part.size());
  EXPECT_EQ(part.substr(0, static_cast<size_t>(n)), body);
}

TEST(Encode, MimeReadNeedsABodyBehindTheBlankLine) {
  // A single "T" carries just six bits and yields no byte. "TWE" gives two bytes without its
  // padding, and "TWFuTQ" gives 3 + 1 = 4, which exactly fills the buffer. The encoding name is
  // matched without regard to case.
  const std::pair<std::string, int> cases[] = {
      {"Content-Transfer-Encoding: base64\r\n\r\n", 0},
      {"Content-Transfer-Encoding: base64\r\nTWFu", 0},
      {"Content-Transfer-Encoding: base64\r\n\r\nT", 0},
      {"Content-Transfer-Encoding: base64\r\n\r\nTWE", 2},
      {"Content-Transfer-Encoding: BASE64\r\n\r\nTWFuTQ", 4},
      {"Content-Transfer-Encoding: base64\r\n\r\nTWFuTWFu", -1},  // more than the 4-byte buffer
  };
  for (auto [part, expected] : cases) {
    uint8_t body[4];
    char* encoding = nullptr;
    EXPECT_EQ(MimeRead(part.data(), part.size(), nullptr, &encoding, nullptr, nullptr, body, 4), expected)
        << part;
    // The encoding is handed out only along with decoded bytes. After 0 or -1 the pointer is null,
    // and free accepts that.
    EXPECT_EQ(encoding != nullptr, expected > 0);
    std::free(encoding);
  }
}

// ---- Code pages ---------------------------------------------------------------

TEST(Encode, Utf16AndUtf8Table) {
  // The last row sits on the length limits: U+07FF is the last character of two bytes, U+0800 the
  // first of three and U+FFFF the last of three. The row before it needs surrogate pairs in UTF-16
  // and four bytes in UTF-8.
  const std::pair<std::u16string, std::string> cases[] = {
      {u"", ""},
      {u"plain", "plain"},
      {u"J\u00f6hn \u20ac", "J\xc3\xb6hn \xe2\x82\xac"},
      {u"\U0001F600 \U00010348", "\xf0\x9f\x98\x80 \xf0\x90\x8d\x88"},
      {u"\uFFFF\u0800\u07FF", "\xef\xbf\xbf\xe0\xa0\x80\xdf\xbf"},
  };
  for (const auto& [wide, utf8] : cases) {
    EXPECT_EQ(Utf8(wide), utf8);
    EXPECT_EQ(Wide(utf8), wide);
    EXPECT_EQ(Wide(utf8, kCodePageAnsi), wide);
  }
  EXPECT_EQ(Utf8(std::u16string(1, static_cast<char16_t>(0xD800)) + u"x"), "\xef\xbf\xbdx")
      << "lone surrogate";
}

// Invalid UTF-8 becomes U+FFFD per maximal invalid part, as Python decodes.
TEST(Encode, InvalidUtf8ReplacedAsPythonDoes) {
  // The samples cover overlong forms, an encoded surrogate, values above U+10FFFF, stray
  // continuation bytes and sequences cut short. The number of replacements matters: "a\xe2\x82"
  // gives one for its two leftover bytes, "\xc0\x80" gives two.
  const std::string bad[] = {"\xc0\x80",     "\xed\xa0\x80", "a\xe2\x82",        "\xf5z", "\x80\x80",
                             "\xf0\x9f\x98", "\xe0\x80\xaf", "\xf4\x90\x80\x80", "ok\xc3"};
  std::vector<std::string> argv = {
      kPython, "-c",
      "import sys\nfor h in sys.argv[1:]: print(bytes.fromhex(h).decode('utf-8','replace')"
      ".encode('utf-16-le').hex())"};
  for (const auto& b : bad) argv.push_back(oracle::Hex(b));
  std::istringstream lines(oracle::Run(argv));
  for (const auto& b : bad) {
    std::string expected;
    lines >> expected;
    const std::u16string wide = Wide(b);
    // Python writes UTF-16 in little-endian order, so comparing the raw memory of the result
    // assumes a little-endian host.
    EXPECT_EQ(oracle::Hex(wide.data(), 2 * wide.size()), expected) << oracle::Hex(b);
  }
}

TEST(Encode, NamedCodePagesGoThroughIconv) {
  std::string all;
  // Starts at 1 because Wide passes a C string, which a zero byte would end.
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  for (unsigned codePage : {1252u, 1254u, 28591u}) {
    const std::string name = codePage == 28591 ? "latin-1" : "cp" + std::to_string(codePage);
    // Code pages 1252 and 1254 leave some bytes undefined. Python turns these into U+FFFD under
    // 'replace', and our conversion must do the same.
    const std::string expected = oracle::Run(
        {kPython, "-c",
         "import "
         "sys;print(bytes.fromhex(sys.argv[1]).decode(sys.argv[2],'replace').encode('utf-16-le').hex())",
         oracle::Hex(all), name});
    const std::u16string wide = Wide(all, codePage);
    EXPECT_EQ(oracle::Hex(wide.data(), 2 * wide.size()) + "\n", expected) << codePage;
  }
  char* out = nullptr;
  // The CJK character and the emoji (a surrogate pair) have no Turkish byte.
  const int n = WideToCodePage(1254, u"\u015e\u00fc \u4e2d\U0001F600", &out);
  // U+015E is byte de and U+00FC is fc in this code page. The emoji takes two UTF-16 units but
  // must give one '?', not two.
  EXPECT_EQ(oracle::Hex(Take(out, n)), "defc203f3f");
}

TEST(Encode, AnsiIsCheckedUtf8) {
  char* out = nullptr;
  int n = AnsiToUtf8("J\xc3\xb6hn", &out);
  EXPECT_EQ(Take(out, n), "J\xc3\xb6hn");
  // The invalid byte ff becomes one '?', and so does the cut sequence e2 82 as a whole.
  n = Utf8ToAnsi(
      "a\xff"
      "b\xe2\x82",
      &out);
  EXPECT_EQ(Take(out, n), "a?b?");
  // A non-null marker, so that the null found afterwards must have been written by the call.
  out = reinterpret_cast<char*>(1);
  EXPECT_EQ(Utf8ToAnsi("", &out), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(AnsiToUtf8(nullptr, &out), 0);
  EXPECT_EQ(out, nullptr);

  char cleared[] = "old";
  EXPECT_EQ(Utf8ToAnsiBuffer(cleared, nullptr), 0);
  EXPECT_STREQ(cleared, "");
  char buffer[] = "x\xc3\xa9\xc3";
  // Source and target are the same buffer. That fits because a '?' never takes more room than the
  // bytes it replaces: here the lone c3 at the end becomes '?' and the length stays 4.
  EXPECT_EQ(Utf8ToAnsiBuffer(buffer, buffer), 4);
  EXPECT_STREQ(buffer, "x\xc3\xa9?");

  char small[4];
  // Three bytes and the NUL fit, but the third would be half of a character, so the copy stops
  // after "ab". The plain "abc" below fills the buffer exactly.
  EXPECT_EQ(AnsiToUtf8Copy("ab\xc3\xa9", small, sizeof(small)), 2) << "cut before the two-byte character";
  EXPECT_STREQ(small, "ab");
  EXPECT_EQ(Utf8ToAnsiCopy("abc", small, sizeof(small)), 3);
  char* text = AnsiToUtf8Text("t\xc3\xa9");
  EXPECT_STREQ(text, "t\xc3\xa9");
  std::free(text);
  EXPECT_EQ(AnsiToUtf8Text(nullptr), nullptr);
}

TEST(Encode, StringDuplicate) {
  // Again a marker, but with the opposite outcome to Utf8ToAnsi: a null source must leave the
  // pointer alone, so callers cannot count on it being cleared.
  char* out = reinterpret_cast<char*>(8);
  EXPECT_EQ(StringDuplicate(nullptr, &out), 0);
  EXPECT_EQ(out, reinterpret_cast<char*>(8)) << "left untouched";
  EXPECT_EQ(StringDuplicateAnsi("copy", &out), 4);
  EXPECT_EQ(Take(out, 4), "copy");
}

}  // namespace
