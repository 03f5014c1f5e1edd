/*
 * Tests the PKCS #12 code against independent implementations: a Python reference and openssl for
 * the key derivation, openssl for the ciphers, and files written by openssl and NSS for the
 * import. An import runs in a fixed order: DerPkcs12DecodePfx fills a Pkcs12Pfx that points into
 * the file's bytes, Pkcs12VerifyAndDecrypt checks the MAC and deciphers those bytes in place, and
 * Pkcs12NextBag then walks the keys and certificates. Many cases sit around 32 characters, where
 * the derivation cuts a password, because other tools do not cut there.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/base/trace.h"
#include "p11/pkcs12.h"
#include "tests/common/crypto_oracle.h"
#include "tests/common/pkcs12_oracle.h"
#include "tests/support/support.h"

namespace {

// The buffer starts out filled with 0x55, so bytes the derivation failed to write would show up as
// a difference from the reference.
std::string Derive(const std::string& password, uint8_t id, const std::string& salt, uint32_t iterations,
                   size_t length) {
  std::string out(length, '\x55');
  EXPECT_EQ(Pkcs12DeriveKey(password.c_str(), id, reinterpret_cast<const uint8_t*>(salt.data()), salt.size(),
                            iterations, reinterpret_cast<uint8_t*>(out.data()), length),
            0);
  return oracle::Hex(out);
}

// The script is told to make the same 32-character cut, so passwords of any length can be
// compared. Salt and password travel as hex, which keeps arbitrary bytes intact on a command line.
std::string Reference(const std::string& password, uint8_t id, const std::string& salt, uint32_t iterations,
                      size_t length) {
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   VRN_SOURCE_DIR "/tests/p11/pkcs12_kdf_reference.py",
                                   "--cut32",
                                   std::to_string(id),
                                   oracle::Hex(salt),
                                   std::to_string(iterations),
                                   std::to_string(length)};
  // An empty password is expressed by leaving the argument out.
  if (!password.empty()) argv.push_back(oracle::Hex(password));
  std::string out = oracle::Run(argv);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// openssl's own PKCS #12 KDF, fed the BMPString with its terminator.
std::string Openssl(const std::string& password, uint8_t id, const std::string& salt, uint32_t iterations,
                    size_t length) {
  // Puts a zero byte before each password byte, so "ab" becomes 00 61 00 62 00 00 with the
  // terminator. This is a right BMPString for ASCII only; the test with other characters builds
  // its own.
  std::string bmp;
  for (char c : password) bmp += std::string(1, '\0') + c;
  bmp += std::string(2, '\0');
  std::string out =
      oracle::Run({"openssl", "kdf", "-keylen", std::to_string(length), "-kdfopt", "digest:SHA1", "-kdfopt",
                   "hexpass:" + oracle::Hex(bmp), "-kdfopt", "hexsalt:" + oracle::Hex(salt), "-kdfopt",
                   "iter:" + std::to_string(iterations), "-kdfopt", "id:" + std::to_string(id), "PKCS12KDF"});
  std::string hex;
  // The tool prints upper-case digits with separators; what stays is plain lower-case hex, the
  // form Derive returns.
  for (char c : out)
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
  return hex;
}

// Since 7 and 26 share no factor, 26 different letters pass before the sequence repeats: a, h, o,
// v, c and so on. A shorter password is a prefix of a longer one, which the tests of the cut rely
// on.
std::string Password(size_t length) {
  std::string p;
  for (size_t i = 0; i < length; ++i) p += static_cast<char>('a' + (i * 7) % 26);
  return p;
}

// The password length counts characters without the terminator; the salt and output lengths are
// bytes.
struct KdfCase {
  size_t passwordLength;
  uint8_t id;
  size_t saltLength;
  uint32_t iterations;
  size_t outLength;
};

// IDs 1 to 3 with the key, IV and MAC lengths of the PBE algorithms, around
// the 32-character cut, with one iteration and the usual 2048, a salt that
// fills no whole block and outputs of several blocks (the soft token's
// 128-byte value key).
const KdfCase kCases[] = {
    {0, 1, 8, 2048, 24},  {0, 2, 8, 2048, 8},    {0, 3, 8, 2048, 20},  {31, 1, 8, 2048, 24},
    {31, 2, 8, 2048, 8},  {31, 3, 8, 2048, 20},  {32, 1, 8, 2048, 24}, {32, 2, 8, 1, 8},
    {32, 3, 8, 2048, 20}, {40, 1, 8, 1, 24},     {40, 2, 8, 2048, 8},  {40, 3, 8, 2048, 20},
    {5, 1, 8, 1, 16},     {5, 1, 20, 8192, 128}, {31, 3, 65, 2, 100},  {12, 1, 0, 3, 41},
};

TEST(Pkcs12DeriveKey, MatchesTheRfcReference) {
  for (const KdfCase& c : kCases) {
    const std::string password = Password(c.passwordLength);
    const std::string salt = oracle::Pattern(c.saltLength, c.id + c.passwordLength);
    EXPECT_EQ(Derive(password, c.id, salt, c.iterations, c.outLength),
              Reference(password, c.id, salt, c.iterations, c.outLength))
        << "password " << c.passwordLength << " id " << int(c.id) << " salt " << c.saltLength;
  }
}

// Two purposes at once give what one at a time gives, over the same cases
// (the soft token's PIN keys are derived so).
TEST(Pkcs12DeriveKey, TwoPurposesAtOnceMatchOneAtATime) {
  for (const KdfCase& c : kCases) {
    const std::string password = Password(c.passwordLength);
    const std::string salt = oracle::Pattern(c.saltLength, c.id + c.passwordLength);
    // ID 1 and 2 are paired with 3, and 3 with 1, so the two purposes always differ and 1 and 3
    // are tried in both orders.
    const uint8_t other = c.id == 3 ? 1 : 3;
    std::string first(c.outLength, '\x55'), second(c.outLength, '\x55');
    // Both outputs share one length, password, salt and iteration count; the ID is the only thing
    // that sets them apart.
    ASSERT_EQ(Pkcs12DeriveKeys(password.c_str(), c.id, other, reinterpret_cast<const uint8_t*>(salt.data()),
                               salt.size(), c.iterations, reinterpret_cast<uint8_t*>(first.data()),
                               reinterpret_cast<uint8_t*>(second.data()), c.outLength),
              0);
    EXPECT_EQ(oracle::Hex(first), Derive(password, c.id, salt, c.iterations, c.outLength))
        << "password " << c.passwordLength << " id " << int(c.id);
    EXPECT_EQ(oracle::Hex(second), Derive(password, other, salt, c.iterations, c.outLength))
        << "password " << c.passwordLength << " id " << int(other);
  }
}

// Below the cut the derivation is openssl's too.
TEST(Pkcs12DeriveKey, MatchesOpensslBelowThirtyTwoCharacters) {
  // 31 characters and the terminator make 32, the longest password the cut leaves whole. From 32
  // characters on, the two derivations part.
  for (size_t length : {1, 8, 30, 31}) {
    const std::string password = Password(length), salt = oracle::Pattern(8, length);
    for (uint8_t id : {1, 2, 3})
      EXPECT_EQ(Derive(password, id, salt, 2048, 24), Openssl(password, id, salt, 2048, 24)) << length;
  }
}

TEST(Pkcs12DeriveKey, LongPasswordsCountTheirFirstThirtyTwoCharacters) {
  const std::string salt = oracle::Pattern(8, 3);
  const std::string forty = Password(40);
  EXPECT_EQ(Derive(forty, 1, salt, 2048, 24), Derive(forty.substr(0, 32), 1, salt, 2048, 24));
  // The other side of the cut: the 32nd character still counts. With 31 characters the terminator
  // takes that place, so the keys must differ.
  EXPECT_NE(Derive(forty.substr(0, 31), 1, salt, 2048, 24), Derive(forty.substr(0, 32), 1, salt, 2048, 24));
}

TEST(Pkcs12DeriveKey, NonAsciiPasswordsAreUtf16Characters) {
  const std::string password = "p\xc3\xa4ss\xe2\x82\xac";  // "päss€"
  const std::string salt = oracle::Pattern(8, 9);
  // Five characters and the terminator: c3 a4 becomes the single unit 00e4, and e2 82 ac becomes
  // 20ac. Widening byte by byte would give 00c3 00a4 instead.
  const std::string bmp = oracle::Unhex(
      "007000e400730073"
      "20ac0000");
  // Calls the reference's derive function directly because it takes the finished BMPString, so the
  // UTF-8 conversion under test has no part in the expected value.
  std::string expected = oracle::Run(
      {"/usr/bin/python3", "-c",
       "import sys; sys.path.insert(0, '" VRN_SOURCE_DIR "/tests/p11'); import pkcs12_kdf_reference as r; "
       "print(r.derive(bytes.fromhex('" +
           oracle::Hex(bmp) + "'), 1, bytes.fromhex('" + oracle::Hex(salt) + "'), 2048, 24).hex())"});
  // Takes off the newline that print adds.
  expected.pop_back();
  EXPECT_EQ(Derive(password, 1, salt, 2048, 24), expected);
}

TEST(Pkcs12DeriveKey, NullAndEmptyPasswordsAreAnEmptyP) {
  const std::string salt = oracle::Pattern(8, 4);
  uint8_t a[24], b[24];
  ASSERT_EQ(Pkcs12DeriveKey(nullptr, 1, reinterpret_cast<const uint8_t*>(salt.data()), 8, 2048, a, 24), 0);
  ASSERT_EQ(Pkcs12DeriveKey("", 1, reinterpret_cast<const uint8_t*>(salt.data()), 8, 2048, b, 24), 0);
  EXPECT_EQ(oracle::Hex(a, 24), oracle::Hex(b, 24));
  // An empty password adds nothing to the hash input, not even a terminator. The lone terminator
  // is a different input, which the import tries separately.
  EXPECT_EQ(oracle::Hex(a, 24), Reference("", 1, salt, 2048, 24));
}

TEST(Pkcs12DeriveKey, ZeroIterationsHashOnceAndZeroLengthDerivesNothing) {
  const std::string salt = oracle::Pattern(8, 5);
  // A count of zero behaves like one, since the first hash is made in any case.
  EXPECT_EQ(Derive("pw", 1, salt, 0, 24), Derive("pw", 1, salt, 1, 24));
  // A marker byte: a request for zero bytes must succeed and leave it as it is.
  uint8_t untouched = 0xAB;
  EXPECT_EQ(Pkcs12DeriveKey("pw", 1, reinterpret_cast<const uint8_t*>(salt.data()), 8, 2048, &untouched, 0),
            0);
  EXPECT_EQ(untouched, 0xAB);
}

TEST(Pkcs12FillRepeated, RepeatsTheSourceAndZeroesWithoutOne) {
  uint8_t out[7];
  const uint8_t src[3] = {1, 2, 3};
  // Seven bytes from a source of three: two full copies and a first byte, so the last copy is cut
  // short.
  Pkcs12FillRepeated(out, sizeof(out), src, sizeof(src));
  EXPECT_EQ(oracle::Hex(out, 7), "01020301020301");
  // The buffer still holds the pattern from above, so any byte that is not zeroed would be seen.
  Pkcs12FillRepeated(out, sizeof(out), nullptr, 0);
  EXPECT_EQ(oracle::Hex(out, 7), "00000000000000");
}

// ---- Import of openssl-made files -------------------------------------------

using pkcs12test::Bytes;

// Holds one imported file at a time: each Import replaces bytes_ and decodes into the same pfx_
// again, so an earlier file's bags must not survive in the later result.
class Pkcs12ImportTest : public pkcs12test::CPfxTest {
 protected:
  // Decodes and decrypts the file's bytes (kept in bytes_, which the
  // records point into).
  int Import(const Bytes& file, const char* password) {
    // A private copy is needed because decryption writes into it; the caller's file stays intact
    // and can be imported again with another password.
    bytes_ = file;
    // A file that does not decode gives 1 here; otherwise the result is that of the MAC check and
    // decryption.
    if (DerPkcs12DecodePfx(bytes_.data(), bytes_.size(), pfx_.get()) != kDerOk) return 1;
    return Pkcs12VerifyAndDecrypt(password, pfx_.get());
  }

  // The bags Pkcs12NextBag hands out, in order.
  std::vector<std::pair<int, Bytes>> Bags() {
    // The bytes are copied out, so the list stays valid after the next Import has replaced what
    // the records point to.
    std::vector<std::pair<int, Bytes>> out;
    size_t iterator = 0;
    int kind = 0;
    const uint8_t* data = nullptr;
    size_t length = 0;
    // The iterator must start at zero and be passed back unchanged, as it holds the place of the
    // next bag to look at. The first nonzero result ends the walk.
    while (Pkcs12NextBag(*pfx_, &kind, &data, &length, &iterator) == 0)
      out.push_back({kind, Bytes(data, data + length)});
    return out;
  }

  // The file imports to exactly the key and certificate openssl prints.
  void ExpectSameAsOpenssl(const std::string& name, const Bytes& file, const std::string& password) {
    Bytes key, cert;
    // The expected key and certificate are fetched by file name, so name must be the file that
    // maker_ wrote and file must hold its bytes.
    maker_->Nodes(name, password, &key, &cert);
    ASSERT_FALSE(key.empty()) << name;
    ASSERT_FALSE(cert.empty()) << name;
    ASSERT_EQ(Import(file, password.c_str()), 0) << name;
    const auto bags = Bags();
    ASSERT_EQ(bags.size(), 2u) << name;
    // Key bags are deciphered in place; their order among the bags is the file's.
    int keys = 0, certs = 0;
    for (const auto& [kind, bytes] : bags) {
      if (kind == kPkcs12BagKey) {
        ++keys;
        EXPECT_EQ(oracle::Hex(bytes.data(), bytes.size()), oracle::Hex(key.data(), key.size())) << name;
      } else {
        ++certs;
        EXPECT_EQ(kind, kPkcs12BagCert);
        EXPECT_EQ(bytes, cert) << name;
      }
    }
    // With exactly two bags, these counts rule out a file that gave two keys or two certificates.
    EXPECT_EQ(keys, 1);
    EXPECT_EQ(certs, 1);
  }

  // Must stay unchanged for as long as pfx_ is used, since the decoded records are pointers into
  // it.
  Bytes bytes_;
  std::unique_ptr<Pkcs12Pfx> pfx_ = std::make_unique<Pkcs12Pfx>();
};

TEST_F(Pkcs12ImportTest, LegacyExportGivesOpensslsKeyAndCertificate) {
  const Bytes file = maker_->Export("legacy.p12", "secret", {"-legacy"});
  ExpectSameAsOpenssl("legacy.p12", file, "secret");
  // Openssl puts the certificates before the key, so the first bag is the certificate.
  EXPECT_EQ(Bags()[0].second, maker_->CertDer());
}

TEST_F(Pkcs12ImportTest, EachOfTheSixAlgorithmsDecrypts) {
  // Each algorithm protects both the key and the certificate. The SHA-1 MAC is asked for
  // explicitly because openssl's default MAC is not supported.
  for (const auto& pbe : pkcs12test::kPbes) {
    const Bytes file =
        maker_->Export("pbe.p12", "pw 12", {"-keypbe", pbe.name, "-certpbe", pbe.name, "-macalg", "sha1"});
    ExpectSameAsOpenssl("pbe.p12", file, "pw 12");
  }
  // Mixed: RC4-128 keys with 3DES certificates, 2DES keys with RC2-128 ones.
  const Bytes mixed = maker_->Export(
      "mixed.p12", "pw", {"-keypbe", "PBE-SHA1-RC4-128", "-certpbe", "PBE-SHA1-3DES", "-macalg", "sha1"});
  ExpectSameAsOpenssl("mixed.p12", mixed, "pw");
  const Bytes mixed2 = maker_->Export(
      "mixed2.p12", "pw", {"-keypbe", "PBE-SHA1-2DES", "-certpbe", "PBE-SHA1-RC2-128", "-macalg", "sha1"});
  ExpectSameAsOpenssl("mixed2.p12", mixed2, "pw");
}

TEST_F(Pkcs12ImportTest, BerFilesImportLikeTheirDerForm) {
  const Bytes file = maker_->Export("ber.p12", "pw", {"-legacy"});
  Bytes key, cert;
  maker_->Nodes("ber.p12", "pw", &key, &cert);
  // The rewritten file is imported, while the expected values come from the original export: the
  // encoding may change, the contents may not. The cast of bags and their order stay the same,
  // certificate first.
  ASSERT_EQ(Import(pkcs12test::BerRewrite(file, 33), "pw"), 0);
  const auto bags = Bags();
  ASSERT_EQ(bags.size(), 2u);
  EXPECT_EQ(bags[0].second, cert);
  EXPECT_EQ(bags[1].second, key);
}

TEST_F(Pkcs12ImportTest, PasswordsUpToThirtyOneCharactersAndNonAscii) {
  // The longest password that escapes the cut, one with two- and three-byte UTF-8 characters, and
  // one of a single character.
  for (const std::string& password :
       {std::string(31, 'x'), std::string("p\xc3\xa4ss\xe2\x82\xac"), std::string("1")}) {
    const Bytes file = maker_->Export("pw.p12", password, {"-legacy"});
    ExpectSameAsOpenssl("pw.p12", file, password);
  }
}

// NSS is a second producer: pk12util writes the key first, a 16-byte salt
// and 600,000 iterations.
TEST_F(Pkcs12ImportTest, NssExportImports) {
  // NSS needs a key to export, so an openssl file is first imported into a new database. The name
  // given here is how pk12util finds the key again below.
  maker_->Export("to-nss.p12", "pw", {"-legacy", "-name", "nsskey"});
  const std::string db = "sql:" + maker_->Path("nssdb");
  std::filesystem::create_directory(maker_->Path("nssdb"));
  // The helper reports a failed command by this text instead of by its output.
  ASSERT_NE(oracle::Run({"certutil", "-N", "-d", db, "--empty-password"}), "<failed>");
  ASSERT_NE(oracle::Run({"pk12util", "-i", maker_->Path("to-nss.p12"), "-d", db, "-W", "pw", "-K", ""}),
            "<failed>");
  // The key cipher, certificate cipher and MAC are named so that the file uses the older
  // algorithms this code supports. The new password also shows that the file was protected afresh.
  ASSERT_NE(oracle::Run({"pk12util", "-o", maker_->Path("nss.p12"), "-n", "nsskey", "-d", db, "-W", "nss pw",
                         "-K", "", "-c", "PKCS #12 V2 PBE With SHA-1 And 3KEY Triple DES-CBC", "-C",
                         "PKCS #12 V2 PBE With SHA-1 And 40 Bit RC2 CBC", "-M", "SHA-1"}),
            "<failed>");
  const Bytes file = pkcs12test::ToBytes(testsupport::ReadFile(maker_->Path("nss.p12")));
  ExpectSameAsOpenssl("nss.p12", file, "nss pw");
  EXPECT_EQ(pfx_->macData.salt.length, 16u);
}

// The derivation keeps 32 characters, terminator counted; openssl keeps
// them all. Its files with such passwords import: the whole password is
// tried once the cut one fails the MAC. Only the right password opens them.
TEST_F(Pkcs12ImportTest, LongPasswordsOfOtherToolsImportWhole) {
  for (size_t length : {31, 32, 33, 40, 64, 100}) {
    const std::string password = Password(length);
    const std::string name = "long" + std::to_string(length) + ".p12";
    const Bytes file = maker_->Export(name, password, {"-legacy"});
    ExpectSameAsOpenssl(name, file, password);
    // At 32 characters the prefix would be the password itself. Beyond that it gives the same cut
    // form as the whole password, but openssl's MAC covers all the characters, so it must fail.
    if (length > 32) {
      EXPECT_EQ(Import(file, password.substr(0, 32).c_str()), kPkcs12MacMismatch) << length;
    }
    // Changes the last character, with z turned into a so that the result always differs. From 33
    // characters on, the cut form stays the same, so the refusal has to come from the attempt with
    // the whole password.
    std::string other = password;
    other.back() = other.back() == 'z' ? 'a' : 'z';
    EXPECT_EQ(Import(file, other.c_str()), kPkcs12MacMismatch) << length;
  }
}

// A file whose MAC was keyed with the cut form still imports with the long
// password (the cut form comes first), and not with a password that only
// shares its first 31 characters.
TEST_F(Pkcs12ImportTest, LongPasswordsInTheCutFormImport) {
  for (size_t length : {32, 40}) {
    const std::string password = Password(length);
    // Nothing is encrypted, so the password matters for the MAC alone and the file can be moved to
    // the cut form by replacing just that.
    const Bytes plain =
        maker_->Export("cut.p12", password, {"-keypbe", "NONE", "-certpbe", "NONE", "-macalg", "sha1"});
    ASSERT_FALSE(plain.empty());
    const std::string remac =
        oracle::Run({"/usr/bin/python3", VRN_SOURCE_DIR "/tests/p11/pkcs12_remac.py", oracle::Hex(password)},
                    std::string(plain.begin(), plain.end()));
    const Bytes file(remac.begin(), remac.end());
    // Replacing the MAC keeps the size. A different size means the script failed, and its output
    // is then shown.
    ASSERT_EQ(file.size(), plain.size()) << remac;
    EXPECT_EQ(Import(plain, password.c_str()), 0) << "openssl's own MAC, whole: " << length;
    EXPECT_EQ(Import(file, password.c_str()), 0) << length;
    EXPECT_EQ(Bags().size(), 2u) << length;
    // Ends in a character that Password never produces, so it differs within the part that the cut
    // keeps.
    std::string other = password.substr(0, 31) + "#";
    EXPECT_EQ(Import(file, other.c_str()), kPkcs12MacMismatch) << length;
  }
}

// The fuzz seeds: one iteration everywhere (-noiter -nomaciter), a safe
// without encryption, a BER form; each gives its key and certificate.
TEST_F(Pkcs12ImportTest, SeedFilesImport) {
  for (const char* name : {"legacy.p12", "rc4.p12", "rc2.p12", "nocert-enc.p12", "legacy-ber.p12"}) {
    const Bytes file = pkcs12test::ToBytes(
        testsupport::ReadFile(std::string(VRN_SOURCE_DIR) + "/tests/fixtures/pkcs12/" + name));
    ASSERT_EQ(Import(file, "pw"), 0) << name;
    EXPECT_EQ(pfx_->macData.iterations.value, 1u) << name;
    const auto bags = Bags();
    ASSERT_EQ(bags.size(), 2u) << name;
    // True when exactly one of the two is a key, whichever comes first.
    EXPECT_TRUE((bags[0].first == kPkcs12BagKey) != (bags[1].first == kPkcs12BagKey)) << name;
  }
}

TEST_F(Pkcs12ImportTest, WrongPasswordIsTheMacMismatch) {
  const Bytes file = maker_->Export("wrong.p12", "right", {"-legacy"});
  EXPECT_EQ(Import(file, "wrong"), kPkcs12MacMismatch);
  // An empty or null password has its own two forms, with and without the terminator; neither may
  // open a file that has a real password.
  EXPECT_EQ(Import(file, ""), kPkcs12MacMismatch);
  EXPECT_EQ(Import(file, nullptr), kPkcs12MacMismatch);
  // The MAC is checked before any contents are taken out, so a refused password leaves no bags
  // behind.
  EXPECT_EQ(pfx_->bagCount, 0u);
}

// openssl writes the empty password as a lone terminator; that form is
// tried after the empty one fails.
TEST_F(Pkcs12ImportTest, OpensslsEmptyPasswordImports) {
  const Bytes file = maker_->Export("empty.p12", "", {"-legacy"});
  ExpectSameAsOpenssl("empty.p12", file, "");
  // Null must behave like the empty string, including the second attempt with the terminator.
  ASSERT_EQ(Import(file, nullptr), 0);
  EXPECT_EQ(Bags().size(), 2u);
  // The attempt with the lone terminator belongs to empty passwords; a wrong one must not slip
  // through by it.
  EXPECT_EQ(Import(file, "x"), kPkcs12MacMismatch);
}

// The OpenSSL 3 default (SHA-256 MAC, PBES2 with AES) and a SHA-1 MAC over
// PBES2 safes are unsupported, never a wrong password; the trace says why.
TEST_F(Pkcs12ImportTest, ModernFilesAreUnsupportedNotABadPassword) {
  testsupport::TempTree tree;
  const std::string trace = tree.Path("trace.txt");
  TraceSetFile(trace.c_str());
  const Bytes modern = maker_->Export("default.p12", "pw", {});
  EXPECT_EQ(Import(modern, "pw"), kPkcs12Unsupported);
  // Without a supported MAC the password cannot be judged, so right and wrong ones get the same
  // answer.
  EXPECT_EQ(Import(modern, "not the password"), kPkcs12Unsupported);
  const Bytes pbes2 = maker_->Export("pbes2.p12", "pw", {"-macalg", "sha1"});
  EXPECT_EQ(Import(pbes2, "pw"), kPkcs12Unsupported);
  // This file's SHA-1 MAC can be checked, so a wrong password is recognised as such; with the
  // right one the import gets as far as the safes and stops at their encryption.
  EXPECT_EQ(Import(pbes2, "wrong"), kPkcs12MacMismatch);
  TraceSetFile(nullptr);
  const std::string text = testsupport::ReadFile(trace);
  EXPECT_NE(text.find("PKCS12 - Unsupported mac algorithm 2.16.840.1.101.3.4.2.1"), std::string::npos)
      << text;
  EXPECT_NE(text.find("PKCS12 - Unknown encryption algorithm"), std::string::npos);
  // Both searches must find the same place, so no "bad pin" comes before the first unknown
  // algorithm line. The imports up to there must not have blamed the password.
  EXPECT_EQ(text.find("bad pin", text.find("Unknown encryption algorithm")), text.find("bad pin"));
  // The password itself must not appear in the trace.
  EXPECT_EQ(text.find("pw"), std::string::npos);
}

// The key derivation is what a file with 2^32 - 1 iterations would hold
// the caller for; such counts are refused before deriving.
TEST(Pkcs12PbeDecrypt, HugeIterationCountsAreUnsupported) {
  Pkcs12AlgorithmInfo algorithm{};
  std::strcpy(algorithm.oid.text, "1.2.840.113549.1.12.1.3");
  const uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  algorithm.salt = {salt, sizeof(salt)};
  // One above the limit, the smallest count that is refused for its size.
  algorithm.iterations = {kPkcs12MaxIterations + 1, true};
  uint8_t data[16] = {};
  size_t length = sizeof(data);
  EXPECT_EQ(Pkcs12PbeDecrypt("pw", algorithm, data, &length), kPkcs12Unsupported);
  algorithm.iterations = {1, true};
  // Triple DES works on blocks of 8 bytes, so 15 bytes cannot be a ciphertext. The count is back
  // to 1 by now, which leaves the length as the cause.
  length = 15;
  EXPECT_NE(Pkcs12PbeDecrypt("pw", algorithm, data, &length), 0);
  // Zero is a multiple of 8, but padding takes at least one byte, so a valid ciphertext is never
  // empty.
  length = 0;
  EXPECT_NE(Pkcs12PbeDecrypt("pw", algorithm, data, &length), 0);
  // PBES2, which is not among the six supported algorithms. Count and length are both acceptable
  // here, so only the identifier can be the reason.
  std::strcpy(algorithm.oid.text, "1.2.840.113549.1.5.13");
  length = sizeof(data);
  EXPECT_EQ(Pkcs12PbeDecrypt("pw", algorithm, data, &length), kPkcs12Unsupported);
}

// The ciphers against openssl's own: data enciphered by `openssl enc` with
// the key and IV the derivation gives.
TEST(Pkcs12PbeDecrypt, BlockCiphersDropTheirPaddingAndRc4KeepsTheLength) {
  // The block flag tells whether the cipher takes an IV and pads its data; the two RC4 variants do
  // neither.
  struct Case {
    const char* oid;
    const char* cipher;
    size_t keyLength;
    bool block;
  };
  const Case cases[] = {{"1.2.840.113549.1.12.1.1", "rc4", 16, false},
                        {"1.2.840.113549.1.12.1.2", "rc4-40", 5, false},
                        {"1.2.840.113549.1.12.1.3", "des-ede3-cbc", 24, true},
                        {"1.2.840.113549.1.12.1.4", "des-ede-cbc", 16, true},
                        {"1.2.840.113549.1.12.1.5", "rc2-cbc", 16, true},
                        {"1.2.840.113549.1.12.1.6", "rc2-40-cbc", 5, true}};
  const std::string salt = oracle::Pattern(8, 77);
  // 37 bytes are four blocks of 8 and five bytes more. The block ciphers pad with three bytes to
  // 40, which decryption must take off again, while RC4 stays at 37.
  const std::string plain = oracle::Pattern(37, 78);
  for (const Case& c : cases) {
    uint8_t key[24], iv[8];
    // ID 1 gives the key and ID 2 the IV. Password, salt and the count of 5 must be the same as in
    // the algorithm record below, or the decryption would derive another key.
    ASSERT_EQ(Pkcs12DeriveKey("pw", 1, reinterpret_cast<const uint8_t*>(salt.data()), 8, 5, key, c.keyLength),
              0);
    ASSERT_EQ(Pkcs12DeriveKey("pw", 2, reinterpret_cast<const uint8_t*>(salt.data()), 8, 5, iv, 8), 0);
    std::vector<std::string> argv = {
        "openssl", "enc", "-e", "-" + std::string(c.cipher), "-K", oracle::Hex(key, c.keyLength)};
    if (c.block) argv.insert(argv.end(), {"-iv", oracle::Hex(iv, 8)});
    // RC4 and RC2 are in OpenSSL's legacy provider. Once a provider is named, the default one is
    // no longer loaded by itself, so it is named too.
    argv.insert(argv.end(), {"-provider", "legacy", "-provider", "default"});
    std::string cipher = oracle::Run(argv, plain);
    ASSERT_NE(cipher, "<failed>") << c.cipher;
    Pkcs12AlgorithmInfo algorithm{};
    std::strcpy(algorithm.oid.text, c.oid);
    algorithm.salt = {reinterpret_cast<const uint8_t*>(salt.data()), 8};
    algorithm.iterations = {5, true};
    // Goes in as the length of the ciphertext and comes back as that of the plaintext; the data is
    // deciphered in place, so bytes beyond it are leftovers.
    size_t length = cipher.size();
    ASSERT_EQ(Pkcs12PbeDecrypt("pw", algorithm, reinterpret_cast<uint8_t*>(cipher.data()), &length), 0)
        << c.oid;
    EXPECT_EQ(cipher.substr(0, length), plain) << c.cipher;
  }
}

// Only key bags and x509 certificate bags come out; an sdsi certificate,
// a CRL, a secret and a still shrouded key are skipped.
TEST(Pkcs12NextBag, SkipsBagsThatAreNeitherKeysNorX509Certificates) {
  auto pfx = std::make_unique<Pkcs12Pfx>();
  // Three separate buffers, so that the returned pointer alone tells which bag was handed out.
  const uint8_t k[] = {1}, c[] = {2}, s[] = {3};
  pfx->bags[0].kind = kPkcs12BagCert;
  std::strcpy(pfx->bags[0].certId.text, "1.2.840.113549.1.9.22.2");
  pfx->bags[0].certificate = {s, 1};
  pfx->bags[1].kind = kPkcs12BagKey;
  pfx->bags[1].value = {k, 1};
  pfx->bags[2].kind = kPkcs12BagCrl;
  pfx->bags[3].kind = kPkcs12BagShroudedKey;
  pfx->bags[4].kind = kPkcs12BagSecret;
  pfx->bags[5].kind = kPkcs12BagCert;
  std::strcpy(pfx->bags[5].certId.text, kPkcs12X509Certificate);
  pfx->bags[5].certificate = {c, 1};
  pfx->bagCount = 6;
  size_t iterator = 0;
  int kind = 0;
  const uint8_t* data = nullptr;
  size_t length = 0;
  ASSERT_EQ(Pkcs12NextBag(*pfx, &kind, &data, &length, &iterator), 0);
  EXPECT_EQ(kind, kPkcs12BagKey);
  EXPECT_EQ(data, k);
  // Bag 0 was passed over and bag 1 returned, so the next search starts at index 2.
  EXPECT_EQ(iterator, 2u);
  // Passes over the CRL, the shrouded key and the secret at 2, 3 and 4 to reach the x509
  // certificate at 5.
  ASSERT_EQ(Pkcs12NextBag(*pfx, &kind, &data, &length, &iterator), 0);
  EXPECT_EQ(kind, kPkcs12BagCert);
  EXPECT_EQ(data, c);
  // The end of the bags is reported by this same code, so after a successful import it means no
  // more bags, not a failure.
  EXPECT_EQ(Pkcs12NextBag(*pfx, &kind, &data, &length, &iterator), kPkcs12Unsupported);
}

}  // namespace
