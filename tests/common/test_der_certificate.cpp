/*
 * Checks CDerCertificate by decoding certificate fixtures and small hand-built DER strings, then
 * comparing names, flags, extension rows, validity times and result codes with expected values.
 * Two tests also run outside tools, openssl and a Python script using asn1crypto, so the decoder
 * is measured against independent readers. Other tests patch bytes of a good fixture and decode
 * again, which works because decoding does not depend on the signature matching. The trace output
 * and the clock are switched through free functions rather than through the certificate, so tests
 * that change them set them back before moving on.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <sstream>

#include "common/base/trace.h"
#include "common/der/der_certificate.h"
#include "common/der/der_key_pair.h"
#include "common/der/der_pkcs10.h"
#include "platform/clock.h"
#include "tests/common/test_der_support.h"

namespace {

using dertest::Bytes;
using dertest::FromHex;
using dertest::ReadFixture;
using dertest::ReadFixtureText;
using dertest::ToHex;

// Opens the protected field codecs to the tests.
class Probe : public CDerCertificate {
 public:
  using CDerCertificate::DecodeExtension;
  using CDerCertificate::DecodeText;
  using CDerCertificate::EncodeText;
};

// Reads a name through the caller-buffer form, GetName, so that it can be compared with the string
// the object keeps. A failure is recorded with EXPECT because gtest's ASSERT macros return without
// a value and cannot be used in a function that returns a string.
std::string SubjectText(const CDerCertificate& certificate, int which) {
  char text[1024];
  EXPECT_EQ(certificate.GetName(which, text, sizeof(text)), kDerOk);
  return text;
}

const char* kFixtures[] = {"cert_v3", "cert_v1", "cert_generalized", "cert_bmp", "cert_t61", "cert_33ext"};

TEST(DerCertificate, NamesReadAsOpensslPrintsThem) {
  for (const char* name : kFixtures) {
    Bytes der = ReadFixture(std::string(name) + ".der");
    CDerCertificate certificate;
    ASSERT_EQ(certificate.Decode(der.data(), der.size()), kDerOk) << name;
    EXPECT_TRUE(certificate.IsDecoded());
    EXPECT_EQ(certificate.SubjectText(), ReadFixtureText(std::string(name) + ".subject.txt")) << name;
    EXPECT_EQ(certificate.IssuerText(), ReadFixtureText(std::string(name) + ".issuer.txt")) << name;
    // And the openssl of this machine agrees with the kept texts.
    for (const char* which : {"subject", "issuer"}) {
      // The name options make openssl print dotted OIDs, UTF-8 values, ", " between names and " +
      // " inside a multi-valued one. That is the form our text takes, so the two can be compared
      // byte for byte.
      dertest::RunResult run = dertest::Run("openssl x509 -inform DER -noout -" + std::string(which) +
                                            " -nameopt utf8,sep_comma_plus_space,oid -in " +
                                            dertest::FixturePath(std::string(name) + ".der"));
      ASSERT_EQ(run.status, 0) << run.output;
      const std::string& ours = which[0] == 's' ? certificate.SubjectText() : certificate.IssuerText();
      // openssl puts "subject=" or "issuer=" before the name and a line end after it, so both are
      // added to our text before comparing.
      EXPECT_EQ(run.output, std::string(which) + "=" + ours + "\n") << name;
    }
    EXPECT_EQ(SubjectText(certificate, kDerSubject), certificate.SubjectText());
    EXPECT_EQ(SubjectText(certificate, kDerIssuer), certificate.IssuerText());
    EXPECT_TRUE(certificate.IsSelfSigned()) << name;
    EXPECT_FALSE(certificate.IsExpired()) << name;
    const uint8_t* kept = nullptr;
    size_t keptLength = 0;
    // With nothing behind the outer SEQUENCE, the kept encoding is as long as the input.
    certificate.GetEncoding(&kept, &keptLength);
    EXPECT_EQ(keptLength, der.size());
  }
}

TEST(DerCertificate, ExtensionsAndFlagsAgreeWithAsn1crypto) {
  // Prints the low 32 bits of the serial number, then the version, then one line per extension:
  // dotted OID, critical as 0 or 1, and the value in hex. A certificate without extensions gives
  // just the first two lines.
  const char* script =
      "import sys\n"
      "import asn1crypto.x509 as x\n"
      "c = x.Certificate.load(open(sys.argv[1], 'rb').read())\n"
      "print(c.serial_number & 0xffffffff)\n"
      "print(c['tbs_certificate']['version'].native)\n"
      "for e in c['tbs_certificate']['extensions'] or []:\n"
      "    print(e['extn_id'].dotted, int(e['critical'].native), e['extn_value'].contents.hex())\n";
  testsupport::TempTree tree;
  testsupport::WriteFile(tree.Path("ext.py"), script);
  for (const char* name : kFixtures) {
    Bytes der = ReadFixture(std::string(name) + ".der");
    CDerCertificate certificate;
    ASSERT_EQ(certificate.Decode(der.data(), der.size()), kDerOk);
    dertest::RunResult run = dertest::Run("/usr/bin/python3 " + tree.Path("ext.py") + " " +
                                          dertest::FixturePath(std::string(name) + ".der"));
    ASSERT_EQ(run.status, 0) << run.output;
    std::istringstream lines(run.output);
    uint32_t serial = 0;
    std::string version;
    lines >> serial >> version;
    uint32_t ours = 0;
    EXPECT_EQ(certificate.GetSerialNumber(&ours), kDerOk);
    EXPECT_EQ(ours, serial) << name;
    // The encoded version counts from zero while asn1crypto names it from one: an encoded 2 is
    // compared as "v3".
    EXPECT_EQ("v" + std::to_string(certificate.Version() + 1), version) << name;
    std::string oid;
    int critical;
    std::string value;
    int row = 0;
    // The row limit ends the loop for cert_33ext, where the script prints more lines than the
    // decoder keeps rows. Without it, Extension would be asked for a row past the last one.
    while (lines >> oid >> critical >> value && row < kDerMaxExtensions) {
      const DerExtensionEntry& entry = certificate.Extension(row++);
      EXPECT_EQ(entry.text, oid) << name;
      EXPECT_EQ(entry.critical, critical != 0) << name << " " << oid;
      ASSERT_GE(entry.valueLength, 2u);
      // A row's value starts at the OCTET STRING head, while the script prints the content alone.
      // Skipping two bytes drops the tag and a one-byte length, which holds only for values
      // shorter than 128 bytes.
      EXPECT_EQ(ToHex(entry.value + 2, entry.valueLength - 2), value) << name << " " << oid;
    }
    // The row counter stopped at the script's last line or at the limit, so this catches extra
    // rows as well as lost ones.
    EXPECT_EQ(certificate.ExtensionCount(), row) << name;
  }
}

TEST(DerCertificate, VersionThreeFlags) {
  Bytes der = ReadFixture("cert_v3.der");
  CDerCertificate certificate;
  ASSERT_EQ(certificate.Decode(der.data(), der.size()), kDerOk);
  EXPECT_EQ(certificate.Version(), 2u);
  EXPECT_TRUE(certificate.IsCA());
  EXPECT_TRUE(certificate.HasBasicConstraints());
  // The key usage view holds only the bit bytes, without the BIT STRING head and its count of
  // unused bits. The first usage is the highest bit: 0x86 is 1000 0110, so bits 0, 5 and 6 are
  // set.
  ASSERT_EQ(certificate.KeyUsage().length, 1u);
  EXPECT_EQ(certificate.KeyUsage().data[0], 0x86);  // digitalSignature, keyCertSign, cRLSign
  EXPECT_TRUE(certificate.IsSmartCardLogon());
  const uint8_t* value = nullptr;
  size_t length = 0;
  EXPECT_EQ(certificate.GetExtension("2.5.29.17", &value, &length), kDerOk);
  // GetExtension hands out the value with its OCTET STRING head, the same form the rows hold.
  EXPECT_EQ(value[0], kDerOctetString);
  EXPECT_EQ(certificate.GetExtension("2.5.29.99", &value, &length), kDerFailed);
  EXPECT_STREQ(certificate.SignatureAlgorithm().text, "1.2.840.113549.1.1.11");
  EXPECT_EQ(certificate.Signature().data[0], kDerBitString);
  // Two head bytes and the 13 characters of a UTCTime, YYMMDDHHMMSSZ. The GeneralizedTime further
  // down has a four-digit year and so comes to 17.
  EXPECT_EQ(certificate.NotAfter().length, 15u);

  Bytes leaf = ReadFixture("cert_generalized.der");
  // The same object is decoded a second time on purpose. The CA and smart-card flags were true for
  // the first certificate and must not survive into this one.
  ASSERT_EQ(certificate.Decode(leaf.data(), leaf.size()), kDerOk);
  // basicConstraints holding only a path length: no CA.
  EXPECT_TRUE(certificate.HasBasicConstraints());
  EXPECT_FALSE(certificate.IsCA());
  EXPECT_FALSE(certificate.IsSmartCardLogon());
  EXPECT_EQ(ToHex(certificate.KeyUsage().data, certificate.KeyUsage().length), "40");
  EXPECT_EQ(certificate.NotAfter().length, 17u);
  EXPECT_EQ(certificate.PublicKey().data[0], kDerSequence);
}

TEST(DerCertificate, VersionOneReadsNoExtensions) {
  Bytes der = ReadFixture("cert_v1.der");
  CDerCertificate certificate;
  ASSERT_EQ(certificate.Decode(der.data(), der.size()), kDerOk);
  EXPECT_TRUE(certificate.HasVersion());
  EXPECT_EQ(certificate.Version(), 0u);
  EXPECT_EQ(certificate.ExtensionCount(), 0);
  EXPECT_FALSE(certificate.IsCA());

  // The same TBS with an extensions element behind the public key: ignored.
  const uint8_t* content = nullptr;
  size_t left = 0;
  // Opens the outer SEQUENCE. Each DerNextElement call then moves content and left past one
  // element and returns it with its head, so the algorithm and signature can later be copied back
  // unchanged.
  ASSERT_EQ(DerGetValue(der.data(), der.size(), &content, &left, nullptr), kDerOk);
  DerValue info, algorithm, signature;
  ASSERT_EQ(DerNextElement(&content, &left, &info), kDerOk);
  ASSERT_EQ(DerNextElement(&content, &left, &algorithm), kDerOk);
  ASSERT_EQ(DerNextElement(&content, &left, &signature), kDerOk);
  const uint8_t* infoContent = nullptr;
  size_t infoLength = 0;
  ASSERT_EQ(DerGetValue(info.data, info.length, &infoContent, &infoLength, nullptr), kDerOk);
  Bytes built(infoContent, infoContent + infoLength);
  Bytes extra = FromHex("a30b3009300706035504030400");
  built.insert(built.end(), extra.begin(), extra.end());
  // Leaves spare room for the new SEQUENCE head. DerPutHead takes the content length in used and
  // gives back the length with the head, and the resize after it cuts off what was not needed.
  built.resize(built.size() + 8);
  size_t used = infoLength + extra.size();
  ASSERT_EQ(DerPutHead(kDerSequence, built.data(), &used, built.size()), kDerOk);
  built.resize(used);
  built.insert(built.end(), algorithm.data, algorithm.data + algorithm.length);
  built.insert(built.end(), signature.data, signature.data + signature.length);
  built.resize(built.size() + 8);
  // The content now ends eight bytes before the end of the buffer, because the spare room was just
  // added and must not be counted.
  used = built.size() - 8;
  ASSERT_EQ(DerPutHead(kDerSequence, built.data(), &used, built.size()), kDerOk);
  built.resize(used);
  // Two bytes behind the finished certificate. Decoding must still succeed and leave them out of
  // the kept encoding, as the last check shows.
  built.insert(built.end(), {0xEE, 0xEE});

  testsupport::TempTree tree;
  TraceSetFile(tree.Path("trace.txt").c_str());
  ASSERT_EQ(certificate.Decode(built.data(), built.size()), kDerOk);
  // Ends the trace before the file is read back, so later decodes do not write into it.
  TraceSetFile(nullptr);
  EXPECT_EQ(certificate.ExtensionCount(), 0);
  std::string trace = testsupport::ReadFile(tree.Path("trace.txt"));
  EXPECT_NE(trace.find("DerCertificate - 13 bytes ignored at end of info"), std::string::npos) << trace;
  const uint8_t* kept = nullptr;
  size_t keptLength = 0;
  certificate.GetEncoding(&kept, &keptLength);
  EXPECT_EQ(keptLength, built.size() - 2) << "trailing input is no part of the encoding";
}

TEST(DerCertificate, ExtensionsAreReadFromVersionThreeOnly) {
  Bytes der = ReadFixture("cert_v3.der");
  // Guards the patch below: the version element [0] { INTEGER 2 } must start at offset 8, which
  // puts the version number itself at offset 12. A regenerated fixture with shorter heads would
  // fail here instead of having some other byte changed.
  ASSERT_EQ(ToHex(der.data() + 8, 5), "a003020102");
  // Versions are given as encoded, one less than their usual names. Extensions are read from 2
  // upwards, so 3 keeps all seven, while 1 leaves them as ignored bytes.
  struct Case {
    uint8_t version;
    int extensions;
  } cases[] = {{2, 7}, {1, 0}, {3, 7}};
  for (const Case& c : cases) {
    Bytes patched = der;
    patched[12] = c.version;
    testsupport::TempTree tree;
    TraceSetFile(tree.Path("trace.txt").c_str());
    CDerCertificate certificate;
    ASSERT_EQ(certificate.Decode(patched.data(), patched.size()), kDerOk) << int{c.version};
    TraceSetFile(nullptr);
    EXPECT_EQ(certificate.Version(), c.version);
    EXPECT_EQ(certificate.ExtensionCount(), c.extensions) << int{c.version};
    EXPECT_EQ(certificate.IsCA(), c.extensions > 0) << int{c.version};
    std::string trace = testsupport::ReadFile(tree.Path("trace.txt"));
    // The "ignored" line must appear exactly when the extensions were passed over: present for
    // version 1, absent for 2 and 3.
    EXPECT_EQ(trace.find("bytes ignored at end of info") != std::string::npos, c.extensions == 0) << trace;
  }
}

TEST(DerCertificate, KeepsTheFirstThirtyTwoExtensions) {
  Bytes der = ReadFixture("cert_33ext.der");
  CDerCertificate certificate;
  ASSERT_EQ(certificate.Decode(der.data(), der.size()), kDerOk);
  EXPECT_EQ(certificate.ExtensionCount(), kDerMaxExtensions);
  const uint8_t* value = nullptr;
  size_t length = 0;
  EXPECT_EQ(certificate.GetExtension("1.2.3.4.1", &value, &length), kDerOk);
  // An OCTET STRING of two bytes, 05 00, which is an encoded NULL.
  EXPECT_EQ(ToHex(value, length), "04020500");
  EXPECT_EQ(certificate.GetExtension("1.2.3.4.32", &value, &length), kDerOk);
  // The 33rd extension gets no row and so cannot be looked up, yet its presence did not make the
  // decode fail.
  EXPECT_EQ(certificate.GetExtension("1.2.3.4.33", &value, &length), kDerFailed);
}

// A legal certificate with an extension OID longer than a row and its CA,
// key-usage and smart-card-logon extensions past the 32nd: it decodes, keeps
// 32 rows, and the flags come from the late extensions.
TEST(DerCertificate, LateExtensionsStillCount) {
  Bytes der = ReadFixture("cert_late_ca.der");
  CDerCertificate certificate;
  ASSERT_EQ(certificate.Decode(der.data(), der.size()), kDerOk);
  EXPECT_EQ(certificate.ExtensionCount(), kDerMaxExtensions);
  const uint8_t* value = nullptr;
  size_t length = 0;
  EXPECT_EQ(certificate.GetExtension("1.2.3.4.1", &value, &length), kDerOk);
  EXPECT_EQ(certificate.GetExtension("1.2.3.4.32", &value, &length), kDerOk);
  // The flags checked below are gathered while decoding, not looked up in the rows. Code that
  // needs to know whether a certificate is a CA must ask IsCA, since a search by OID can miss a
  // late extension.
  EXPECT_EQ(certificate.GetExtension("2.5.29.19", &value, &length), kDerFailed);  // not a row
  EXPECT_TRUE(certificate.IsCA());
  EXPECT_TRUE(certificate.HasBasicConstraints());
  EXPECT_EQ(ToHex(certificate.KeyUsage().data, certificate.KeyUsage().length), "04");  // keyCertSign
  EXPECT_TRUE(certificate.IsSmartCardLogon());
}

// Sets the suite's clock to a UTC time and back to the real one at the end.
class ClockAt {
 public:
  ClockAt(int year, int month, int day, int hour, int minute, int second) {
    // Any earlier shift is removed first, so the distance to the target is measured from the
    // unshifted time.
    platform::ClockResetForTest();
    tm parts{};
    // A tm counts years from 1900 and months from zero, so 2049 becomes 149 and December 11.
    // timegm then reads the fields as UTC, whatever the time zone of the machine.
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    platform::WallTime now = platform::WallNow();
    int64_t target = static_cast<int64_t>(timegm(&parts)) * 1000;
    // The clock is moved by a difference in milliseconds. The extra 500 place it in the middle of
    // the wanted second, so the little time that passes before the check does not reach the next
    // one.
    platform::ClockAdvanceForTest(target - (now.seconds * 1000 + now.milliseconds) + 500);
  }
  ~ClockAt() { platform::ClockResetForTest(); }
};

// The fixture with its notAfter time text replaced (same length).
Bytes WithNotAfter(const char* fixture, const std::string& time) {
  // The patch overwrites characters in place and adjusts no DER length, which is why the new text
  // must be as long as the old.
  Bytes der = ReadFixture(fixture);
  CDerCertificate certificate;
  EXPECT_EQ(certificate.Decode(der.data(), der.size()), kDerOk);
  const uint8_t* kept = nullptr;
  size_t length = 0;
  certificate.GetEncoding(&kept, &length);
  // The decoder's views point into its second copy; find the same bytes.
  std::string text(reinterpret_cast<const char*>(certificate.NotAfter().data) + 2,
                   certificate.NotAfter().length - 2);
  std::string all(der.begin(), der.end());
  // Takes the first match in the file. notBefore is stored ahead of notAfter, so the fixture's two
  // times must differ or the wrong one would be replaced.
  size_t at = all.find(text);
  EXPECT_NE(at, std::string::npos);
  EXPECT_EQ(time.size(), text.size());
  std::copy(time.begin(), time.end(), der.begin() + static_cast<std::ptrdiff_t>(at));
  return der;
}

TEST(DerCertificate, ExpiryFollowsTheClockAndTheCentury) {
  // A two-digit year below 50 belongs to 20xx and one from 50 on to 19xx: "491231..." is still
  // valid in 2049, while "500101..." means 1950 and has expired. The second named by notAfter
  // itself still counts as valid. A time that does not end in Z is never reported as expired, even
  // in 2090.
  struct Case {
    const char* fixture;
    const char* notAfter;
    int now[6];
    bool expired;
  } cases[] = {
      {"cert_v1.der", "491231235959Z", {2049, 12, 31, 23, 59, 58}, false},
      {"cert_v1.der", "491231235959Z", {2050, 1, 1, 0, 0, 0}, true},
      {"cert_v1.der", "991231235959Z", {2026, 6, 1, 0, 0, 0}, true},
      {"cert_v1.der", "991231235959Z", {1999, 6, 1, 0, 0, 0}, false},
      {"cert_v1.der", "500101000000Z", {2049, 1, 1, 0, 0, 0}, true},
      {"cert_v1.der", "491231235959X", {2090, 1, 1, 0, 0, 0}, false},
      {"cert_generalized.der", "20491231235959Z", {2049, 12, 31, 23, 59, 59}, false},
      {"cert_generalized.der", "20491231235959Z", {2050, 1, 1, 0, 0, 0}, true},
      {"cert_generalized.der", "21000101000000Z", {2099, 12, 31, 0, 0, 0}, false},
      {"cert_generalized.der", "20491231235959+", {2090, 1, 1, 0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    Bytes der = WithNotAfter(c.fixture, c.notAfter);
    // Lives for one round of the loop, so each case starts from a reset clock.
    ClockAt clock(c.now[0], c.now[1], c.now[2], c.now[3], c.now[4], c.now[5]);
    CDerCertificate certificate;
    ASSERT_EQ(certificate.Decode(der.data(), der.size()), kDerOk);
    EXPECT_EQ(certificate.IsExpired(), c.expired) << c.notAfter << " at " << c.now[0];
  }
}

TEST(DerCertificate, ValidityTimesMustFillTheirSequence) {
  Bytes der = ReadFixture("cert_v1.der");
  CDerCertificate certificate;
  ASSERT_EQ(certificate.Decode(der.data(), der.size()), kDerOk);
  // The whole element is taken, head included, so the match found below starts at the tag of
  // notBefore.
  std::string notBefore(reinterpret_cast<const char*>(certificate.NotBefore().data),
                        certificate.NotBefore().length);
  std::string all(der.begin(), der.end());
  size_t at = all.find(notBefore);
  ASSERT_NE(at, std::string::npos);
  // notAfter follows directly: its tag is at at + 15 and its length byte one further. The right
  // value there is 0x0D, for 13 characters.
  size_t notAfterLength = at + notBefore.size() + 1;
  // 0x0E reaches one byte past the validity SEQUENCE, 0x0C leaves one byte over, 0x7F runs far
  // beyond it and 0xFF is a reserved length form. In each case the certificate still decodes, but
  // both times are dropped, and without a notAfter it does not count as expired.
  for (uint8_t bad : {0x0E, 0x0C, 0x7F, 0xFF}) {
    Bytes patched = der;
    patched[notAfterLength] = bad;
    ASSERT_EQ(certificate.Decode(patched.data(), patched.size()), kDerOk) << int{bad};
    EXPECT_EQ(certificate.NotAfter().data, nullptr) << int{bad};
    EXPECT_EQ(certificate.NotBefore().data, nullptr) << int{bad};
    EXPECT_FALSE(certificate.IsExpired());
  }
}

TEST(DerCertificate, ExtensionRows) {
  struct Case {
    const char* tlv;
    DerResult result;
    bool critical;
    bool isCA;
    bool hasBasicConstraints;
    const char* keyUsage;
  } cases[] = {
      {"300f0603551d130101ff040530030101ff", kDerOk, true, true, true, ""},
      {"300c0603551d1304053003020105", kDerOk, false, false, true, ""},
      {"30090603551d130402"
       "3000",
       kDerOk, false, false, false, ""},
      {"300f0603551d130101ff04053003010100", kDerOk, true, false, true, ""},
      {"300e0603551d0f0101ff0404030205a0", kDerOk, true, false, false, "a0"},
      {"300b0603551d0f04040302"
       "0780",
       kDerOk, false, false, false, "80"},
      {"30070603551d130500", kDerWrongTag, false, false, false, ""},
      {"3005040300"
       "0000",
       kDerWrongTag, false, false, false, ""},
      {"31050603551d13", kDerWrongTag, false, false, false, ""},
      // An OID longer than a row holds is read, and the row left without it.
      {"3028"
       "0622"
       "2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a"
       "04020500",
       kDerOk, false, false, false, ""},
      {"3025"
       "0622"
       "2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a"
       "0500",
       kDerWrongTag, false, false, false, ""},
  };
  for (const Case& c : cases) {
    Bytes tlv = FromHex(c.tlv);
    // DecodeExtension fills the row but also sets flags on the object, so each case needs a fresh
    // one.
    Probe probe;
    DerExtensionEntry row;
    EXPECT_EQ(probe.DecodeExtension(tlv.data(), tlv.size(), &row), c.result) << c.tlv;
    if (c.result != kDerOk) continue;
    // In these inputs tlv[3] is the length byte of the OID: 3 for the standard extensions and
    // 0x22, or 34, for the long one. Only the long one leaves the row's text empty.
    EXPECT_EQ(row.text[0] == '\0', tlv[3] > 0x20) << c.tlv;
    EXPECT_EQ(row.critical, c.critical) << c.tlv;
    EXPECT_EQ(probe.IsCA(), c.isCA) << c.tlv;
    EXPECT_EQ(probe.HasBasicConstraints(), c.hasBasicConstraints) << c.tlv;
    EXPECT_EQ(ToHex(probe.KeyUsage().data, probe.KeyUsage().length), c.keyUsage) << c.tlv;
    EXPECT_EQ(row.value[0], kDerOctetString);
  }
}

TEST(DerCertificate, TextValuesBecomeUtf8) {
  // The tag picks the reading: 1e is UTF-16, 14 Teletex, 13 printable and 0c UTF-8. The surrogate
  // pair d83d de00 joins into one four-byte character, and a lone d83d becomes the replacement
  // character. Teletex is kept when it is valid UTF-8, as c3 8b is, and otherwise read as Latin-1,
  // so cb becomes c3 8b. Four characters do not fit a capacity of 4.
  struct Case {
    const char* tlv;
    size_t capacity;
    DerResult result;
    const char* text;
  } cases[] = {
      {"1e0a004a00f60068006e2713", 64, kDerOk, "J\xc3\xb6hn\xe2\x9c\x93"},
      {"1e04d83dde00", 64, kDerOk, "\xf0\x9f\x98\x80"},
      {"1e02d83d", 64, kDerOk, "\xef\xbf\xbd"},
      {"1404cb78616d", 64, kDerOk, "\xc3\x8bxam"},
      {"1405c38b78616d", 64, kDerOk, "\xc3\x8bxam"},
      {"130441424344", 64, kDerOk, "ABCD"},
      {"0c03e282ac", 64, kDerOk, "\xe2\x82\xac"},
      {"130441424344", 4, kDerBufferTooSmall, nullptr},
      {"130541424344", 64, kDerBadEncoding, nullptr},
      {"13", 64, kDerBadEncoding, nullptr},
  };
  Probe probe;
  for (const Case& c : cases) {
    Bytes tlv = FromHex(c.tlv);
    char out[64];
    size_t length = c.capacity;
    EXPECT_EQ(probe.DecodeText(tlv.data(), tlv.size(), out, &length), c.result) << c.tlv;
    if (c.text != nullptr) {
      EXPECT_EQ(std::string(out, length), c.text) << c.tlv;
    }
  }
  // A BMPString name of 64 characters needs a long-form length.
  Bytes longBmp = FromHex("1e8180");
  // 64 characters of two bytes make 128, or 0x80. Short-form lengths end at 127, hence the 81 80
  // in the head.
  for (int i = 0; i < 64; ++i) longBmp.insert(longBmp.end(), {0x00, 0x41});
  char out[200];
  size_t length = sizeof(out);
  ASSERT_EQ(probe.DecodeText(longBmp.data(), longBmp.size(), out, &length), kDerOk);
  EXPECT_EQ(std::string(out, length), std::string(64, 'A'));
}

TEST(DerCertificate, EncodeTextUpTo125Bytes) {
  Probe probe;
  uint8_t out[200];
  std::string text(125, 'x');
  size_t length = sizeof(out);
  ASSERT_EQ(probe.EncodeText(text.data(), text.size(), out, &length), kDerOk);
  // 125 characters and a two-byte head. One more character is refused with bad encoding, even
  // though the buffer has plenty of room.
  EXPECT_EQ(length, 127u);
  EXPECT_EQ(out[0], 0x13);
  text.push_back('x');
  length = sizeof(out);
  EXPECT_EQ(probe.EncodeText(text.data(), text.size(), out, &length), kDerBadEncoding);
  length = 5;
  // "abcd" needs six bytes with its head. A short buffer is answered with bad encoding here, not
  // with the buffer-too-small code that DecodeText uses.
  EXPECT_EQ(probe.EncodeText("abcd", 4, out, &length), kDerBadEncoding);
  // The narrowest fitting type is chosen. Plain letters, digits and blanks go out as printable
  // (13), and text within Latin-1 as Teletex (14) with one byte a character, so c3 b6 shrinks to
  // f6. Anything else, such as a check mark or a stray c3 that is not valid UTF-8, is written as
  // tag 0c with its bytes unchanged.
  struct Case {
    const char* text;
    const char* tlv;
  } cases[] = {
      {"Abc 1",
       "1305416263"
       "2031"},
      {"\xc3\xb6", "1401f6"},
      {"\xc3\x96rjan \xc2\xa9", "1407d6726a616e20a9"},
      {"\xe2\x9c\x93 \xc3\xb6", "0c06e29c9320c3b6"},
      {"\xc3", "0c01c3"},
  };
  for (const auto& c : cases) {
    length = sizeof(out);
    ASSERT_EQ(probe.EncodeText(c.text, std::strlen(c.text), out, &length), kDerOk) << c.text;
    EXPECT_EQ(ToHex(out, length), c.tlv) << c.text;
    // What we write reads back as the same text.
    char back[64];
    size_t backLength = sizeof(back);
    ASSERT_EQ(probe.DecodeText(out, length, back, &backLength), kDerOk);
    EXPECT_EQ(std::string(back, backLength), c.text);
  }
}

// Gives each filter test a freshly decoded cert_v3. If SetUp's assertion fails, gtest skips the
// test body, so the tests may rely on a decoded certificate.
class DerNameFilters : public ::testing::Test {
 protected:
  void SetUp() override {
    Bytes der = ReadFixture("cert_v3.der");
    ASSERT_EQ(certificate_.Decode(der.data(), der.size()), kDerOk);
  }
  CDerCertificate certificate_;
};

TEST_F(DerNameFilters, MatchName) {
  // Every term of a filter must match, in any order, with ',' or '+' between terms and blanks
  // after a separator skipped. Attribute names ignore case but values do not, so "c=se" fails. A
  // '?' stands for one byte, not one character, which is why each accented letter needs two. A
  // missing or empty filter matches, and a trailing comma does no harm.
  struct Case {
    const char* filter;
    int match;
  } cases[] = {
      {nullptr, 1},
      {"", 1},
      {"cn=J\xc3\xb6hn St\xc3\xa5hl", 1},
      {"CN=J??hn St??hl, o=Example", 1},
      {"o=Example+ou=Unit", 1},
      {"OID.2.5.4.11=Unit,   c=SE", 1},
      {"e=john@example.com", 1},
      {"cn=John", 0},
      {"c=SE,o=Other", 0},
      {"c=se", 0},
      {"c=SE,", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(certificate_.MatchName(kDerSubject, c.filter), c.match) << (c.filter ? c.filter : "null");
  }
  // Passed as a writable array, so that a change made to the filter while it is taken apart would
  // show in the check below.
  char filter[] = "o=Example+ou=Unit";
  certificate_.MatchName(kDerSubject, filter);
  EXPECT_STREQ(filter, "o=Example+ou=Unit") << "the caller's filter is left as it was";
}

TEST_F(DerNameFilters, MatchNameListTakesAnyAlternative) {
  // ';' separates alternatives, of which one is enough, while ',' inside an alternative still asks
  // for all its terms. "cn=John;" matches because an empty alternative follows the semicolon, and
  // an empty filter matches any name.
  struct Case {
    const char* list;
    int match;
  } cases[] = {
      {nullptr, 1},    {"cn=John;o=Example", 1}, {"o=Example;cn=John", 1},        {"cn=John;o=X", 0},
      {"cn=John;", 1}, {"cn=John,o=Example", 0}, {"c=SE,o=Example;cn=Nobody", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(certificate_.MatchNameList(kDerSubject, c.list), c.match) << (c.list ? c.list : "null");
  }
}

TEST_F(DerNameFilters, GetNameAttribute) {
  char out[64];
  EXPECT_EQ(certificate_.GetNameAttribute(kDerSubject, "2.5.4.10", out, sizeof(out)), kDerOk);
  EXPECT_STREQ(out, "Example");
  EXPECT_EQ(certificate_.GetNameAttribute(kDerSubject, "2.5.4.11", out, sizeof(out)), kDerOk);
  EXPECT_STREQ(out, "Unit") << "value ends at '+', one trailing blank dropped";
  EXPECT_EQ(certificate_.GetNameAttribute(kDerIssuer, "1.2.840.113549.1.9.1", out, sizeof(out)), kDerOk);
  EXPECT_STREQ(out, "john@example.com");
  EXPECT_EQ(certificate_.GetNameAttribute(kDerSubject, "2.5.4.42", out, sizeof(out)), kDerFailed);
  // "Example" has seven characters, so 7 leaves no room for the terminating zero and 8 is the
  // smallest capacity that works.
  EXPECT_EQ(certificate_.GetNameAttribute(kDerSubject, "2.5.4.10", out, 7), kDerBufferTooSmall);
  EXPECT_EQ(certificate_.GetNameAttribute(kDerSubject, "2.5.4.10", out, 8), kDerOk);
}

TEST(DerCertificate, GetNameStopsWhenTheTextDoesNotFit) {
  Bytes der = ReadFixture("cert_v1.der");
  CDerCertificate certificate;
  ASSERT_EQ(certificate.Decode(der.data(), der.size()), kDerOk);
  std::string full = certificate.SubjectText();
  char text[256];
  // Room for exactly the text and its terminating zero is still refused, so callers should pass a
  // larger buffer. What was written up to that point is terminated and is a leading part of the
  // full name.
  EXPECT_EQ(certificate.GetName(kDerSubject, text, full.size() + 1), kDerBufferTooSmall);
  EXPECT_EQ(full.compare(0, std::strlen(text), text), 0) << text;
  EXPECT_EQ(certificate.GetName(kDerSubject, text, sizeof(text)), kDerOk);
  EXPECT_EQ(full, text);
}

TEST(DerCertificate, GetNameRefusesATextThatGrewPastTheCapacity) {
  // Latin-1 Teletex values take two UTF-8 bytes a character: the text grows
  // past the encoded length, so the capacity is checked on what was written.
  CDerCertificate certificate;
  std::string latin(100, 'x');
  std::string umlauts;
  for (int i = 0; i < 60; ++i) umlauts += "\xc3\xb6";
  // The 60 accented letters are 120 bytes here but 60 in the encoded Teletex value, so the name
  // read back is longer than its encoding suggests.
  ASSERT_EQ(certificate.SetName(kDerSubject, ("C=SE,CN=" + umlauts + ",O=" + latin).c_str()), kDerOk);
  char text[400];
  ASSERT_EQ(certificate.GetName(kDerSubject, text, sizeof(text)), kDerOk);
  std::string full = text;
  ASSERT_EQ(full, "2.5.4.6=SE, 2.5.4.3=" + umlauts + ", 2.5.4.10=" + latin);
  // An attribute that does not fit is left out whole, with its separator.
  struct Case {
    size_t capacity;
    DerResult result;
    std::string text;
  } cases[] = {{100, kDerBufferTooSmall, "2.5.4.6=SE"},
               {full.size(), kDerBufferTooSmall, "2.5.4.6=SE, 2.5.4.3=" + umlauts},
               {sizeof(text), kDerOk, full}};
  for (const Case& c : cases) {
    char cut[400];
    EXPECT_EQ(certificate.GetName(kDerSubject, cut, c.capacity), c.result) << c.capacity;
    EXPECT_EQ(std::string(cut), c.text) << c.capacity;
  }
}

TEST(DerCertificate, BrokenInputsFailCleanly) {
  Bytes der = ReadFixture("cert_v3.der");
  CDerCertificate certificate;
  // Every cut of the certificate fails without reading past it.
  for (size_t cut = 0; cut < der.size(); cut += 7) {
    // Each cut is copied into a vector of its own size, so the bytes after the cut are not simply
    // the rest of the certificate.
    Bytes part(der.begin(), der.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_NE(certificate.Decode(part.data(), part.size()), kDerOk) << cut;
  }
  // Empty input and a SET in place of the outer SEQUENCE are wrong tags. Once that tag is right, a
  // missing, empty or cut-off info is bad encoding. The object is reused, and a failed decode must
  // leave it undecoded.
  struct Case {
    const char* tlv;
    DerResult result;
  } cases[] = {{"", kDerWrongTag},
               {"3100", kDerWrongTag},
               {"3000", kDerBadEncoding},
               {"30023000", kDerBadEncoding},
               {"3003300100", kDerBadEncoding}};
  for (const auto& c : cases) {
    Bytes tlv = FromHex(c.tlv);
    EXPECT_EQ(certificate.Decode(tlv.data(), tlv.size()), c.result) << c.tlv;
    EXPECT_FALSE(certificate.IsDecoded());
  }
}

// Nested indefinite lengths 10,000 deep, as a whole input and inside a
// certificate's info: every decoder answers bad encoding, without running
// out of stack.
TEST(DerCertificate, DeepNestingIsBadEncoding) {
  Bytes deep;
  // 30 80 opens a SEQUENCE of indefinite length and 00 00 closes it, so the openings and closings
  // pair up from the inside out.
  for (int i = 0; i < 10000; ++i) deep.insert(deep.end(), {0x30, 0x80});
  for (int i = 0; i < 10000; ++i) deep.insert(deep.end(), {0x00, 0x00});
  Bytes wrapped = {0x30, 0x80, 0x30, 0x80};
  wrapped.insert(wrapped.end(), deep.begin(), deep.end());
  wrapped.insert(wrapped.end(), {0x00, 0x00, 0x00, 0x00});
  for (const Bytes* input : {&deep, &wrapped}) {
    CDerCertificate certificate;
    EXPECT_EQ(certificate.Decode(input->data(), input->size()), kDerBadEncoding);
    CDerPkcs10 request;
    EXPECT_EQ(request.Decode(input->data(), input->size()), kDerBadEncoding);
    CDerKeyPair key;
    EXPECT_EQ(key.Decode(input->data(), input->size()), kDerBadEncoding);
  }
}

TEST(DerCertificate, DecodeFailuresNameTheirStep) {
  Bytes der = ReadFixture("cert_v1.der");
  // The first cut leaves just the outer head, so there is no info to read. The second removes the
  // last 100 bytes, which leaves info and algorithm whole and breaks off inside the signature.
  struct Case {
    size_t cut;  // bytes kept of the certificate, the outer length patched
    const char* line;
  } cases[] = {
      {4, "DerCertificate - Failed to get info"},
      {der.size() - 100, "DerCertificate - Failed to get signature"},
  };
  for (const Case& c : cases) {
    Bytes part(der.begin(), der.begin() + static_cast<std::ptrdiff_t>(c.cut));
    // Keep the outer head readable: 30 82 hi lo with the new content length.
    size_t content = part.size() - 4;
    // Writes the new content length high byte first: 600 bytes, or 0x0258, become 02 58. This
    // relies on the fixture's outer head having the four-byte form 30 82.
    part[2] = static_cast<uint8_t>(content >> 8);
    part[3] = static_cast<uint8_t>(content);
    testsupport::TempTree tree;
    TraceSetFile(tree.Path("trace.txt").c_str());
    CDerCertificate certificate;
    EXPECT_NE(certificate.Decode(part.data(), part.size()), kDerOk);
    TraceSetFile(nullptr);
    std::string trace = testsupport::ReadFile(tree.Path("trace.txt"));
    EXPECT_NE(trace.find(c.line), std::string::npos) << trace;
  }
  // An info whose serial number is followed by no algorithm SEQUENCE.
  Bytes broken = FromHex(
      "3010"
      "300a"
      "020101"
      "0403000000"
      "0500"
      "3000"
      "03020000");
  testsupport::TempTree tree;
  TraceSetFile(tree.Path("trace.txt").c_str());
  CDerCertificate certificate;
  EXPECT_EQ(certificate.Decode(broken.data(), broken.size()), kDerWrongTag);
  TraceSetFile(nullptr);
  std::string trace = testsupport::ReadFile(tree.Path("trace.txt"));
  EXPECT_NE(trace.find("DerCertificate - Failed to decode algorithm"), std::string::npos) << trace;
}

TEST(DerCertificate, AssignCompareClear) {
  Bytes v1 = ReadFixture("cert_v1.der");
  Bytes v3 = ReadFixture("cert_v3.der");
  CDerCertificate a;
  CDerCertificate b;
  ASSERT_EQ(a.Decode(v1.data(), v1.size()), kDerOk);
  ASSERT_EQ(b.Decode(v3.data(), v3.size()), kDerOk);
  EXPECT_EQ(a.Compare(b), kDerFailed);
  // b already holds another certificate, so this also checks that assigning replaces the old
  // content, including the name texts.
  ASSERT_EQ(b.Assign(a), kDerOk);
  EXPECT_EQ(a.Compare(b), kDerOk);
  EXPECT_EQ(b.SubjectText(), a.SubjectText());
  // Assigning an object to itself must not wipe its data before copying it; the comparison with b
  // shows that the content is still there.
  ASSERT_EQ(a.Assign(a), kDerOk);
  EXPECT_EQ(a.Compare(b), kDerOk);
  // After clearing, both the views into the encoding and the prepared name texts must be gone, not
  // just the decoded flag.
  a.Clear();
  EXPECT_FALSE(a.IsDecoded());
  EXPECT_EQ(a.Subject().data, nullptr);
  EXPECT_TRUE(a.SubjectText().empty());
}

}  // namespace
