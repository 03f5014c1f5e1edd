/*
 * Checks the conversion between an attribute list and an RSA key record in both directions. The
 * fixture loads a 1024-bit key from a PEM file and copies its values into a list, so the loaded
 * record is the reference for what comes back. The tests then take values out of the list, or turn
 * the record into a public one, and look at the return code, the values kept and the trace text.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/base/trace.h"
#include "p11/rsa_attributes.h"
#include "tests/common/test_rsa_keys.h"
#include "tests/support/support.h"

namespace {

using rsatest::Key;

class RsaAttributes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rsatest::LoadKey(rsatest::FixturePath("key1024.pem"), &source_));
    const CK_ULONG keyClass = CKO_PRIVATE_KEY;
    ASSERT_EQ(list_.SetULong(CKA_CLASS, keyClass), CKR_OK);
    // type and value are parallel arrays: entry i of one belongs to entry i of the other.
    for (unsigned i = 0; i < kRsaValueCount; i++) {
      const RsaKeyValue& v = source_.record.value[i];
      ASSERT_EQ(list_.SetValue(source_.record.type[i], v.data, v.length), CKR_OK);
    }
  }
  std::string Traced() { return trace_.Text(); }

  rsatest::TraceCapture trace_;
  Key source_;
  CAttributes list_;
};

TEST_F(RsaAttributes, PrivateKeyCopiesAllEightValues) {
  Key key;
  ASSERT_EQ(RsaPrivateKeyFromAttributes(list_, &key.record), CKR_OK);
  EXPECT_EQ(key.record.privateKey, 1);
  EXPECT_EQ(key.record.modulusBits, 1024u);
  for (unsigned i = 0; i < kRsaValueCount; i++) {
    auto index = static_cast<RsaKeyValueIndex>(i);
    EXPECT_EQ(key.Value(index), source_.Value(index)) << i;
    // Different addresses show that the record does not point into the list's storage.
    EXPECT_NE(key.record.value[i].data, list_.GetValuePointer(key.record.type[i])) << "a copy, not a view";
  }
  // 128 bytes are one block of a 1024-bit key. The leading 0x05 keeps the number below the
  // modulus, whose top bit is set, as RSA needs.
  std::string a(128, '\x05'), b = a;
  ASSERT_EQ(RsaPrivateCrypt(&key.record, reinterpret_cast<unsigned char*>(a.data()), a.size()), CKR_OK);
  ASSERT_EQ(RsaPrivateCrypt(&source_.record, reinterpret_cast<unsigned char*>(b.data()), b.size()), CKR_OK);
  EXPECT_EQ(a, b);
}

TEST_F(RsaAttributes, MissingValuesAreAllTracedAndNothingIsKept) {
  ASSERT_EQ(list_.Remove(CKA_PRIME_2), CKR_OK);
  // A value that is present but empty counts as missing, just like the removed one.
  ASSERT_EQ(list_.SetValue(CKA_COEFFICIENT, nullptr, 0), CKR_OK);
  Key key;
  EXPECT_EQ(RsaPrivateKeyFromAttributes(list_, &key.record), CKR_DEVICE_ERROR);
  // Six values were there to copy, yet a failed conversion leaves none of them in the record.
  for (const RsaKeyValue& v : key.record.value) EXPECT_EQ(v.data, nullptr);
  std::string traced = Traced();
  EXPECT_NE(traced.find("RSA - Parameter CKA_PRIME_2 missing"), std::string::npos) << traced;
  EXPECT_NE(traced.find("RSA - Parameter CKA_COEFFICIENT missing"), std::string::npos) << traced;
  EXPECT_EQ(traced.find("CKA_MODULUS missing"), std::string::npos);

  // The public values are still there.
  Key pub;
  ASSERT_EQ(RsaPublicKeyFromAttributes(list_, &pub.record), CKR_OK);
  EXPECT_EQ(pub.record.privateKey, 0);
  EXPECT_EQ(pub.record.modulusBits, 1024u);
  EXPECT_EQ(pub.Value(kRsaModulus), source_.Value(kRsaModulus));
  EXPECT_EQ(pub.Value(kRsaPublicExponent), source_.Value(kRsaPublicExponent));
  // This relies on the index order: modulus and public exponent come first, and everything from
  // kRsaPrivateExponent on is private.
  for (unsigned i = kRsaPrivateExponent; i < kRsaValueCount; i++)
    EXPECT_EQ(pub.record.value[i].data, nullptr);
}

TEST_F(RsaAttributes, PublicKeyNeedsModulusAndExponent) {
  ASSERT_EQ(list_.Remove(CKA_MODULUS), CKR_OK);
  Key key;
  EXPECT_EQ(RsaPublicKeyFromAttributes(list_, &key.record), CKR_DEVICE_ERROR);
  // The exponent was in the list, but without a modulus it is not kept either.
  EXPECT_EQ(key.record.value[kRsaPublicExponent].data, nullptr);
  EXPECT_NE(Traced().find("RSA - Parameter CKA_MODULUS missing"), std::string::npos);
}

TEST_F(RsaAttributes, KeyToAttributesSetsWhatTheRecordHolds) {
  CAttributes full;
  ASSERT_EQ(RsaKeyToAttributes(&source_.record, full), CKR_OK);
  for (unsigned i = 0; i < kRsaValueCount; i++) {
    const RsaKeyValue& v = source_.record.value[i];
    EXPECT_TRUE(full.Equals(source_.record.type[i], v.data, v.length)) << i;
  }
  // The private values stay in the record and only the flag is cleared, so the flag decides that
  // just two attributes come out.
  source_.record.privateKey = 0;
  CAttributes pub;
  ASSERT_EQ(RsaKeyToAttributes(&source_.record, pub), CKR_OK);
  EXPECT_TRUE(pub.Has(CKA_MODULUS));
  EXPECT_TRUE(pub.Has(CKA_PUBLIC_EXPONENT));
  EXPECT_EQ(pub.GetCount(), 2u);
}

}  // namespace
