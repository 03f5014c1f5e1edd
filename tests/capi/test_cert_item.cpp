/*
 * Tests how certificates are turned into names, dates, thumbprints, key ids, chains and lists,
 * through the CertItem functions and the HelperCsp functions beside them. Certificates come from
 * the shared pki_ fixture by stem, such as "signer" or "root", and are either parsed directly or
 * first put into stores and found again there. Expected fingerprints and key ids come from
 * openssl, and expected validity results from a generated Python script. Time tests freeze the
 * platform clock, which the fixture resets after each test. Items handed out by these functions
 * belong to the test and are freed one by one or through CertItemListFree.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "common/capi/capi_asn1.h"
#include "common/capi/cert_item.h"
#include "common/capi/helper_csp.h"
#include "platform/clock.h"
#include "tests/capi/capi_pki.h"

namespace {

using capitest::Bytes;

// The certificate with its validity replaced (its signature no longer
// fits, which these functions do not look at).
Bytes WithValidity(const Bytes& der, const Bytes& notBefore, const Bytes& notAfter) {
  // Takes the certificate apart into its three parts and the first part into its fields, swaps one
  // field, and encodes again from the inside out, so that the enclosing lengths are computed
  // afresh for validity texts of another size.
  capi::Tlv whole, tbs;
  std::vector<capi::Tlv> top, fields;
  capi::ReadTlv(der.data(), der.size(), &whole);
  capi::ReadChildren(whole, &top);
  capi::ReadChildren(top[0], &fields);
  Bytes content;
  for (size_t i = 0; i < fields.size(); ++i) {
    Bytes part(fields[i].start, fields[i].start + fields[i].size);
    // Index 4 is the validity only when the optional version field is present: version, serial
    // number, signature algorithm, issuer, validity. A certificate without the version would have
    // its subject replaced instead.
    if (i == 4) part = capi::EncodeTlv(0x30, capi::Concat({&notBefore, &notAfter}));
    content.insert(content.end(), part.begin(), part.end());
  }
  Bytes info = capi::EncodeTlv(0x30, content);
  Bytes algorithm(top[1].start, top[1].start + top[1].size);
  Bytes signature(top[2].start, top[2].start + top[2].size);
  return capi::EncodeTlv(0x30, capi::Concat({&info, &algorithm, &signature}));
}

// Picks the ASN.1 type by length: 15 characters, as in "20500101000000Z", become GeneralizedTime
// (0x18), and other lengths become UTCTime (0x17). Malformed lengths are not rejected here, so the
// short form "2401312359Z" goes through as UTCTime.
Bytes Time(const std::string& text) {
  return capi::EncodeTlv(text.size() == 15 ? 0x18 : 0x17, reinterpret_cast<const uint8_t*>(text.data()),
                         text.size());
}

// Moves the frozen clock to a whole second by advancing it by the difference, which is negative
// for a moment in the past. From 100 s and 250 ms to 160 s the step is 60 * 1000 - 250 = 59750 ms.
// Freezing comes before reading, otherwise time would run on between the reading and the step.
void SetNow(int64_t seconds) {
  platform::ClockResetForTest();
  platform::ClockFreezeForTest();
  platform::WallTime now = platform::WallNow();
  platform::ClockAdvanceForTest((seconds - now.seconds) * 1000 - now.milliseconds);
}

// Adds two things to the PKI fixture: the clock reset, without which a frozen time would leak into
// later tests, and Item, whose result the caller must free.
class CertItemTest : public capitest::PkiTest {
 protected:
  void TearDown() override { platform::ClockResetForTest(); }
  static CertItem* Item(const std::string& stem) {
    Bytes der = pki_.Der(stem);
    return CertItemCreate(der.data(), der.size());
  }
};

using capitest::AllowRoot;

TEST(CertItemNames, DisplayNamesAndAttributes) {
  struct Case {
    const char* subject;
    const char* display;
  } cases[] = {
      {"2.5.4.6=SE, 2.5.4.41=Alias, 2.5.4.3=Name", "Alias"},
      {"2.5.4.6=SE, 2.5.4.10=Org, 2.5.4.3=Name", "Name, Org"},
      {"2.5.4.3=Name, 2.5.4.5=123, 2.5.4.11=Unit + 2.5.4.10=Org", "Name, 123, Unit, Org"},
      {"2.5.4.10=Org, 1.2.5.4.3=Fake", "Org"},
      {"2.5.4.3=\"Doe, John\", 2.5.4.10=Org", "\"Doe, John\", Org"},
      {"2.5.4.6=SE", ""},
  };
  for (const Case& c : cases) {
    char text[64];
    // A subject with nothing to show returns false but must still leave an empty, terminated
    // string, since the next line reads the buffer in that case too.
    EXPECT_EQ(CertItemFormatSubjectName(c.subject, text, sizeof text), c.display[0] != '\0') << c.subject;
    EXPECT_STREQ(text, c.display) << c.subject;
  }
  // Eight bytes hold seven characters and the NUL, so the long name is cut to "A very " and still
  // counts as success. Trailing blanks are dropped, and an empty value counts as not found.
  char value[8];
  EXPECT_TRUE(CertItemGetNameAttribute("2.5.4.31=x, 2.5.4.3=Name   , 2.5.4.10=O", "2.5.4.3", value, sizeof value));
  EXPECT_STREQ(value, "Name");
  EXPECT_TRUE(CertItemGetNameAttribute("2.5.4.3=A very long name", "2.5.4.3", value, sizeof value));
  EXPECT_STREQ(value, "A very ");
  EXPECT_FALSE(CertItemGetNameAttribute("2.5.4.3=", "2.5.4.3", value, sizeof value));
}

// Two-digit years turn between 59 and 65 here: 59 gives 2059 and 65 gives 1965. The Python script
// of the validity test already turns at 50, so the two rules must not be merged. A time without
// seconds or without the final Z gives an empty text.
TEST(CertItemDates, FormatDate) {
  struct Case {
    const char* time;
    const char* date;
  } cases[] = {{"591231235959Z", "2059-12-31"}, {"650101000000Z", "1965-01-01"},
               {"20200101000000Z", "2020-01-01"}, {"5912312359Z", ""}, {"591231235959", ""}, {"", ""}};
  for (const Case& c : cases) {
    // Exactly ten characters of date and the NUL.
    char date[11];
    CertItemFormatDate(c.time, date, sizeof date);
    EXPECT_STREQ(date, c.date) << c.time;
  }
}

TEST_F(CertItemTest, TimeValidityAndExpiryAgreeWithPython) {
  // Both ends of the validity are inclusive: at 2049-12-31T23:59:59 the first certificate is valid
  // with 0 seconds left, and one second later it is not. The other rows cover a moment before the
  // start, UTCTime mixed with GeneralizedTime, a leap day and an end time without seconds.
  struct Case {
    const char* notBefore;
    const char* notAfter;
    const char* now;  // ISO, UTC
  } cases[] = {
      {"990101000000Z", "491231235959Z", "2049-12-31T23:59:59"},
      {"990101000000Z", "491231235959Z", "2050-01-01T00:00:00"},
      {"990101000000Z", "491231235959Z", "1998-12-31T23:59:59"},
      {"200101000000Z", "20500101000000Z", "2030-06-15T12:00:00"},
      {"200101000000Z", "20500101000000Z", "2050-01-01T00:00:01"},
      {"240229000000Z", "240229235959Z", "2024-02-29T23:59:59"},
      {"240229000000Z", "240229235959Z", "2024-03-01T00:00:00"},
      {"231231000000Z", "2401312359Z", "2024-01-31T23:59:00"},
      {"19991231000000Z", "20000101000000Z", "1999-12-31T12:00:00"},
  };
  // The script prints one line for each case: the moment in Unix seconds, 1 or 0 for valid, and
  // the seconds left, not below 0. The last case, noon on 1999-12-31 with its end at midnight,
  // gives 43200. Before the start, the seconds left still count up to the end although the
  // certificate is not valid.
  std::ostringstream script;
  script << "from datetime import datetime, timezone\n"
            "def t(s):\n"
            "  if len(s) in (11, 13):\n"
            "    y = int(s[:2]); s = ('20' if y < 50 else '19') + s\n"
            "  s = s[:-1]\n"
            "  if len(s) == 12: s += '00'\n"
            "  return datetime.strptime(s, '%Y%m%d%H%M%S').replace(tzinfo=timezone.utc)\n"
            "rows = [\n";
  for (const Case& c : cases) script << "('" << c.notBefore << "','" << c.notAfter << "','" << c.now << "'),\n";
  script << "]\n"
            "for b, a, n in rows:\n"
            "  now = datetime.fromisoformat(n).replace(tzinfo=timezone.utc)\n"
            "  left = int((t(a) - now).total_seconds())\n"
            "  print(int(now.timestamp()), 1 if t(b) <= now <= t(a) else 0, max(left, 0))\n";
  testsupport::WriteFile(pki_.Path("times.py"), script.str());
  dertest::RunResult run = dertest::Run("/usr/bin/python3 " + pki_.Path("times.py"));
  ASSERT_EQ(run.status, 0) << run.output;
  std::istringstream rows(run.output);
  Bytes base = pki_.Der("signer");
  // The rows carry no key, so this loop must run through the cases in the order in which the
  // script received them.
  for (const Case& c : cases) {
    int64_t now = 0, seconds = 0;
    int valid = 0;
    ASSERT_TRUE(rows >> now >> valid >> seconds);
    Bytes der = WithValidity(base, Time(c.notBefore), Time(c.notAfter));
    CertItem* item = CertItemCreate(der.data(), der.size());
    ASSERT_NE(item, nullptr) << c.notAfter;
    // The clock has to stand at the case's moment before the two questions below, which take no
    // time argument.
    SetNow(now);
    EXPECT_EQ(CertItemIsTimeValid(item), valid == 1) << c.notBefore << " " << c.notAfter << " " << c.now;
    EXPECT_EQ(CertItemGetSecondsToExpiry(item), seconds) << c.notAfter << " " << c.now;
    CertItemFree(item);
  }
  // A UTCTime with seconds has 13 characters, so 14 bytes are the least that will do. A capacity
  // of 13 must be refused rather than give a cut text.
  char before[14], after[14];
  CertItem* item = Item("signer");
  EXPECT_FALSE(CertItemGetValidity(item, before, 13, after, sizeof after));
  EXPECT_TRUE(CertItemGetValidity(item, before, sizeof before, after, sizeof after));
  EXPECT_EQ(std::strlen(before), 13u);
  CertItemFree(item);
}

TEST_F(CertItemTest, PropertiesOfOpensslCertificates) {
  CertItem* signer = Item("signer");
  CertItem* recipient = Item("recipient");
  CertItem* root = Item("root");
  ASSERT_TRUE(signer && recipient && root);
  char text[128];
  EXPECT_TRUE(CertItemGetDisplayName(signer, text, sizeof text));
  EXPECT_STREQ(text, "Test Signer, Varnel Test");
  EXPECT_TRUE(CertItemGetDisplayNameUtf8(recipient, text, sizeof text));
  EXPECT_STREQ(text, "Alias");
  // "Alias" needs six bytes with its NUL. Unlike CertItemGetNameAttribute, this function fails
  // instead of cutting the text.
  EXPECT_FALSE(CertItemGetDisplayNameUtf8(recipient, text, 5));
  // The argument 1 selects the issuer: the text names the issuing CA, not the signer.
  EXPECT_TRUE(CertItemGetSubjectOrIssuer(signer, 1, text, sizeof text));
  EXPECT_STREQ(text, "2.5.4.6=SE, 2.5.4.10=Varnel Test, 2.5.4.3=Test Issuing CA");
  EXPECT_TRUE(CertItemHasKeyUsage(signer, 0x40));
  EXPECT_FALSE(CertItemHasKeyUsage(signer, 0x10));
  // The recipient has no keyUsage extension, and the two layers answer differently:
  // CertItemHasKeyUsage says no to any bit, while HelperCspHasKeyUsage below takes the absence as
  // no restriction and says yes.
  EXPECT_FALSE(CertItemHasKeyUsage(recipient, 0xFF));
  auto recipientContext = capi::CCertContext::Create(pki_.Der("recipient").data(), pki_.Der("recipient").size());
  auto signerContext = capi::CCertContext::Create(pki_.Der("signer").data(), pki_.Der("signer").size());
  EXPECT_TRUE(HelperCspHasKeyUsage(*recipientContext, 0xFF));
  EXPECT_TRUE(HelperCspHasKeyUsage(*signerContext, 0x40));
  EXPECT_FALSE(HelperCspHasKeyUsage(*signerContext, 0x04));
  EXPECT_TRUE(CertItemIsCA(root));
  EXPECT_FALSE(CertItemIsCA(signer));
  EXPECT_TRUE(CertItemIsSelfSigned(root));
  EXPECT_TRUE(HelperCspIsSelfSigned(*capi::CCertContext::Create(pki_.Der("root").data(), pki_.Der("root").size())));
  EXPECT_FALSE(HelperCspIsSelfSigned(*signerContext));
  Bytes der = pki_.Der("recipient");
  EXPECT_TRUE(CertItemMatchIssuerSerial(der.data(), der.size(), recipientContext->Issuer().data,
                                        recipientContext->Issuer().length, recipientContext->SerialNumber().data,
                                        recipientContext->SerialNumber().length));
  // The serial number is right and the name is wrong, so a match on the serial number alone would
  // show up here.
  EXPECT_FALSE(CertItemMatchIssuerSerial(der.data(), der.size(), signerContext->Subject().data,
                                         signerContext->Subject().length, recipientContext->SerialNumber().data,
                                         recipientContext->SerialNumber().length));
  char name[64], date[16];
  // The name is the common name alone, without the organisation that CertItemGetDisplayName
  // appends for the same certificate.
  EXPECT_TRUE(CertItemGetNameAndExpiry(pki_.Der("signer").data(), pki_.Der("signer").size(), name, sizeof name, date,
                                       sizeof date));
  EXPECT_STREQ(name, "Test Signer");
  EXPECT_EQ(std::strlen(date), 10u);
  // The duplicate compares equal to its source but is an item of its own, and both are freed
  // below. Comparing with null gives false, and freeing null is allowed.
  CertItem* copy = CertItemDuplicate(signer);
  EXPECT_TRUE(CertItemEqual(copy, signer));
  EXPECT_FALSE(CertItemEqual(copy, root));
  EXPECT_FALSE(CertItemEqual(copy, nullptr));
  for (CertItem* i : {signer, recipient, root, copy}) CertItemFree(i);
  CertItemFree(nullptr);
  // Ten bytes cut the certificate off inside its outer structure, which must give null rather than
  // a partly filled item.
  EXPECT_EQ(CertItemCreate(der.data(), 10), nullptr);
}

TEST_F(CertItemTest, ThumbprintsAndKeyIds) {
  Bytes der = pki_.Der("signer");
  std::string fingerprint =
      capitest::OpensslText("openssl x509 -noout -fingerprint -sha1 -in " + pki_.Path("signer.pem"));
  // openssl prints a label, an equals sign and pairs of digits separated by colons. Only the bare
  // digits are kept, as the thumbprint text has them.
  fingerprint = fingerprint.substr(fingerprint.find('=') + 1);
  fingerprint.erase(std::remove(fingerprint.begin(), fingerprint.end(), ':'), fingerprint.end());
  char text[48];
  // The text needs 45 bytes: 40 digits, " (3)" and the NUL. A capacity of 47 must fail all the
  // same and 48 succeed, so the limit is not the length of this particular text.
  EXPECT_FALSE(CertItemGetThumbprint(der.data(), der.size(), 3, text, 47));
  ASSERT_TRUE(CertItemGetThumbprint(der.data(), der.size(), 3, text, sizeof text));
  EXPECT_EQ(std::string(text), fingerprint + " (3)");
  char16_t wide[48];
  ASSERT_TRUE(CertItemGetThumbprintW(der.data(), der.size(), 3, wide, 48));
  EXPECT_EQ(wide[0], static_cast<char16_t>(text[0]));
  // Digits fill positions 0 to 39, then come a blank and the bracket, which puts the slot number
  // at 42.
  EXPECT_EQ(wide[42], u'3');
  // Eight lower-case digits are enough: the match ignores case and accepts a leading part of the
  // thumbprint. Where the text carries a slot, as in " (3)", that slot must agree too.
  std::string lower = fingerprint.substr(0, 8);
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  EXPECT_TRUE(CertItemMatchThumbprint(lower.c_str(), 0, der.data(), der.size()));
  EXPECT_TRUE(CertItemMatchThumbprint(text, 3, der.data(), der.size()));
  EXPECT_FALSE(CertItemMatchThumbprint(text, 4, der.data(), der.size()));
  EXPECT_FALSE(CertItemMatchThumbprint("", 0, der.data(), der.size()));
  EXPECT_FALSE(CertItemMatchThumbprint(nullptr, 0, der.data(), der.size()));
  // The second condition keeps the test right for a certificate whose thumbprint really begins
  // with 0000, where a match would be correct.
  EXPECT_FALSE(CertItemMatchThumbprint("0000", 0, der.data(), der.size()) && fingerprint.rfind("0000", 0) != 0);
  std::string ski = capitest::OpensslText("openssl x509 -noout -ext subjectKeyIdentifier -in " + pki_.Path("signer.pem"));
  ski = ski.substr(ski.find('\n') + 1);
  Bytes id = testsupport::FromHex(ski);
  uint8_t out[64];
  size_t outLength = sizeof out;
  ASSERT_TRUE(CertItemGetSubjectKeyId(der.data(), der.size(), out, &outLength));
  // The value comes with both of its OCTET STRING headers: 04 14 for the 20 bytes of the id, and
  // 04 16 for the 22 bytes made of that header and the id. That is 24 bytes in all, so the
  // capacity of 22 set next is too small.
  EXPECT_EQ(testsupport::ToHex(out, outLength), "0416" "0414" + testsupport::ToHex(id.data(), id.size()));
  outLength = 22;
  EXPECT_FALSE(CertItemGetSubjectKeyId(der.data(), der.size(), out, &outLength));
  EXPECT_TRUE(CertItemMatchKeyId(id.data(), id.size(), der.data(), der.size()));
  // A shorter id is compared with the end of the certificate's id: the last 10 bytes match, while
  // the first 19 do not. Length 0 would fit any end and is therefore refused.
  EXPECT_TRUE(CertItemMatchKeyId(id.data() + 10, id.size() - 10, der.data(), der.size()));
  EXPECT_FALSE(CertItemMatchKeyId(id.data(), id.size() - 1, der.data(), der.size()));
  EXPECT_FALSE(CertItemMatchKeyId(id.data(), 0, der.data(), der.size()));
}

// Neighbouring slots share a base slot, and a certificate already listed under that base is not
// added again: slot 2 falls in with slot 1, while slot 7 makes a new entry for the same signer.
// The result is true only when an entry was added.
TEST_F(CertItemTest, ListAddMergesByBaseSlot) {
  CertItem* list[3] = {};
  Bytes signer = pki_.Der("signer");
  Bytes root = pki_.Der("root");
  EXPECT_TRUE(CertItemListAdd(list, 3, 1, signer.data(), signer.size()));
  EXPECT_FALSE(CertItemListAdd(list, 3, 2, signer.data(), signer.size()));
  EXPECT_EQ(list[1], nullptr);
  EXPECT_TRUE(CertItemListAdd(list, 3, 0, root.data(), root.size()));
  // The root was listed with slot 0, that is without a slot. The later sighting in slot 5 adds no
  // entry but fills in slot 5 and base slot 4 on the existing one.
  EXPECT_FALSE(CertItemListAdd(list, 3, 5, root.data(), root.size()));
  EXPECT_EQ(list[1]->baseSlot, 4u);
  EXPECT_EQ(list[1]->slot, 5u);
  EXPECT_TRUE(CertItemListAdd(list, 3, 7, signer.data(), signer.size()));
  EXPECT_EQ(list[2]->baseSlot, 7u);
  // All three places are taken, and the root's entry has another base slot, so there is neither a
  // merge nor room.
  EXPECT_FALSE(CertItemListAdd(list, 3, 10, root.data(), root.size()));
  CertItemListFree(list, 3);
  EXPECT_EQ(list[0], nullptr);
}

TEST_F(CertItemTest, ChainsFromCaThenRoot) {
  // Must precede the Put into ROOT, because additions to that store are refused without a
  // confirmation.
  capi::SetRootAddConfirmation(AllowRoot);
  Put("CA", "ca");
  Put("CA", "root");  // a self-signed certificate in CA is passed over
  Put("ROOT", "root");
  CertItem* list[kCertItemChainSize] = {};
  list[0] = Item("signer");
  // On entry the count says how many entries are already filled, here only the signer, and on
  // return it covers the issuers found. With false the chain ends at the CA, with true it includes
  // the root.
  size_t count = 1;
  EXPECT_TRUE(CertItemBuildChain(list, &count, false));
  EXPECT_EQ(count, 2u);
  CertItem* ca = Item("ca");
  EXPECT_TRUE(CertItemEqual(list[1], ca));
  CertItemFree(ca);
  // The second build starts again from the signer and writes to this place, so the item from the
  // first build has to be released before.
  CertItemFree(list[1]);
  list[1] = nullptr;
  count = 1;
  EXPECT_TRUE(CertItemBuildChain(list, &count, true));
  ASSERT_EQ(count, 3u);
  Bytes top = pki_.Der("root");
  const uint8_t* der = nullptr;
  size_t length = 0;
  ASSERT_TRUE(CertItemGetEncoding(list[2], &der, &length));
  EXPECT_EQ(Bytes(der, der + length), top);
  EXPECT_EQ(list[2]->slot, 0u);
  CertItemListFree(list, kCertItemChainSize);
  // The helper alone, with room for one issuer only.
  HelperCspContext contexts[2];
  contexts[0] = capi::CCertContext::Create(pki_.Der("signer").data(), pki_.Der("signer").size());
  // Here the number means the capacity on entry, not the entries filled. A chain cut short after
  // the CA still succeeds, but with no room for any issuer the call fails.
  size_t room = 2;
  EXPECT_TRUE(HelperCspBuildChain(contexts, &room, true));
  EXPECT_EQ(room, 2u);
  room = 1;
  EXPECT_FALSE(HelperCspBuildChain(contexts, &room, true));
  EXPECT_EQ(room, 1u);
}

TEST_F(CertItemTest, CollectFindAndKeyProviderFromStores) {
  capi::CertProperties properties;
  properties.hasKeyProvInfo = true;
  properties.keyProvInfo = {"Soft Provider", "signer", capi::kProvRsaFull, capi::kAtSignature};
  Put("MY", "signer", &properties);
  Put("MY", "recipient");
  Put("AddressBook", "recipient");
  CertItem* list[8] = {};
  // The recipient has no keyUsage, so any mask takes it from a store.
  EXPECT_TRUE(CertItemCollect(list, 8, 0x40, nullptr, nullptr, false, true));
  EXPECT_NE(list[1], nullptr);
  CertItemListFree(list, 8);
  // The signer lacks this usage bit, which leaves the recipient alone.
  EXPECT_TRUE(CertItemCollect(list, 8, 0x04, nullptr, nullptr, false, true));
  ASSERT_NE(list[0], nullptr);
  EXPECT_EQ(list[1], nullptr);
  CertItemListFree(list, 8);
  // The text in the fifth argument selects by subject, and the one in the fourth, used below, by
  // issuer. A search without a hit returns false.
  EXPECT_TRUE(CertItemCollect(list, 8, 0xFF, nullptr, "CN=Test Recipient", false, true));
  EXPECT_EQ(list[1], nullptr);
  CertItemListFree(list, 8);
  EXPECT_FALSE(CertItemCollect(list, 8, 0xFF, "CN=Nobody", nullptr, true, true));
  EXPECT_TRUE(CertItemCollect(list, 8, 0xFF, "CN=Test Issuing CA", nullptr, true, true));
  CertItemListFree(list, 8);

  HelperCspContext signer = HelperCspFindInMy(pki_.Der("signer").data(), pki_.Der("signer").size());
  ASSERT_TRUE(signer);
  char provider[32], container[8];
  uint32_t keySpec = 0;
  ASSERT_TRUE(HelperCspGetKeyProvInfo(*signer, provider, sizeof provider, container, sizeof container, &keySpec));
  EXPECT_STREQ(provider, "Soft Provider");
  EXPECT_STREQ(container, "signer");
  EXPECT_EQ(keySpec, capi::kAtSignature);
  // "signer" needs seven bytes with its NUL, so a capacity of 6 fails.
  EXPECT_FALSE(HelperCspGetKeyProvInfo(*signer, provider, sizeof provider, container, 6, nullptr));
  EXPECT_TRUE(HelperCspIsInStore("my", *signer));
  EXPECT_FALSE(HelperCspIsInStore("CA", *signer));

  Bytes der = pki_.Der("recipient");
  auto recipient = capi::CCertContext::Create(der.data(), der.size());
  CertItem* found = nullptr;
  // Starts at a value that cannot be the answer, so the 0 checked below must have been written by
  // the call. Slot 0 marks a certificate that comes from a store and not from a card.
  CK_SLOT_ID slot = 99;
  ASSERT_TRUE(CertItemFind(recipient->Thumbprint().substr(0, 10).c_str(), nullptr, 0, &found, &slot));
  EXPECT_EQ(slot, 0u);
  ASSERT_NE(found, nullptr);
  const uint8_t* encoding = nullptr;
  size_t length = 0;
  CertItemGetEncoding(found, &encoding, &length);
  EXPECT_EQ(Bytes(encoding, encoding + length), der);
  CertItemFree(found);
  EXPECT_TRUE(CertItemFind(nullptr, recipient->SubjectKeyId().data(), recipient->SubjectKeyId().size(), nullptr,
                           nullptr));
  EXPECT_FALSE(CertItemFind("", nullptr, 0, nullptr, nullptr));
  // The signer lies only in MY, where CertItemFind does not find it, while
  // HelperCspFindCertificate on the next line does.
  EXPECT_FALSE(CertItemFind(signer->Thumbprint().c_str(), nullptr, 0, nullptr, nullptr));
  EXPECT_TRUE(HelperCspFindCertificate(nullptr, signer->Thumbprint().c_str(), nullptr, 0));
  EXPECT_TRUE(HelperCspFindByIssuerSerial(recipient->Issuer().data, recipient->Issuer().length,
                                          recipient->SerialNumber().data, recipient->SerialNumber().length));
}

TEST(HelperCspText, ProviderNameAndGrouping) {
  char name[32];
  ASSERT_TRUE(HelperCspGetProviderName(name, sizeof name));
  EXPECT_STREQ(name, "Varnel - CSP");
  // The name has 12 characters, so the NUL no longer fits. The wide variant below takes its
  // capacity in characters, not bytes.
  EXPECT_FALSE(HelperCspGetProviderName(name, 12));
  char16_t wide[16];
  ASSERT_TRUE(HelperCspGetProviderNameW(wide, 16));
  EXPECT_EQ(std::u16string(wide), u"Varnel - CSP");
  // A text whose grouped form would not fit its buffer stays as it is.
  char text[24] = "12345678901234567890";
  // Twenty digits make five groups with four blanks, 25 bytes with the NUL against the 24
  // available. The sixteen digits below need only 20 of their 32.
  HelperCspGroupDigits(text, sizeof text);
  EXPECT_STREQ(text, "12345678901234567890");
  char roomy[32] = "1234567890123456";
  HelperCspGroupDigits(roomy, sizeof roomy);
  EXPECT_STREQ(roomy, "1234 5678 9012 3456");
}

}  // namespace
