/*
 * Exercises an attribute list through its calls: values go in one by one, as entries with a kind,
 * or from a CK_ATTRIBUTE template, and are then read, changed, copied, matched, validated and
 * traced. Setup steps use ASSERT, since the later checks mean nothing without them, while the
 * rules themselves use EXPECT on the return code and on what the list holds afterwards.
 * Table-driven tests build fresh lists for each row, so no row sees what another left behind. The
 * trace test works through a file, because the written text is what it checks.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/base/trace.h"
#include "p11/attributes.h"
#include "tests/support/support.h"

namespace {

// The cast is needed because CK_ATTRIBUTE holds a non-const pointer for both directions, so this
// helper serves constant inputs as well as output buffers. Only the pointer is stored: the value
// must outlive the attribute.
CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length) {
  return {type, const_cast<void*>(value), length};
}

TEST(Attributes, LengthsAtTheApiBorder) {
  const CK_ULONG number = CKO_DATA;
  const uint32_t four = 0;
  const CK_BBOOL flag = CK_TRUE;
  // The expected code has a second use: CKR_OK also means that the type must be present
  // afterwards.
  struct Case {
    const char* what;
    CK_ATTRIBUTE_TYPE type;
    const void* value;
    CK_ULONG length;
    CK_RV expected;
  } cases[] = {
      {"number as CK_ULONG", CKA_CLASS, &number, sizeof(number), CKR_OK},
      {"number in 4 bytes", CKA_CLASS, &four, 4, CKR_ATTRIBUTE_VALUE_INVALID},
      {"number empty", CKA_VALUE_LEN, nullptr, 0, CKR_OK},
      {"flag in 1 byte", CKA_TOKEN, &flag, 1, CKR_OK},
      {"flag in 4 bytes", CKA_TOKEN, &four, 4, CKR_ATTRIBUTE_VALUE_INVALID},
      {"flag empty", CKA_TOKEN, nullptr, 0, CKR_OK},
      {"unknown type", 0x00007777, &flag, 1, CKR_ATTRIBUTE_TYPE_INVALID},
      {"newer standard type", CKA_KEY_GEN_MECHANISM, &number, sizeof(number), CKR_ATTRIBUTE_TYPE_INVALID},
      {"always authenticate, a flag", CKA_ALWAYS_AUTHENTICATE, &flag, 1, CKR_OK},
      {"always authenticate in 4 bytes", CKA_ALWAYS_AUTHENTICATE, &four, 4, CKR_ATTRIBUTE_VALUE_INVALID},
      {"vendor range", 0xFFFF1234, &four, 4, CKR_OK},
      {"own data reference", CKA_X_DATA_REF, &number, sizeof(number), CKR_OK},
      {"null value with length", CKA_LABEL, nullptr, 3, CKR_ATTRIBUTE_VALUE_INVALID},
  };
  // The accepted length depends on the type. A number needs sizeof(CK_ULONG), so 4 bytes fail; a
  // flag needs 1 byte; both may be empty. A type in the vendor range takes 4 bytes without
  // complaint.
  for (const Case& c : cases) {
    CAttributes list;
    ASSERT_EQ(list.Reset(1), CKR_OK);
    EXPECT_EQ(list.SetValue(c.type, c.value, c.length), c.expected) << c.what;
    // A refused value must leave no entry behind, not even an empty one.
    EXPECT_EQ(list.Has(c.type), c.expected == CKR_OK) << c.what;
  }
}

TEST(Attributes, TemplateWithATypeTwiceIsInconsistent) {
  CAttributes list;
  CK_ATTRIBUTE t[] = {Attr(CKA_LABEL, "a", 1), Attr(CKA_ID, "x", 1), Attr(CKA_LABEL, "b", 1)};
  // The third element repeats CKA_LABEL. The call fails, but the list keeps the first label "a"
  // and the ID, so a caller must not take a failed SetTemplate to mean an empty list.
  EXPECT_EQ(list.SetTemplate(t, 3), CKR_TEMPLATE_INCONSISTENT);
  EXPECT_TRUE(list.Equals(CKA_LABEL, "a", 1));
  EXPECT_TRUE(list.Has(CKA_ID));
  EXPECT_EQ(list.SetTemplate(nullptr, 2), CKR_ARGUMENTS_BAD);
}

TEST(Attributes, ValuesStayIntactWhenOthersChange) {
  CAttributes list;
  ASSERT_EQ(list.Reset(4), CKR_OK);
  const std::string big(3000, 'v');  // beyond the first data area
  ASSERT_EQ(list.SetValue(CKA_LABEL, "label", 5), CKR_OK);
  ASSERT_EQ(list.SetValue(CKA_VALUE, big.data(), big.size()), CKR_OK);
  ASSERT_EQ(list.SetValue(CKA_ID, "id", 2), CKR_OK);
  // The 19 new bytes don't fit where the 5 bytes of "label" were, so the label needs other room
  // while the large value and the ID must stay readable.
  ASSERT_EQ(list.SetValue(CKA_LABEL, "a much longer label", 19), CKR_OK);
  ASSERT_EQ(list.Remove(CKA_VALUE), CKR_OK);
  // The type is already gone, so a second removal reports it as absent instead of succeeding
  // quietly.
  EXPECT_EQ(list.Remove(CKA_VALUE), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_TRUE(list.Equals(CKA_LABEL, "a much longer label", 19));
  EXPECT_TRUE(list.Equals(CKA_ID, "id", 2));
  // An empty value is not a removal: the entry stays, with length 0.
  ASSERT_EQ(list.SetValue(CKA_LABEL, nullptr, 0), CKR_OK);
  EXPECT_TRUE(list.Has(CKA_LABEL));
  EXPECT_EQ(list.GetValueLength(CKA_LABEL), 0u);
  EXPECT_TRUE(list.Equals(CKA_ID, "id", 2));
  CK_ATTRIBUTE_TYPE order[3] = {};
  // This start value makes GetNext begin at the first entry; each call moves it on and returns 0
  // while there is an entry to give.
  CK_ULONG it = CK_UNAVAILABLE_INFORMATION;
  int n = 0;
  while (n < 3 && list.GetNext(&order[n], nullptr, nullptr, nullptr, &it) == 0) ++n;
  // The array has one place more than the two entries expected, so a leftover of the removed value
  // would show as n == 3. The label still comes first although it was rewritten twice.
  EXPECT_EQ(n, 2);
  EXPECT_EQ(order[0], CKA_LABEL);
  EXPECT_EQ(order[1], CKA_ID);
}

TEST(Attributes, GetValueSizeQueryAndShortBuffer) {
  CAttributes list;
  ASSERT_EQ(list.SetValue(CKA_ID, "12345", 5), CKR_OK);
  CK_ULONG length = 0;
  // A null buffer asks for the size only, and the call succeeds.
  EXPECT_EQ(list.GetValue(CKA_ID, nullptr, &length), CKR_OK);
  EXPECT_EQ(length, 5u);
  char out[5] = {};
  length = 4;
  // A short buffer fails, but the length is still set to the 5 bytes needed, so the caller can
  // retry without a separate size query.
  EXPECT_EQ(list.GetValue(CKA_ID, out, &length), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 5u);
  length = 5;
  EXPECT_EQ(list.GetValue(CKA_ID, out, &length), CKR_OK);
  EXPECT_EQ(std::string(out, 5), "12345");
  EXPECT_EQ(list.GetValue(CKA_LABEL, out, &length), CKR_ATTRIBUTE_TYPE_INVALID);
  // For an absent type the length is overwritten with the unavailable mark, so the earlier 5 can't
  // be mistaken for a result.
  EXPECT_EQ(length, CK_UNAVAILABLE_INFORMATION);
}

// A sensitive key read with one unknown type: every other element is filled.
TEST(Attributes, ReadOfSeveralAnswersEveryElement) {
  CAttributes key;
  ASSERT_EQ(key.Reset(4), CKR_OK);
  const CK_BBOOL yes = CK_TRUE;
  const CK_ULONG cls = CKO_PRIVATE_KEY;
  ASSERT_EQ(key.AddEntry({CKA_CLASS, kAttrPublic, &cls, sizeof(cls)}), CKR_OK);
  ASSERT_EQ(key.AddEntry({CKA_SENSITIVE, kAttrPublic, &yes, 1}), CKR_OK);
  ASSERT_EQ(key.AddEntry({CKA_PRIVATE_EXPONENT, kAttrSensitive, "secret", 6}), CKR_OK);
  ASSERT_EQ(key.AddEntry({CKA_MODULUS, kAttrPublic, "modulus", 7}), CKR_OK);
  CK_ULONG readClass = 0;
  char exponent[16], modulus[16], other[4];
  // The two elements that must fail stand before the two that can be read, so stopping at the
  // first error would leave class and modulus unfilled.
  CK_ATTRIBUTE t[] = {Attr(CKA_PRIVATE_EXPONENT, exponent, sizeof(exponent)), Attr(0x00000202, other, 4),
                      Attr(CKA_CLASS, &readClass, sizeof(readClass)),
                      Attr(CKA_MODULUS, modulus, sizeof(modulus))};
  // Two different errors occur here, the sensitive exponent and the unknown type; the sensitive
  // one is returned.
  EXPECT_EQ(key.GetAttributeValue(t, 4, false), CKR_ATTRIBUTE_SENSITIVE);
  EXPECT_EQ(t[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(t[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(t[2].ulValueLen, sizeof(CK_ULONG));
  EXPECT_EQ(readClass, CKO_PRIVATE_KEY);
  EXPECT_EQ(std::string(modulus, t[3].ulValueLen), "modulus");
  // The internal view reads everything.
  t[0].ulValueLen = sizeof(exponent);
  // The length had to be set back to 16 first, because the refused read left
  // CK_UNAVAILABLE_INFORMATION in it and the field is also the buffer size on input.
  EXPECT_EQ(key.GetAttributeValue(t, 1, true), CKR_OK);
  EXPECT_EQ(std::string(exponent, t[0].ulValueLen), "secret");
}

// Changes of an existing object.
TEST(Attributes, ModifyRules) {
  const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  const CK_ULONG secretKey = CKO_SECRET_KEY, publicKey = CKO_PUBLIC_KEY, des = CKK_DES, rc4 = CKK_RC4;
  struct Case {
    const char* what;
    CK_ATTRIBUTE change;
    CK_RV expected;
  } cases[] = {
      {"sensitive FALSE to TRUE", Attr(CKA_SENSITIVE, &yes, 1), CKR_OK},
      {"extractable TRUE to FALSE", Attr(CKA_EXTRACTABLE, &no, 1), CKR_OK},
      {"class kept", Attr(CKA_CLASS, &secretKey, sizeof(CK_ULONG)), CKR_OK},
      {"class changed", Attr(CKA_CLASS, &publicKey, sizeof(CK_ULONG)), CKR_ATTRIBUTE_READ_ONLY},
      {"key type changed", Attr(CKA_KEY_TYPE, &rc4, sizeof(CK_ULONG)), CKR_ATTRIBUTE_READ_ONLY},
      {"fixed row changed", Attr(CKA_LOCAL, &yes, 1), CKR_ATTRIBUTE_READ_ONLY},
      {"label changed", Attr(CKA_LABEL, "new", 3), CKR_OK},
      {"type the object lacks", Attr(CKA_MODULUS, "m", 1), CKR_ATTRIBUTE_TYPE_INVALID},
  };
  // The key is rebuilt for each row because an accepted change alters it.
  for (const Case& c : cases) {
    CAttributes key;
    ASSERT_EQ(key.Reset(6), CKR_OK);
    // The class is a fixed entry, yet the row "class kept" passes: writing the same value again is
    // no change.
    ASSERT_EQ(key.AddEntry({CKA_CLASS, kAttrFixed, &secretKey, sizeof(CK_ULONG)}), CKR_OK);
    // The key type is an ordinary public entry, so its refusal to change from DES to RC4 follows
    // from the type and not from kAttrFixed.
    ASSERT_EQ(key.AddEntry({CKA_KEY_TYPE, kAttrPublic, &des, sizeof(CK_ULONG)}), CKR_OK);
    ASSERT_EQ(key.AddEntry({CKA_SENSITIVE, kAttrPublic, &no, 1}), CKR_OK);
    ASSERT_EQ(key.AddEntry({CKA_EXTRACTABLE, kAttrPublic, &yes, 1}), CKR_OK);
    ASSERT_EQ(key.AddEntry({CKA_LOCAL, kAttrFixed, &no, 1}), CKR_OK);
    ASSERT_EQ(key.AddEntry({CKA_LABEL, kAttrPublic, "old", 3}), CKR_OK);
    CAttributes change;
    ASSERT_EQ(change.SetTemplate(&c.change, 1), CKR_OK);
    EXPECT_EQ(key.CopyFrom(change, false), c.expected) << c.what;
    if (c.expected == CKR_OK) {
      EXPECT_TRUE(key.Equals(c.change.type, c.change.pValue, c.change.ulValueLen)) << c.what;
    }
  }
  // And back: once sensitive stays sensitive, once unextractable stays so.
  CAttributes key;
  // This key starts in the strict state, sensitive and not extractable, from which neither flag
  // may go back.
  ASSERT_EQ(key.AddEntry({CKA_SENSITIVE, kAttrPublic, &yes, 1}), CKR_OK);
  ASSERT_EQ(key.AddEntry({CKA_EXTRACTABLE, kAttrPublic, &no, 1}), CKR_OK);
  for (CK_ATTRIBUTE change : {Attr(CKA_SENSITIVE, &no, 1), Attr(CKA_EXTRACTABLE, &yes, 1)}) {
    CAttributes list;
    ASSERT_EQ(list.SetTemplate(&change, 1), CKR_OK);
    EXPECT_EQ(key.CopyFrom(list, false), CKR_ATTRIBUTE_READ_ONLY);
  }
  // Neither an emptied flag nor a true that is not 1 opens the key.
  for (CK_ATTRIBUTE change : {Attr(CKA_SENSITIVE, nullptr, 0), Attr(CKA_EXTRACTABLE, nullptr, 0)}) {
    CAttributes list;
    ASSERT_EQ(list.SetTemplate(&change, 1), CKR_OK);
    // SetTemplate accepts an empty flag, so CopyFrom has to refuse it. The code differs from the
    // one above: the value is invalid, not the change forbidden.
    EXPECT_EQ(key.CopyFrom(list, false), CKR_ATTRIBUTE_VALUE_INVALID) << change.type;
  }
  // After four refused changes both flags must still hold their first values.
  EXPECT_TRUE(key.EqualsBool(CKA_SENSITIVE, CK_TRUE));
  EXPECT_TRUE(key.EqualsBool(CKA_EXTRACTABLE, CK_FALSE));
  // A flag byte of 2 counts as true. Comparing with CK_TRUE alone would treat this key as not
  // sensitive, and both the read and the clearing below would go through.
  const CK_BBOOL two = 2;
  CAttributes other;
  ASSERT_EQ(other.AddEntry({CKA_SENSITIVE, kAttrPublic, &two, 1}), CKR_OK);
  ASSERT_EQ(other.AddEntry({CKA_VALUE, kAttrSensitive, "secret", 6}), CKR_OK);
  CK_ATTRIBUTE value = Attr(CKA_VALUE, nullptr, 0);
  // Even a size query with a null buffer is refused for a sensitive value.
  EXPECT_EQ(other.GetAttributeValue(&value, 1, false), CKR_ATTRIBUTE_SENSITIVE);
  CAttributes clear;
  const CK_ATTRIBUTE off = Attr(CKA_SENSITIVE, &no, 1);
  ASSERT_EQ(clear.SetTemplate(&off, 1), CKR_OK);
  EXPECT_EQ(other.CopyFrom(clear, false), CKR_ATTRIBUTE_READ_ONLY);
}

TEST(Attributes, CopyKeepsTheSensitiveFlag) {
  CAttributes key, copy;
  const CK_BBOOL yes = CK_TRUE;
  ASSERT_EQ(key.AddEntry({CKA_SENSITIVE, kAttrPublic, &yes, 1}), CKR_OK);
  ASSERT_EQ(key.AddEntry({CKA_VALUE, kAttrSensitive, "key!", 4}), CKR_OK);
  ASSERT_EQ(key.CopyTo(copy, true), CKR_OK);
  char value[8];
  CK_ATTRIBUTE t = Attr(CKA_VALUE, value, sizeof(value));
  // The copy must carry the kind of each entry along with its bytes, otherwise the value would
  // become readable here.
  EXPECT_EQ(copy.GetAttributeValue(&t, 1, false), CKR_ATTRIBUTE_SENSITIVE);
  // A filled copy of a non-readable object says which entries it may not give.
  CAttributes wanted;
  CK_ATTRIBUTE w[] = {Attr(CKA_VALUE, nullptr, 0), Attr(CKA_SENSITIVE, nullptr, 0),
                      Attr(CKA_LABEL, nullptr, 0)};
  ASSERT_EQ(wanted.SetTemplate(w, 3), CKR_OK);
  // With false, the types listed in the target are filled from the key. The value is withheld and
  // decides the return code, but the sensitive flag behind it is still filled.
  EXPECT_EQ(key.CopyTo(wanted, false), CKR_ATTRIBUTE_SENSITIVE);
  EXPECT_TRUE(wanted.EqualsBool(CKA_SENSITIVE, CK_TRUE));
  CK_ULONG length = 0;
  // The withheld entry is removed from the target, not left there empty.
  EXPECT_EQ(wanted.GetValue(CKA_VALUE, nullptr, &length), CKR_ATTRIBUTE_TYPE_INVALID);
}

TEST(Attributes, ValidateMendsLabelsAndRefusesTrustedModifiable) {
  CAttributes list;
  const CK_BBOOL yes = CK_TRUE;
  ASSERT_EQ(list.SetValue(CKA_LABEL, "a;b;;c", 6), CKR_OK);
  // Validate changes the list as well as checking it: each semicolon in the label becomes one
  // space, so "a;b;;c" keeps its 6 bytes.
  EXPECT_TRUE(list.Validate());
  EXPECT_TRUE(list.Equals(CKA_LABEL, "a b  c", 6));
  ASSERT_EQ(list.SetBool(CKA_TRUSTED, yes), CKR_OK);
  ASSERT_EQ(list.SetBool(CKA_MODIFIABLE, yes), CKR_OK);
  // Trusted and modifiable may not both be true.
  EXPECT_FALSE(list.Validate());
}

TEST(Attributes, TemplateChecksOfOperations) {
  const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  struct Case {
    CK_ATTRIBUTE attribute;
    // Expected answers of the generate, unwrap and copy checks for a template holding just this
    // attribute.
    bool generate, unwrap, copy;
  } cases[] = {
      {Attr(CKA_LABEL, "x", 1), true, true, true},
      {Attr(CKA_LOCAL, &yes, 1), false, false, false},
      {Attr(CKA_VALUE, "k", 1), false, false, true},
      {Attr(CKA_MODULUS_BITS, nullptr, 0), true, false, false},
      {Attr(CKA_PRIME, "p", 1), false, true, true},
      {Attr(CKA_EXTRACTABLE, &yes, 1), true, false, false},
      {Attr(CKA_EXTRACTABLE, &no, 1), true, false, true},
  };
  // For CKA_EXTRACTABLE the value matters as well as the type: a copy template may set it to FALSE
  // but not to TRUE, while generation takes both and unwrapping neither.
  for (const Case& c : cases) {
    CAttributes list;
    ASSERT_EQ(list.SetTemplate(&c.attribute, 1), CKR_OK);
    EXPECT_EQ(list.CheckGenerateTemplate(), c.generate) << c.attribute.type;
    EXPECT_EQ(list.CheckUnwrapTemplate(), c.unwrap) << c.attribute.type;
    EXPECT_EQ(list.CheckCopyTemplate(), c.copy) << c.attribute.type;
  }
}

TEST(Attributes, MatchesNeedsEveryValue) {
  CAttributes object, search, other;
  ASSERT_EQ(object.SetValue(CKA_LABEL, "abc", 3), CKR_OK);
  ASSERT_EQ(object.SetValue(CKA_ID, "1", 1), CKR_OK);
  ASSERT_EQ(search.Reset(0), CKR_OK);
  // An empty search list sets no condition, so it matches.
  EXPECT_TRUE(object.Matches(search));
  ASSERT_EQ(search.SetValue(CKA_ID, "1", 1), CKR_OK);
  EXPECT_TRUE(object.Matches(search));
  ASSERT_EQ(other.SetValue(CKA_ID, "2", 1), CKR_OK);
  EXPECT_FALSE(object.Matches(other));
  ASSERT_EQ(search.SetValue(CKA_SUBJECT, "s", 1), CKR_OK);
  // The ID still agrees, but the object has no subject, and one unmet entry is enough to fail.
  EXPECT_FALSE(object.Matches(search));
}

TEST(Attributes, TraceShowsNoSecretBytes) {
  testsupport::TempTree tree;
  const std::string path = tree.Path("trace.txt");
  TraceSetFile(path.c_str());
  const CK_ULONG cls = CKO_SECRET_KEY;
  const CK_BBOOL yes = CK_TRUE;
  const std::string longValue(200, 'Q');
  CK_ATTRIBUTE t[] = {Attr(CKA_CLASS, &cls, sizeof(cls)),
                      Attr(CKA_ID, "\x01\xab", 2),
                      Attr(CKA_TOKEN, &yes, 1),
                      Attr(CKA_VALUE, "abcd", 4),
                      Attr(CKA_X_PASSWORD, "pw12", 4),
                      Attr(CKA_LABEL, "9876", 4),
                      Attr(CKA_PRIVATE_EXPONENT, "\x01", 1),
                      Attr(CKA_VALUE, longValue.data(), longValue.size()),
                      Attr(CKA_SUBJECT, nullptr, 7)};
  TraceTemplate(t, std::size(t));
  // Tracing is taken off the file before the text is read back.
  TraceSetFile(nullptr);
  const std::string trace = testsupport::ReadFile(path);
  // CKO_SECRET_KEY is 4, shown byte by byte in memory order: 04 first, then seven zero bytes.
  EXPECT_NE(trace.find("value: 0x0400000000000000"), std::string::npos) << trace;
  EXPECT_NE(trace.find("value: 0x01ab"), std::string::npos);
  EXPECT_NE(trace.find("value: 0x01\n"), std::string::npos);
  // Masking writes two tildes for each byte, so the 4-byte values give eight and only their length
  // shows.
  EXPECT_NE(trace.find("value: 0x~~~~~~~~\n"), std::string::npos);
  EXPECT_NE(trace.find("... (200)"), std::string::npos);
  // A null pointer with length 7 is printed as such and must not be read.
  EXPECT_NE(trace.find("value: <null> (7)"), std::string::npos);
  EXPECT_NE(trace.find("Template[8] type:  CKA_SUBJECT\n"), std::string::npos);
  // Each secret is searched for as hex and as plain text: "abcd" would appear as 61626364, and
  // 5151 is two bytes of the long value. The label "9876" counts as secret too.
  for (const char* secret : {"61626364", "70773132", "39383736", "5151", "abcd", "pw12", "9876"}) {
    EXPECT_EQ(trace.find(secret), std::string::npos) << secret;
  }
  // The private exponent's one byte is masked too.
  EXPECT_EQ(trace.find("value: 0x01\n", trace.find("value: 0x01\n") + 1), std::string::npos);
}

}  // namespace
