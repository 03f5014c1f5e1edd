/*
 * Tests CObject, an object described by PKCS #11 attributes: the default tables per class and
 * type, which templates are accepted, which values are derived from others, and who may read or
 * modify the result. Most objects here are built by Create, which turns a vector of CK_ATTRIBUTE
 * into a CAttributes list and passes it to CreateFromTemplate; the getters then read the result
 * back. Stored records go in through LoadRecords instead. The certificate tests have the openssl
 * tool make a certificate, and one of them also lets openssl's parser say which bytes are the
 * serial, issuer and subject.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "common/base/trace.h"
#include "common/der/der_certificate.h"
#include "p11/object.h"
#include "tests/common/test_rsa_keys.h"
#include "tests/support/support.h"

namespace {

// The entry keeps the pointer it is given, so the value must live until the template has been
// used. CK_ATTRIBUTE has no const pointer, hence the cast.
CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length) {
  return {type, const_cast<void*>(value), length};
}

// An error from SetTemplate is returned before the object is touched. The vector is taken by value
// because SetTemplate is given a pointer to non-const entries. Without an origin the object counts
// as created by the caller, not generated.
CK_RV Create(CObject& object, std::vector<CK_ATTRIBUTE> t, ObjectOrigin origin = ObjectOrigin::kCreated) {
  CAttributes list;
  CK_RV rv = list.SetTemplate(t.data(), t.size());
  if (rv != CKR_OK) return rv;
  return object.CreateFromTemplate(list, origin);
}

// The row count and the type of the last row together pin the end of a table: an attribute added,
// dropped or moved to the end shows up in one of them.
struct TableCase {
  CK_OBJECT_CLASS cls;
  CK_ULONG type;
  size_t rows;
  CK_ATTRIBUTE_TYPE last;
};

TEST(ObjectDefaults, TablesForEachClassAndType) {
  const TableCase cases[] = {
      {CKO_DATA, 0, 13, CKA_VALUE},
      {CKO_DATA, CKK_DES, 13, CKA_VALUE},  // the type does not matter for data
      {CKO_CERTIFICATE, CKC_X_509, 16, CKA_VALUE},
      {CKO_PUBLIC_KEY, CKK_RSA, 24, CKA_PUBLIC_EXPONENT},
      {CKO_PRIVATE_KEY, CKK_RSA, 32, CKA_COEFFICIENT},
      {CKO_SECRET_KEY, CKK_GENERIC_SECRET, 27, CKA_VALUE_LEN},
      {CKO_SECRET_KEY, CKK_RC2, 27, CKA_VALUE_LEN},
      {CKO_SECRET_KEY, CKK_RC4, 27, CKA_VALUE_LEN},
      {CKO_SECRET_KEY, CKK_DES, 26, CKA_VALUE},
      {CKO_SECRET_KEY, CKK_DES3, 26, CKA_VALUE},
  };
  for (const TableCase& c : cases) {
    size_t rows = 0;
    // The table is borrowed and its length comes back through rows; a class and type without a
    // table would give null, which must stop the test before the rows are read.
    const AttributeEntry* table = ObjectDefaultTable(c.cls, c.type, &rows);
    ASSERT_NE(table, nullptr) << c.cls << "/" << c.type;
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(table[rows - 1].type, c.last);
    // The common head of every table.
    const CK_ATTRIBUTE_TYPE head[] = {CKA_CLASS,        CKA_TOKEN,    CKA_PRIVATE,
                                      CKA_MODIFIABLE,   CKA_LABEL,    CKA_X_CARD_REF,
                                      CKA_X_CARD_INDEX, CKA_X_ACCESS, CKA_X_POSITION};
    // Compared position by position, so the order of the head counts and not just its content:
    // CKA_CLASS must be row 0, CKA_TOKEN row 1, up to CKA_X_POSITION in row 8.
    for (size_t i = 0; i < std::size(head); ++i) EXPECT_EQ(table[i].type, head[i]);
    EXPECT_EQ(table[0].length, CK_UNAVAILABLE_INFORMATION);  // the class is required
    EXPECT_EQ(table[0].flags, kAttrPublic | kAttrFixed);
    for (size_t i = 0; i < rows; ++i) {
      // Secret components are flagged sensitive, never public.
      if (table[i].flags & kAttrSensitive) {
        EXPECT_FALSE(table[i].flags & kAttrPublic) << table[i].type;
      }
    }
  }
  // Pairs that have no default table, so loading the defaults reports a bad value. The braced list
  // needs one element type throughout, which is why the zero is written as 0UL.
  for (auto [cls, type] : {std::pair{CKO_SECRET_KEY, CKK_DES2}, std::pair{CKO_PUBLIC_KEY, CKK_DSA},
                           std::pair{CKO_X_PKCS12, 0UL}, std::pair{CKO_CERTIFICATE, CKC_X_509_ATTR_CERT}}) {
    CObject object;
    EXPECT_EQ(object.LoadDefaults(cls, type), CKR_ATTRIBUTE_VALUE_INVALID);
  }
}

// The class is needed first, then the type that goes with it: a has no class, b is a certificate
// without a certificate type, and c is a secret key without a key type. Each attempt gets its own
// object, so nothing left by one failure can influence the next.
TEST(Object, RequiredClassAndTypes) {
  const CK_ULONG cert = CKO_CERTIFICATE, key = CKO_SECRET_KEY, x509 = CKC_X_509;
  CObject a, b, c, d;
  EXPECT_EQ(Create(a, {Attr(CKA_LABEL, "x", 1)}), CKR_TEMPLATE_INCOMPLETE);
  EXPECT_EQ(Create(b, {Attr(CKA_CLASS, &cert, sizeof(cert))}), CKR_TEMPLATE_INCOMPLETE);
  EXPECT_EQ(Create(c, {Attr(CKA_CLASS, &key, sizeof(key))}), CKR_TEMPLATE_INCOMPLETE);
  // Given empty, a class or a type is not given.
  CObject e, f;
  EXPECT_EQ(Create(e, {Attr(CKA_CLASS, nullptr, 0)}), CKR_TEMPLATE_INCOMPLETE);
  EXPECT_EQ(Create(f, {Attr(CKA_CLASS, &key, sizeof(key)), Attr(CKA_KEY_TYPE, nullptr, 0)}),
            CKR_TEMPLATE_INCOMPLETE);

  testsupport::TempTree tree;
  const std::string path = tree.Path("trace.txt");
  TraceSetFile(path.c_str());
  // Class and type are both present here, so the same error code now comes from the missing
  // CKA_VALUE. The return value cannot tell the two apart; the trace text can.
  EXPECT_EQ(
      Create(d, {Attr(CKA_CLASS, &cert, sizeof(cert)), Attr(CKA_CERTIFICATE_TYPE, &x509, sizeof(x509))}),
      CKR_TEMPLATE_INCOMPLETE);
  // The trace leaves the file before it is read back and before the tree that holds it goes out of
  // scope.
  TraceSetFile(nullptr);
  const std::string trace = testsupport::ReadFile(path);
  EXPECT_NE(trace.find("Attributes - Type CKA_VALUE is not valid"), std::string::npos) << trace;
  EXPECT_NE(trace.find("Object - Object not valid"), std::string::npos);
}

TEST(Object, TypesOutsideTheTableAndBadValues) {
  const CK_ULONG data = CKO_DATA;
  const uint32_t shortNumber = 0;
  CObject a, b;
  // CKA_MODULUS belongs to RSA keys and has no row in the data table, so the type is refused
  // whatever its value.
  EXPECT_EQ(Create(a, {Attr(CKA_CLASS, &data, sizeof(data)), Attr(CKA_MODULUS, "m", 1)}),
            CKR_ATTRIBUTE_TYPE_INVALID);
  CAttributes list;
  CK_ATTRIBUTE t[] = {Attr(CKA_CLASS, &data, sizeof(data))};
  ASSERT_EQ(list.SetTemplate(t, 1), CKR_OK);
  // A value that only a file record could have carried.
  ASSERT_EQ(list.AddEntry({CKA_TOKEN, 0, &shortNumber, 4}), CKR_OK);
  // CKA_TOKEN does have a row, so the complaint is about the value: a CK_BBOOL is one byte and
  // this entry has four. AddEntry puts it in the list without going through SetTemplate.
  EXPECT_EQ(b.CreateFromTemplate(list), CKR_ATTRIBUTE_VALUE_INVALID);
}

// What an RSA private key must bring depends on where it lives and whether it may leave. A session
// key passes with modulus and private exponent, a token key with both primes and the public
// exponent, even without a modulus, and a token key with CKA_EXTRACTABLE false passes with no
// components. The one-byte values show that presence is tested, not whether the numbers form a
// key.
TEST(Object, RsaPrivateKeyComponents) {
  const CK_ULONG priv = CKO_PRIVATE_KEY, rsa = CKK_RSA;
  const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  struct Case {
    const char* what;
    std::vector<CK_ATTRIBUTE> extra;
    CK_RV expected;
  } cases[] = {
      {"session key with modulus and private exponent",
       {Attr(CKA_MODULUS, "n", 1), Attr(CKA_PRIVATE_EXPONENT, "d", 1)},
       CKR_OK},
      {"session key with modulus only", {Attr(CKA_MODULUS, "n", 1)}, CKR_TEMPLATE_INCOMPLETE},
      {"extractable token key without exponent and primes",
       {Attr(CKA_TOKEN, &yes, 1), Attr(CKA_MODULUS, "n", 1), Attr(CKA_PUBLIC_EXPONENT, "e", 1)},
       CKR_TEMPLATE_INCOMPLETE},
      {"extractable token key with primes",
       {Attr(CKA_TOKEN, &yes, 1), Attr(CKA_PRIME_1, "p", 1), Attr(CKA_PRIME_2, "q", 1),
        Attr(CKA_PUBLIC_EXPONENT, "e", 1)},
       CKR_OK},
      {"unextractable token key without components",
       {Attr(CKA_TOKEN, &yes, 1), Attr(CKA_EXTRACTABLE, &no, 1)},
       CKR_OK},
  };
  for (const Case& c : cases) {
    std::vector<CK_ATTRIBUTE> t = {Attr(CKA_CLASS, &priv, sizeof(priv)),
                                   Attr(CKA_KEY_TYPE, &rsa, sizeof(rsa))};
    t.insert(t.end(), c.extra.begin(), c.extra.end());
    CObject key;
    EXPECT_EQ(Create(key, t), c.expected) << c.what;
    if (c.expected == CKR_OK) {
      // None of the accepted templates gives a coefficient, yet the default table ends with that
      // row. It must therefore have been removed, so that a missing component is not mistaken for
      // an empty one.
      EXPECT_FALSE(key.Has(CKA_COEFFICIENT)) << "missing components are taken out";
    }
  }
}

// An RSA key object keeps its Montgomery contexts: the same at every call
// while its values stay, new ones once they are rewritten (as a token's
// reading may), and the old ones whole for whoever still holds them.
TEST(Object, RsaContextsFollowTheValues) {
  rsatest::Key key, other;
  ASSERT_TRUE(rsatest::LoadKey(rsatest::FixturePath("key1024.pem"), &key));
  ASSERT_TRUE(rsatest::LoadKey(rsatest::FixturePath("key2048.pem"), &other));
  const CK_ULONG priv = CKO_PRIVATE_KEY, rsa = CKK_RSA;
  std::vector<CK_ATTRIBUTE> t = {Attr(CKA_CLASS, &priv, sizeof(priv)), Attr(CKA_KEY_TYPE, &rsa, sizeof(rsa))};
  // The record's type and value arrays run in parallel, so index i gives an attribute and its
  // bytes.
  for (unsigned i = 0; i < kRsaValueCount; ++i)
    t.push_back(Attr(key.record.type[i], key.record.value[i].data, key.record.value[i].length));
  CObject object;
  ASSERT_EQ(Create(object, t), CKR_OK);
  const std::shared_ptr<const CRsaKeyContexts> first = object.RsaContexts();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->Match(&key.record));
  // Pointer equality, not equal content: the second call must return the stored contexts instead
  // of building them again.
  EXPECT_EQ(object.RsaContexts(), first);
  ASSERT_EQ(object.SetValue(CKA_LABEL, "a label", 7), CKR_OK);
  EXPECT_EQ(object.RsaContexts(), first) << "a value the contexts are not made of";
  for (RsaKeyValueIndex i : {kRsaModulus, kRsaPrime1, kRsaPrime2}) {
    // Holding the old contexts keeps their memory in use, so the new ones cannot land at the same
    // address and make the comparison below fail by chance.
    const std::shared_ptr<const CRsaKeyContexts> before = object.RsaContexts();
    // The values are replaced one at a time, so for two rounds the object mixes two keys. Contexts
    // must still be made for such a mix, and a change to any of the three values must renew them.
    ASSERT_EQ(object.SetValue(other.record.type[i], other.record.value[i].data, other.record.value[i].length),
              CKR_OK);
    const std::shared_ptr<const CRsaKeyContexts> after = object.RsaContexts();
    ASSERT_NE(after, nullptr);
    EXPECT_NE(after, before) << i;
    EXPECT_EQ(object.RsaContexts(), after) << i;
  }
  // The exponents and the remaining components are still those of the first key. The match
  // therefore rests on the modulus and the two primes, the values the contexts are made of.
  EXPECT_TRUE(object.RsaContexts()->Match(&other.record));
  EXPECT_TRUE(first->Match(&key.record));
}

TEST(Object, DependentValues) {
  const CK_ULONG pub = CKO_PUBLIC_KEY, secret = CKO_SECRET_KEY, rsa = CKK_RSA, rc4 = CKK_RC4;
  // 0xC3 has its top bit set, so the 128 bytes make a number of exactly 128 * 8 = 1024 bits, with
  // no leading zero bits to take off.
  const std::string modulus(128, '\xC3');
  CObject key;
  ASSERT_EQ(Create(key, {Attr(CKA_CLASS, &pub, sizeof(pub)), Attr(CKA_KEY_TYPE, &rsa, sizeof(rsa)),
                         Attr(CKA_MODULUS, modulus.data(), modulus.size()),
                         Attr(CKA_PUBLIC_EXPONENT, "\x01\x00\x01", 3)}),
            CKR_OK);
  CK_ULONG bits = 0;
  ASSERT_EQ(key.GetULong(CKA_MODULUS_BITS, &bits), CKR_OK);
  EXPECT_EQ(bits, 1024u);
  CObject rc4Key;
  ASSERT_EQ(Create(rc4Key, {Attr(CKA_CLASS, &secret, sizeof(secret)), Attr(CKA_KEY_TYPE, &rc4, sizeof(rc4)),
                            Attr(CKA_VALUE, "0123456789abcdef", 16)}),
            CKR_OK);
  CK_ULONG valueLength = 0;
  // The template gave no CKA_VALUE_LEN; it is filled in from the 16 bytes of CKA_VALUE.
  ASSERT_EQ(rc4Key.GetULong(CKA_VALUE_LEN, &valueLength), CKR_OK);
  EXPECT_EQ(valueLength, 16u);
}

TEST(Object, OnlyGeneratedKeysWereAlwaysSensitiveOrNeverExtractable) {
  const CK_ULONG secret = CKO_SECRET_KEY, des = CKK_DES;
  const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  // Both rounds use the same sensitive, unextractable template and differ only in origin, so the
  // origin alone decides the two history attributes.
  for (ObjectOrigin origin : {ObjectOrigin::kCreated, ObjectOrigin::kGenerated}) {
    CObject key;
    ASSERT_EQ(
        Create(key,
               {Attr(CKA_CLASS, &secret, sizeof(secret)), Attr(CKA_KEY_TYPE, &des, sizeof(des)),
                Attr(CKA_VALUE, "8bytes!!", 8), Attr(CKA_SENSITIVE, &yes, 1), Attr(CKA_EXTRACTABLE, &no, 1)},
               origin),
        CKR_OK);
    const CK_BBOOL expected = origin == ObjectOrigin::kGenerated ? CK_TRUE : CK_FALSE;
    EXPECT_TRUE(key.EqualsBool(CKA_ALWAYS_SENSITIVE, expected));
    EXPECT_TRUE(key.EqualsBool(CKA_NEVER_EXTRACTABLE, expected));
  }
  // A caller cannot claim it either.
  CObject claimed;
  // The claim is not an error: creation succeeds and the two given values are replaced by false.
  ASSERT_EQ(Create(claimed, {Attr(CKA_CLASS, &secret, sizeof(secret)), Attr(CKA_KEY_TYPE, &des, sizeof(des)),
                             Attr(CKA_VALUE, "8bytes!!", 8), Attr(CKA_ALWAYS_SENSITIVE, &yes, 1),
                             Attr(CKA_NEVER_EXTRACTABLE, &yes, 1)}),
            CKR_OK);
  EXPECT_TRUE(claimed.EqualsBool(CKA_ALWAYS_SENSITIVE, CK_FALSE));
  EXPECT_TRUE(claimed.EqualsBool(CKA_NEVER_EXTRACTABLE, CK_FALSE));
}

TEST(Object, LoadRecordsTakesBothNumberOrders) {
  for (const std::vector<unsigned char>& value :
       {std::vector<unsigned char>{0, 0, 0, 3}, std::vector<unsigned char>{3, 0, 0, 0}}) {
    // A record is a four-byte type, a second four-byte word, a four-byte length and then the
    // value. Here type 0 is CKA_CLASS with a value of 4 bytes, and the label record below has type
    // 3 and length 2. The headers are big-endian in both rounds; only the byte order of the class
    // value changes, and both must read as 3, CKO_PRIVATE_KEY.
    std::vector<unsigned char> records = {0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 4};
    records.insert(records.end(), value.begin(), value.end());
    const unsigned char label[] = {0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 2, 'o', 'k'};
    records.insert(records.end(), label, label + sizeof(label));
    CObject object;
    ASSERT_EQ(object.LoadRecords(2, records.data(), records.size()), CKR_OK);
    EXPECT_TRUE(object.EqualsULong(CKA_CLASS, CKO_PRIVATE_KEY));
    EXPECT_TRUE(object.Equals(CKA_LABEL, "ok", 2));
    CObject truncated;
    // The two records take 16 + 14 = 30 bytes. With 29, the label still announces two bytes but
    // one is left, so loading must fail instead of reading past the end.
    EXPECT_NE(truncated.LoadRecords(2, records.data(), records.size() - 1), CKR_OK);
  }
}

// Reading and modifying are separate rights: access 0x20004 with mask 0x01 may modify but not
// read. Login can matter too, as 0x10001 with mask 0x01 is readable only when logged in.
TEST(Object, AccessWord) {
  struct Case {
    CK_ULONG access;
    unsigned char mask;
    bool loggedIn, read, modify;
  } cases[] = {
      {0x00000, 0x00, false, true, false},  {0x00001, 0x01, false, true, false},
      {0x00001, 0x02, false, false, false}, {0x00080, 0x02, false, true, false},
      {0x10001, 0x01, false, false, false}, {0x10001, 0x01, true, true, false},
      {0x20001, 0x01, false, true, true},   {0x20000, 0x01, false, false, false},
      {0x20004, 0x01, false, false, true},  {0x00000, 0x80, false, false, true},
      {0x00000, 0xFF, false, true, true},
  };
  const CK_ULONG data = CKO_DATA;
  for (const Case& c : cases) {
    CObject object;
    ASSERT_EQ(Create(object,
                     {Attr(CKA_CLASS, &data, sizeof(data)), Attr(CKA_X_ACCESS, &c.access, sizeof(c.access))}),
              CKR_OK);
    EXPECT_EQ(object.MayRead(c.mask, c.loggedIn), c.read) << std::hex << c.access << "/" << int(c.mask);
    // Modifying is asked without login in all cases, so loggedIn belongs to the read column alone.
    // The mask is printed as int because an unsigned char would come out as a character.
    EXPECT_EQ(object.MayModify(c.mask, false), c.modify) << std::hex << c.access << "/" << int(c.mask);
  }
}

// ---- certificates, checked against openssl ----------------------------------------

std::string Run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  // The exit status is not looked at. A command that fails shows as missing output, which
  // ParseWithOpenssl turns into an empty view.
  pclose(pipe);
  return out;
}

// The DER bytes of the certificate body's elements, as openssl's parser
// sees them: serial, issuer and subject.
struct OpensslView {
  // Whole elements, tag and length bytes included; all three are empty if the parse found too few
  // elements.
  std::string serial, issuer, subject;
};

// Openssl reads the file at path while the elements are cut out of der, so both must hold the same
// certificate.
OpensslView ParseWithOpenssl(const std::string& der, const std::string& path) {
  // Depth-2 elements of the certificate: [0] version, serial, algorithm,
  // issuer, validity, subject, ...
  std::istringstream lines(Run("openssl asn1parse -inform DER -in " + path));
  std::vector<std::string> depth2;
  std::string line;
  while (std::getline(lines, line)) {
    size_t offset = 0, header = 0, length = 0;
    int depth = 0;
    // A line such as "13:d=2 hl=2 l= 10 prim: INTEGER" gives offset 13, header 2 and length 10, so
    // the element is the 12 bytes from offset 13. Lines that do not fit the pattern are passed
    // over.
    if (std::sscanf(line.c_str(), " %zu:d=%d hl=%zu l=%zu", &offset, &depth, &header, &length) == 4 &&
        depth == 2) {
      depth2.push_back(der.substr(offset, header + length));
    }
  }
  // Index 5 is used below, so six elements are the least that will do. Deeper elements were
  // filtered out; later ones at depth 2 come after the subject and do not shift it.
  if (depth2.size() < 6) return {};
  return {depth2[1], depth2[3], depth2[5]};
}

class CertificateObject : public ::testing::Test {
 protected:
  // Each call overwrites the files of the previous one in the fixture's tree. The command goes
  // through the shell: the subject stands in single quotes and must contain none, while extra is
  // left unquoted so that it can carry several options. A failure is recorded with EXPECT because
  // ASSERT cannot be used in a function that returns a value.
  std::string MakeCertificate(const std::string& subject, const std::string& extra) {
    const std::string dir = tree_.root();
    const std::string der = dir + "/cert.der";
    const std::string cmd = "openssl req -x509 -newkey rsa:1024 -nodes -keyout " + dir + "/key.pem -subj '" +
                            subject + "' -set_serial 0x0102030405060708090A -days 2 -outform DER -out " +
                            der + " " + extra + " 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    path_ = der;
    return testsupport::ReadFile(der);
  }
  testsupport::TempTree tree_;
  std::string path_;
};

TEST_F(CertificateObject, SubjectIssuerAndSerialAreTheCertificates) {
  const std::string der = MakeCertificate("/O=Org/CN=Alice Example", "");
  ASSERT_FALSE(der.empty());
  const OpensslView view = ParseWithOpenssl(der, path_);
  ASSERT_FALSE(view.subject.empty());
  const CK_ULONG cert = CKO_CERTIFICATE, x509 = CKC_X_509;
  CObject object;
  // The label is given but empty, which counts as not given: it is filled with the subject's
  // common name, without the organisation.
  ASSERT_EQ(
      Create(object, {Attr(CKA_CLASS, &cert, sizeof(cert)), Attr(CKA_CERTIFICATE_TYPE, &x509, sizeof(x509)),
                      Attr(CKA_VALUE, der.data(), der.size()), Attr(CKA_LABEL, nullptr, 0)}),
      CKR_OK);
  // The length has to be passed along, since DER values can contain zero bytes and carry no
  // terminator.
  auto value = [&](CK_ATTRIBUTE_TYPE type) {
    return std::string(static_cast<const char*>(object.GetValuePointer(type)), object.GetValueLength(type));
  };
  EXPECT_EQ(value(CKA_SUBJECT), view.subject);
  EXPECT_EQ(value(CKA_ISSUER), view.issuer);
  // The serial number INTEGER whole, tag and length included.
  EXPECT_EQ(value(CKA_SERIAL_NUMBER), view.serial);
  // Tag 02, length 0a for ten bytes, then the serial set in MakeCertificate. The explicit 12 fixes
  // the length of the expected string.
  EXPECT_EQ(value(CKA_SERIAL_NUMBER), std::string("\x02\x0a\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a", 12));
  EXPECT_EQ(value(CKA_LABEL), "Alice Example");
}

TEST_F(CertificateObject, GivenValuesAndLabelsAreKept) {
  const std::string der = MakeCertificate("/CN=Bob", "");
  const CK_ULONG cert = CKO_CERTIFICATE, x509 = CKC_X_509;
  CObject object;
  ASSERT_EQ(
      Create(object, {Attr(CKA_CLASS, &cert, sizeof(cert)), Attr(CKA_CERTIFICATE_TYPE, &x509, sizeof(x509)),
                      Attr(CKA_VALUE, der.data(), der.size()), Attr(CKA_SUBJECT, "mine", 4),
                      Attr(CKA_LABEL, "kept", 4)}),
      CKR_OK);
  EXPECT_TRUE(object.Equals(CKA_SUBJECT, "mine", 4));
  EXPECT_TRUE(object.Equals(CKA_LABEL, "kept", 4));
  // Giving the subject does not switch off the rest: the issuer is still taken from the
  // certificate.
  EXPECT_GT(object.GetValueLength(CKA_ISSUER), 0u);
  // Bytes that are no certificate still make an object, without extras.
  CObject junk;
  // The header 30 03 announces three bytes of content, but two follow, so the value cannot be
  // decoded.
  ASSERT_EQ(
      Create(junk, {Attr(CKA_CLASS, &cert, sizeof(cert)), Attr(CKA_CERTIFICATE_TYPE, &x509, sizeof(x509)),
                    Attr(CKA_VALUE, "\x30\x03\x02\x01", 4)}),
      CKR_OK);
  EXPECT_EQ(junk.GetValueLength(CKA_SUBJECT), 0u);
}

TEST_F(CertificateObject, SmartCardLogonUsageIsSeen) {
  for (bool logon : {false, true}) {
    // Both certificates allow clientAuth and differ in the one added usage, so clientAuth alone
    // must not count as smart card logon.
    const std::string der =
        MakeCertificate("/CN=Carol", logon ? "-addext extendedKeyUsage=clientAuth,1.3.6.1.4.1.311.20.2.2"
                                           : "-addext extendedKeyUsage=clientAuth");
    // The search for the logon certificate relies on the decoder for it.
    CDerCertificate certificate;
    ASSERT_EQ(certificate.Decode(reinterpret_cast<const uint8_t*>(der.data()), der.size()), kDerOk);
    EXPECT_EQ(certificate.IsSmartCardLogon(), logon);
  }
}

}  // namespace
