/*
 * Checks the DER reading and writing functions against fixed hex strings and against two
 * independent implementations, the openssl tool and Python's pyasn1. The encoders share one
 * convention: the size argument holds the room available on entry and the bytes written on return,
 * so it is set anew before a further call. Readers get a pointer and a size, and the tables pair
 * good input with truncated, mistagged or oversized input. Tests that call outside programs keep
 * their scripts and data in a temporary tree. Object identifiers are converted in both directions,
 * and two separate name tables, one for encoding and one for filters, are tested apart because
 * they disagree on some names.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>

#include "common/base/trace.h"
#include "common/der/der.h"
#include "tests/common/test_der_support.h"

namespace {

using dertest::Bytes;
using dertest::FromHex;
using dertest::ToHex;

// Content up to 127 bytes has a single length byte; beyond that, 0x80 plus the number of length
// bytes comes first. So 127 gives 7f, 128 gives 81 80 and 256 gives 82 01 00. The sizes sit on
// both sides of the points where the head grows by a byte.
TEST(DerHead, LengthFormsByContentSize) {
  struct Case {
    size_t content;
    const char* head;
  } cases[] = {{0, "3000"},
               {127, "307f"},
               {128, "308180"},
               {255, "3081ff"},
               {256, "30820100"},
               {65535, "3082ffff"},
               {65536, "3083010000"},
               {0xFFFFFF, "3083ffffff"},
               {0x1000000, "308401000000"}};
  testsupport::TempTree tree;
  for (const Case& c : cases) {
    std::string head = c.head;
    // Two hex digits stand for one byte, so "30820100" is a head of 4 bytes.
    size_t headSize = head.size() / 2;
    Bytes buffer(c.content + headSize);
    // The content starts at the front of the buffer and DerPutHead has to shift it up by the head
    // size. The counting pattern makes a wrong shift visible: with 256 bytes of content, the byte
    // at 4 + 128 must be 128 afterwards.
    for (size_t i = 0; i < c.content; ++i) buffer[i] = static_cast<uint8_t>(i);
    size_t length = c.content;
    ASSERT_EQ(DerPutHead(0x30, buffer.data(), &length, buffer.size()), kDerOk) << c.content;
    EXPECT_EQ(length, buffer.size());
    EXPECT_EQ(ToHex(buffer.data(), headSize), head);
    if (c.content > 0) {
      EXPECT_EQ(buffer[headSize + c.content / 2], static_cast<uint8_t>(c.content / 2))
          << "content moved intact";
    }
    size_t readHead = 0;
    // The returned length covers the content alone; the size of the head comes back separately
    // through readHead.
    EXPECT_EQ(DerGetLength(buffer.data(), buffer.size(), &readHead), static_cast<int64_t>(c.content));
    EXPECT_EQ(readHead, headSize);

    // One byte short of the head: nothing fits.
    size_t shortLength = c.content;
    EXPECT_EQ(DerPutHead(0x30, buffer.data(), &shortLength, buffer.size() - 1), kDerBufferTooSmall);
    // DerAddHead checks room for head and content together, though it is handed only the content's
    // size: 127 bytes of content need 129, and 128 is refused.
    size_t capacity = buffer.size() - 1;
    EXPECT_EQ(DerAddHead(0x30, c.content, buffer.data(), &capacity), kDerBufferTooSmall);
  }
  // openssl reads the heads we write (content of OCTET STRINGs).
  for (size_t content : {127, 128, 256, 65536}) {
    // Six bytes are the largest head used here: a tag, the count byte and up to four length bytes.
    // On return capacity is the total size, so 127 bytes of content trim the buffer from 133 to
    // 129. The filler needs no moving, since all of its bytes are alike.
    Bytes buffer(content + 6, 0x41);
    size_t capacity = buffer.size();
    ASSERT_EQ(DerAddHead(kDerOctetString, content, buffer.data(), &capacity), kDerOk);
    buffer.resize(capacity);
    EXPECT_TRUE(dertest::OpensslParses(tree, buffer));
  }
}

TEST(DerHead, NestedStructuresAreWrittenInsideOutInOneBuffer) {
  // SEQUENCE { INTEGER 5, SEQUENCE { OCTET STRING 'ab', NULL } }
  uint8_t buffer[64];
  size_t used = 0;
  // part is the room left on entry and the size of the element on return; the INTEGER 02 01 05
  // makes it 3.
  size_t part = sizeof(buffer);
  ASSERT_EQ(DerEncodeInteger(kDerInteger, 5, buffer, &part), kDerOk);
  used += part;
  size_t innerStart = used;
  part = sizeof(buffer) - used;
  ASSERT_EQ(DerEncodeBuffer(kDerOctetString, reinterpret_cast<const uint8_t*>("ab"), 2, buffer + used, &part),
            kDerOk);
  used += part;
  part = sizeof(buffer) - used;
  ASSERT_EQ(DerEncodePrimitive(kDerNull, nullptr, 0, buffer + used, &part), kDerOk);
  used += part;
  size_t inner = used - innerStart;
  // A head can be written only once its content is complete, so the inner sequence is closed
  // first. Its content is 4 + 2 = 6 bytes and grows to 8 with the head. Adding the 3 bytes of the
  // INTEGER gives the outer length 11, or 0b, and 13 bytes in total.
  ASSERT_EQ(DerPutHead(kDerSequence, buffer + innerStart, &inner, sizeof(buffer) - innerStart), kDerOk);
  used = innerStart + inner;
  ASSERT_EQ(DerPutHead(kDerSequence, buffer, &used, sizeof(buffer)), kDerOk);
  EXPECT_EQ(ToHex(buffer, used),
            "300b020105300604026162"
            "0500");
  testsupport::TempTree tree;
  EXPECT_TRUE(dertest::OpensslParses(tree, Bytes(buffer, buffer + used)));
}

TEST(DerHead, PrimitiveEncodersRefuseShortBuffers) {
  uint8_t out[8];
  const uint8_t data[] = {1, 2, 3, 4, 5, 6};
  // Six bytes of data need 8 with tag and length. A capacity of 7 holds the data but not the head,
  // and 5 does not even hold the data.
  size_t capacity = 7;
  EXPECT_EQ(DerEncodeBuffer(kDerOctetString, data, 6, out, &capacity), kDerBufferTooSmall);
  capacity = 5;
  EXPECT_EQ(DerEncodeBuffer(kDerOctetString, data, 6, out, &capacity), kDerBufferTooSmall);
  capacity = 7;
  EXPECT_EQ(DerEncodePrimitive(kDerOctetString, data, 6, out, &capacity), kDerBufferTooSmall);
  capacity = 8;
  EXPECT_EQ(DerEncodePrimitive(kDerOctetString, data, 6, out, &capacity), kDerOk);
  EXPECT_EQ(ToHex(out, capacity), "0406010203040506");
  // A BIT STRING has an extra byte for the number of unused bits, zero here, in front of the data.
  // Six data bytes would need 9, while five fill the 8 exactly.
  capacity = 8;
  EXPECT_EQ(DerEncodeBitStringAligned(kDerBitString, data, 6, out, &capacity), kDerBufferTooSmall);
  capacity = 8;
  EXPECT_EQ(DerEncodeBitStringAligned(kDerBitString, data, 5, out, &capacity), kDerOk);
  EXPECT_EQ(ToHex(out, capacity), "0306000102030405");
  DerValue value{data, 2};
  capacity = 8;
  EXPECT_EQ(DerEncodeValue(0x16, value, out, &capacity), kDerOk);
  EXPECT_EQ(ToHex(out, capacity), "16020102");
}

// The length and head columns describe the content size and the offset where content begins. For a
// refused row only the result code counts; head is not compared.
struct LengthCase {
  const char* name;
  const char* tlv;
  int64_t length;  // or a DerResult
  size_t head;
};

// With the indefinite form the length includes the two closing zero bytes: after the head of
// 308005000201010000 come 2 + 3 + 2 = 7 bytes. More than four length bytes are refused even if
// their value is small, as in the row whose five bytes spell 1. Bytes after a complete element are
// no error.
TEST(DerLength, ReadsDefiniteAndIndefiniteForms) {
  const LengthCase cases[] = {
      {"short", "0403414243", 3, 2},
      {"empty", "0500", 0, 2},
      {"one length byte", "0481020102", 2, 3},
      {"four length bytes", "04840000000141", 1, 6},
      {"indefinite", "308005000201010000", 7, 2},
      {"indefinite nested", "30803080050000000000", 8, 2},
      {"indefinite empty", "30800000", 2, 2},
      {"trailing bytes ignored", "0401ffeeee", 1, 2},
      {"one byte", "04", kDerBadEncoding, 0},
      {"content beyond input", "040341", kDerBadEncoding, 0},
      {"long form beyond input", "048201", kDerBadEncoding, 0},
      {"long form content beyond input", "04820100ff", kDerBadEncoding, 0},
      {"five length bytes", "04850000000001ff", kDerBadEncoding, 0},
      {"length that would wrap", "0488ffffffffffffffff", kDerBadEncoding, 0},
      {"indefinite without end", "3080050002010100", kDerBadEncoding, 0},
      {"indefinite with broken element", "3080040500000000", kDerBadEncoding, 0},
      {"indefinite cut in the end bytes",
       "30800500"
       "00",
       kDerBadEncoding, 0},
  };
  for (const LengthCase& c : cases) {
    Bytes tlv = FromHex(c.tlv);
    // A start value that no row expects, so a head size that was never written is noticed.
    size_t head = 99;
    EXPECT_EQ(DerGetLength(tlv.data(), tlv.size(), &head), c.length) << c.name;
    if (c.length >= 0) {
      EXPECT_EQ(head, c.head) << c.name;
    }
    const uint8_t* content = nullptr;
    size_t contentLength = 0;
    // DerGetValue must agree with DerGetLength: the same failure code, or a pointer into the input
    // just behind the head. Nothing is copied, so content is valid only as long as tlv.
    DerResult value = DerGetValue(tlv.data(), tlv.size(), &content, &contentLength, nullptr);
    if (c.length >= 0) {
      EXPECT_EQ(value, kDerOk) << c.name;
      EXPECT_EQ(content, tlv.data() + c.head) << c.name;
      EXPECT_EQ(contentLength, static_cast<size_t>(c.length)) << c.name;
    } else {
      EXPECT_EQ(value, c.length) << c.name;
    }
  }
  EXPECT_EQ(DerGetLength(nullptr, 0, nullptr), kDerBadEncoding);
}

// Nested indefinite values can only be measured by walking down through them, so the depth is
// capped. The expected outcome is taken from kDerMaxIndefiniteDepth, and the test follows if that
// constant changes.
TEST(DerLength, DeepIndefiniteNestingIsBadEncoding) {
  for (size_t depth : {10u, 31u, 32u, 33u, 10000u}) {
    Bytes tlv;
    for (size_t i = 0; i < depth; ++i) tlv.insert(tlv.end(), {0x30, 0x80});
    for (size_t i = 0; i < depth; ++i) tlv.insert(tlv.end(), {0x00, 0x00});
    int64_t length = DerGetLength(tlv.data(), tlv.size(), nullptr);
    if (depth <= static_cast<size_t>(kDerMaxIndefiniteDepth)) {
      // Ten levels make 40 bytes, and the outermost length is 38: all but its own two-byte head.
      EXPECT_EQ(length, static_cast<int64_t>(tlv.size() - 2)) << depth;
    } else {
      EXPECT_EQ(length, kDerBadEncoding) << depth;
    }
  }
}

// The script prints one line for each n, a sequence of n inner sequences followed by an empty one,
// so empty, small and larger nestings are covered.
TEST(DerLength, MeasuresBerIndefiniteEncodingsOfPython) {
  // pyasn1 writes constructed values of indefinite length in BER mode.
  const char* script =
      "from pyasn1.type import univ, namedtype\n"
      "from pyasn1.codec.ber import encoder\n"
      "inner = univ.SequenceOf(componentType=univ.Integer())\n"
      "for n in (0, 1, 3, 40):\n"
      "    s = univ.SequenceOf(componentType=univ.SequenceOf(componentType=univ.Integer()))\n"
      "    for k in range(n):\n"
      "        i = univ.SequenceOf(componentType=univ.Integer())\n"
      "        i.extend([k, 1000 * k, -k])\n"
      "        s.append(i)\n"
      "    s.append(univ.SequenceOf(componentType=univ.Integer()))\n"
      "    print(encoder.encode(s, defMode=False).hex())\n";
  testsupport::TempTree tree;
  testsupport::WriteFile(tree.Path("ber.py"), script);
  dertest::RunResult run = dertest::Run("/usr/bin/python3 " + tree.Path("ber.py"));
  ASSERT_EQ(run.status, 0) << run.output;
  std::istringstream lines(run.output);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    Bytes tlv = FromHex(line);
    // The smallest possible encoding is a two-byte head and two closing bytes; checking this first
    // also makes the access to tlv[1] below valid.
    ASSERT_GE(tlv.size(), 4u);
    // Confirms that pyasn1 really chose the indefinite form; otherwise the test would prove
    // nothing about it.
    ASSERT_EQ(tlv[1], 0x80) << line;
    size_t head = 0;
    EXPECT_EQ(DerGetLength(tlv.data(), tlv.size(), &head), static_cast<int64_t>(tlv.size() - 2)) << line;
    // Without its last byte the outer value has no complete end marker.
    EXPECT_EQ(DerGetLength(tlv.data(), tlv.size() - 1, &head), kDerBadEncoding) << line;
    ++count;
  }
  // The loop would also pass with no output at all, so the number of lines is checked.
  EXPECT_EQ(count, 4);
}

// A wrong tag or a cut element is not reported as an error: the call returns kDerOk and leaves the
// result as it was. Callers must therefore give the result a known value first. Tag 0 switches the
// parsing off and hands back the entire input, here 5 bytes instead of the 3 of content.
TEST(DerContent, ShortFormOfTheExpectedTagOnly) {
  Bytes tlv = FromHex("0403616263");
  DerValue untouched{reinterpret_cast<const uint8_t*>("x"), 1};
  struct Case {
    size_t length;
    uint8_t tag;
    bool changes;
  } cases[] = {{5, 0x04, true}, {5, 0x05, false}, {4, 0x04, false}, {1, 0x04, false}, {5, 0, true}};
  for (const Case& c : cases) {
    DerValue result = untouched;
    EXPECT_EQ(DerGetContent(tlv.data(), c.length, &result, c.tag), kDerOk);
    if (!c.changes) {
      EXPECT_EQ(result.data, untouched.data);
    } else if (c.tag == 0) {
      EXPECT_EQ(result.data, tlv.data());
      EXPECT_EQ(result.length, 5u);
    } else {
      EXPECT_EQ(result.data, tlv.data() + 2);
      EXPECT_EQ(result.length, 3u);
    }
  }
}

// Content is read as an unsigned number, so 0201ff is 255 and not -1, and empty content is 0. Five
// content bytes are refused even when the first is zero and the value would fit in 32 bits. With
// tag 0 the input is taken as bare bytes without a head: 0102 gives 0x0102.
TEST(DerInteger, ReadsUpToFourBytesUnsigned) {
  struct Case {
    const char* tlv;
    uint8_t tag;
    DerResult result;
    uint32_t value;
  } cases[] = {
      {"0200", kDerInteger, kDerOk, 0},
      {"020101", kDerInteger, kDerOk, 1},
      {"0201ff", kDerInteger, kDerOk, 0xFF},
      {"020401000002", kDerInteger, kDerOk, 0x01000002},
      {"0204ffffffff", kDerInteger, kDerOk, 0xFFFFFFFF},
      {"02050080000000", kDerInteger, kDerBadEncoding, 0},
      {"0a0101", kDerInteger, kDerWrongTag, 0},
      {"020201", kDerInteger, kDerBadEncoding, 0},
      {"02", kDerInteger, kDerBadEncoding, 0},
      {"0102", 0, kDerOk, 0x0102},
      {"0102030405", 0, kDerBadEncoding, 0},
  };
  for (const auto& c : cases) {
    Bytes tlv = FromHex(c.tlv);
    DerInteger result;
    EXPECT_EQ(DerGetInteger(tlv.data(), tlv.size(), &result, c.tag), c.result) << c.tlv;
    // present tells a decoded zero from a failed read; value has a meaning only when it is set.
    EXPECT_EQ(result.present, c.result == kDerOk) << c.tlv;
    if (c.result == kDerOk) {
      EXPECT_EQ(result.value, c.value) << c.tlv;
    }
  }
}

// Leading zero bytes are dropped, so 0x1234 takes two content bytes, but zero itself still needs
// one.
TEST(DerInteger, WritesFewestBytes) {
  struct Case {
    uint32_t value;
    const char* tlv;
  } cases[] = {{0, "020100"},
               {1, "020101"},
               {0x7F, "02017f"},
               {0x1234, "02021234"},
               {0x01000001, "020401000001"},
               {0x7FFFFFFF, "02047fffffff"}};
  testsupport::TempTree tree;
  for (const auto& c : cases) {
    uint8_t out[8];
    size_t capacity = sizeof(out);
    ASSERT_EQ(DerEncodeInteger(kDerInteger, c.value, out, &capacity), kDerOk);
    Bytes tlv(out, out + capacity);
    EXPECT_EQ(ToHex(tlv), c.tlv);
    DerInteger back;
    EXPECT_EQ(DerGetInteger(tlv.data(), tlv.size(), &back, kDerInteger), kDerOk);
    EXPECT_EQ(back.value, c.value);
    EXPECT_TRUE(dertest::OpensslParses(tree, tlv));
    // One byte less than the exact size has to fail, which shows that the size check covers the
    // head too.
    capacity = tlv.size() - 1;
    EXPECT_EQ(DerEncodeInteger(kDerInteger, c.value, out, &capacity), kDerBufferTooSmall);
  }
}

// INTEGER is signed in DER, so a magnitude whose top bit is set gets a zero byte in front: 80
// becomes 00 80, while 7f stays one byte. An empty magnitude is written as zero, because an
// INTEGER needs at least one content byte.
TEST(DerInteger, UnsignedBigIntegersStayPositive) {
  struct Case {
    const char* magnitude;
    const char* tlv;
  } cases[] = {{"7f", "02017f"}, {"80", "02020080"}, {"c3aa", "020300c3aa"}, {"", "020100"}};
  testsupport::TempTree tree;
  for (const auto& c : cases) {
    Bytes magnitude = FromHex(c.magnitude);
    uint8_t out[16];
    size_t capacity = sizeof(out);
    ASSERT_EQ(DerEncodeUnsignedInteger(kDerInteger, magnitude.data(), magnitude.size(), out, &capacity),
              kDerOk);
    Bytes tlv(out, out + capacity);
    EXPECT_EQ(ToHex(tlv), c.tlv);
    ::testing::AssertionResult parsed = dertest::OpensslParses(tree, tlv);
    EXPECT_TRUE(parsed);
    // openssl prints a minus directly after the colon for a negative number, so this text would
    // reveal a missing zero byte.
    EXPECT_EQ(std::string(parsed.message()).find(":-"), std::string::npos) << "read back as negative";
  }
}

TEST(DerOid, KnownEncodings) {
  struct Case {
    const char* text;
    const char* tlv;
  } cases[] = {
      {"2.5.4.3", "0603550403"},
      {"1.2.840.113549.1.9.1", "06092a864886f70d010901"},
      {"2.999.3", "0603883703"},
      {"2.40", "060178"},
      {"0.0", "060100"},
      {"1.2.0.5", "06032a0005"},
      {"1.3.6.1.4.1.311.20.2.2",
       "060a2b0601040182371402"
       "02"},
      {"2.2147483647", "0605888080804f"},
  };
  testsupport::TempTree tree;
  for (const auto& c : cases) {
    uint8_t out[64];
    size_t length = sizeof(out);
    ASSERT_EQ(DerTextToOid(c.text, out, &length), kDerOk) << c.text;
    EXPECT_EQ(ToHex(out, length), c.tlv);
    // Decoding starts from the expected bytes, not from the encoder's output, so matching mistakes
    // in both directions cannot cancel out.
    Bytes tlv = FromHex(c.tlv);
    char text[64];
    EXPECT_EQ(DerOidToText(tlv.data(), tlv.size(), text, sizeof(text)), kDerOk);
    EXPECT_STREQ(text, c.text);
    EXPECT_TRUE(dertest::OpensslParses(tree, tlv));
    DerOidInfo info;
    ASSERT_EQ(DerGetOidText(tlv.data(), tlv.size(), &info), kDerOk);
    EXPECT_STREQ(info.text, c.text);
    // The length covers the whole element with tag and length byte: 5 for 2.5.4.3.
    EXPECT_EQ(info.length, tlv.size());
  }
}

TEST(DerOid, AliasesOfTheEncoderAreCaseSensitive) {
  struct Case {
    const char* name;
    const char* oid;  // null: refused
  } cases[] = {{"cn", "2.5.4.3"},
               {"CN", "2.5.4.3"},
               {"Cn", nullptr},
               {"SN", "2.5.4.5"},
               {"sn", "2.5.4.5"},
               {"s", "2.5.4.4"},
               {"serialNumber", "2.5.4.5"},
               {"C", "2.5.4.6"},
               {"o", "2.5.4.10"},
               {"OU", "2.5.4.11"},
               {"t", "2.5.4.12"},
               {"G", "2.5.4.42"},
               {"e", nullptr},
               {"", nullptr},
               {"1..2", nullptr},
               {"3.1", nullptr},
               {"1.40", nullptr},
               {"1", nullptr},
               {"1.2.", nullptr},
               {"1.2.x", nullptr},
               {"1.2.2147483648", nullptr}};
  for (const auto& c : cases) {
    uint8_t out[64];
    size_t length = sizeof(out);
    DerResult result = DerTextToOid(c.name, out, &length);
    if (c.oid == nullptr) {
      EXPECT_NE(result, kDerOk) << c.name;
      continue;
    }
    ASSERT_EQ(result, kDerOk) << c.name;
    char text[32];
    ASSERT_EQ(DerOidToText(out, length, text, sizeof(text)), kDerOk);
    EXPECT_STREQ(text, c.oid) << c.name;
  }
  uint8_t small[4];
  size_t length = sizeof(small);
  EXPECT_EQ(DerTextToOid("2.5.4.3", small, &length), kDerBufferTooSmall);
}

TEST(DerOid, DecoderRefusesBrokenIdentifiers) {
  struct Case {
    const char* tlv;
    size_t capacity;
    DerResult result;
    const char* partial;
  } cases[] = {
      {"06", 32, kDerBadEncoding, nullptr},
      {"0403550403", 32, kDerWrongTag, nullptr},
      {"06022a86", 32, kDerBadEncoding, nullptr},
      {"0604550403", 32, kDerBadEncoding, nullptr},
      {"06092a864886f70d010901", 10, kDerBufferTooSmall, "1.2.840.1"},
      {"060bffffffffffffffffffff7f", 64, kDerBadEncoding, nullptr},
      {"0600", 32, kDerOk, ""},
  };
  for (const auto& c : cases) {
    Bytes tlv = FromHex(c.tlv);
    char text[64] = "unchanged";
    // The capacity passed is the row's, not the real size of the array, so short buffers can be
    // tried without a second array.
    EXPECT_EQ(DerOidToText(tlv.data(), tlv.size(), text, c.capacity), c.result) << c.tlv;
    if (c.partial != nullptr) {
      EXPECT_STREQ(text, c.partial) << c.tlv;
    }
  }
}

TEST(DerOid, RandomIdentifiersAgreeWithPyasn1) {
  // The fixed seed gives the same identifiers on each run, so a failure can be repeated.
  std::mt19937_64 random(20261219);
  std::vector<std::string> texts;
  // Plain uniform values would almost all be large. The mix also yields arcs of one byte, arcs of
  // at most two bytes, and values at or just under the limit of 0x7FFFFFFF.
  auto arc = [&random]() -> uint64_t {
    switch (random() % 4) {
      case 0:
        return random() % 128;
      case 1:
        return random() % 16384;
      case 2:
        return 0x7FFFFFFF - random() % 4;
      default:
        return random() % 0x80000000ull;
    }
  };
  for (int i = 0; i < 400; ++i) {
    uint64_t first = random() % 3;
    // Under 0 and 1 the second arc must stay below 40, or the packed first number would be
    // ambiguous; under 2 it is free.
    uint64_t second = first < 2 ? random() % 40 : arc();
    std::string text = std::to_string(first) + "." + std::to_string(second);
    int more = static_cast<int>(random() % 9);
    for (int k = 0; k < more; ++k) text += "." + std::to_string(arc());
    texts.push_back(text);
  }
  testsupport::TempTree tree;
  std::string list;
  for (const std::string& text : texts) list += text + "\n";
  testsupport::WriteFile(tree.Path("oids.txt"), list);
  testsupport::WriteFile(tree.Path("oids.py"),
                         "import sys\n"
                         "from pyasn1.type import univ\n"
                         "from pyasn1.codec.der import encoder\n"
                         "for line in open(sys.argv[1]):\n"
                         "    print(encoder.encode(univ.ObjectIdentifier(line.strip())).hex())\n");
  dertest::RunResult run =
      dertest::Run("/usr/bin/python3 " + tree.Path("oids.py") + " " + tree.Path("oids.txt"));
  ASSERT_EQ(run.status, 0) << run.output;
  std::istringstream lines(run.output);
  std::string theirs;
  std::string ours;
  for (const std::string& text : texts) {
    // The script answers line by line in the order of the list, so both sequences are read in
    // step; a missing line stops the test.
    ASSERT_TRUE(std::getline(lines, theirs));
    // At most ten arcs are generated. The first two share a number, which leaves nine of up to 5
    // bytes, or 45 plus the head, well within this buffer.
    uint8_t out[130];
    size_t length = sizeof(out);
    ASSERT_EQ(DerTextToOid(text.c_str(), out, &length), kDerOk) << text;
    EXPECT_EQ(ToHex(out, length), theirs) << text;
    Bytes tlv = FromHex(theirs);
    char back[200];
    ASSERT_EQ(DerOidToText(tlv.data(), tlv.size(), back, sizeof(back)), kDerOk) << theirs;
    EXPECT_EQ(std::string(back), text);
    ours += ToHex(out, length) + "\n";
  }
  // And pyasn1 decodes what we wrote to the same text.
  testsupport::WriteFile(tree.Path("ours.txt"), ours);
  testsupport::WriteFile(tree.Path("back.py"),
                         "import sys\n"
                         "from pyasn1.codec.der import decoder\n"
                         "for line in open(sys.argv[1]):\n"
                         "    print(decoder.decode(bytes.fromhex(line.strip()))[0])\n");
  run = dertest::Run("/usr/bin/python3 " + tree.Path("back.py") + " " + tree.Path("ours.txt"));
  ASSERT_EQ(run.status, 0) << run.output;
  std::istringstream decoded(run.output);
  for (const std::string& text : texts) {
    ASSERT_TRUE(std::getline(decoded, theirs));
    EXPECT_EQ(theirs, text);
  }
}

TEST(DerOid, FilterNamesIgnoreCase) {
  struct Case {
    const char* name;
    size_t capacity;
    const char* oid;
  } cases[] = {
      {"sn", 32, "2.5.4.4"},
      {"SN", 32, "2.5.4.4"},
      {"Cn", 32, "2.5.4.3"},
      {"E", 32, "1.2.840.113549.1.9.1"},
      {"SERIALNUMBER", 32, "2.5.4.5"},
      {"l", 32, "2.5.4.7"},
      {"OID.2.5.4.3", 32, "2.5.4.3"},
      {"oid.1.2.3", 32, "1.2.3"},
      {"2.5.4.42", 32, "2.5.4.42"},
      {"street", 32, "street"},
      {"1.2.840.113549.1.9.1", 8, "1.2.840"},
  };
  for (const auto& c : cases) {
    char text[32];
    // The return value is the caller's own buffer, compared here as a pointer.
    EXPECT_EQ(GetObjectIdentifier(c.name, text, c.capacity), text);
    EXPECT_STREQ(text, c.oid) << c.name;
  }
}

TEST(DerOid, AlgorithmIdentifiers) {
  Bytes sha1WithRsa = FromHex("300d06092a864886f70d0101050500");
  DerAlgorithmInfo info;
  ASSERT_EQ(DerDecodeAlgorithm(sha1WithRsa.data(), sha1WithRsa.size(), &info), kDerOk);
  EXPECT_STREQ(info.text, "1.2.840.113549.1.1.5");
  EXPECT_EQ(info.tlv, sha1WithRsa.data());
  EXPECT_EQ(info.length, sha1WithRsa.size());
  // The tlv and oid pointers refer to the decoded input, which must outlive info. oid starts
  // behind the sequence head, and its length of 11 includes its own tag and length byte.
  EXPECT_EQ(info.oid, sha1WithRsa.data() + 2);
  EXPECT_EQ(info.oidLength, 11u);
  uint8_t out[32];
  size_t length = sizeof(out);
  ASSERT_EQ(DerEncodeAlgorithm(info, out, &length), kDerOk);
  EXPECT_EQ(ToHex(out, length), ToHex(sha1WithRsa));
  // The encoding takes 15 bytes. 12 is too few for the 13 bytes of content, and 14 holds the
  // content but not the head as well.
  for (size_t capacity : {12u, 14u}) {
    length = capacity;
    EXPECT_EQ(DerEncodeAlgorithm(info, out, &length), kDerBufferTooSmall) << capacity;
  }
  // In the row starting 3002 the sequence ends after a NULL, so the valid identifier behind it
  // must not be picked up. The last row is well formed, but its 40 bytes of 2a expand to "1.2" and
  // 39 times ".42", 120 characters, which is more than the text field takes.
  struct Case {
    const char* tlv;
    DerResult result;
  } broken[] = {{"30", kDerBadEncoding},
                {"310d06092a864886f70d0101050500", kDerWrongTag},
                {"300e06092a86", kDerBadEncoding},
                {"3002050006092a864886f70d010105", kDerWrongTag},
                {"3000", kDerBadEncoding},
                {"302a0628"
                 "2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a",
                 kDerBufferTooSmall}};
  for (const auto& c : broken) {
    Bytes tlv = FromHex(c.tlv);
    DerAlgorithmInfo bad;
    EXPECT_EQ(DerDecodeAlgorithm(tlv.data(), tlv.size(), &bad), c.result) << c.tlv;
  }
}

// Blanks are dropped at both ends only; those inside count, so "x y" differs from "x  y". Letter
// case matters. A question mark on either side stands for exactly one character, so the trimmed
// lengths have to agree.
TEST(DerCompare, BlanksTrimmedAndQuestionMarkMatchesAny) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {{" Ab?d ", "Abcd", true}, {"abcd", "ABCD", false},   {"", "   ", true},
               {"a", "", false},         {"Jo?n", "John", true},    {"John", "Jo?n", true},
               {"Jon", "John", false},   {"  x  y ", "x  y", true}, {"x y", "x  y", false},
               {"????", "abcd", true}};
  for (const auto& c : cases) EXPECT_EQ(DerCompareValue(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

// The attribute is turned into an identifier by the filter rules, which is why sn finds Smith and
// not 123. The value must match as a whole under the rules of DerCompareValue: "John" does not
// match "John Smith". A value found under another identifier is no match, as with ou and
// "Example".
TEST(DerCompare, MatchAttributeByIdentifier) {
  const char* name = "2.5.4.6=SE, 2.5.4.10=Example, 2.5.4.3=John Smith, 2.5.4.4=Smith, 2.5.4.5=123";
  struct Case {
    const char* attribute;
    const char* value;
    bool match;
  } cases[] = {{"cn", "John Smith", true},
               {"CN", "John ?mith", true},
               {"OID.2.5.4.3", "John Smith", true},
               {"2.5.4.3", "John", false},
               {"c", "SE", true},
               {"sn", "Smith", true},
               {"sn", "123", false},
               {"serialNumber", "123", true},
               {"o", "example", false},
               {"ou", "Example", false},
               {"2.5.4.1", "SE", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(DerMatchAttribute(c.attribute, c.value, name), c.match) << c.attribute << "=" << c.value;
  }
}

TEST(DerBase, KeepsItsOwnCopyAndCannotEncode) {
  Bytes input = FromHex("0403616263");
  CDer der;
  ASSERT_EQ(der.Decode(input.data(), input.size()), kDerOk);
  // Changing the caller's bytes after Decode must not show in GetEncoding, which proves that the
  // object holds a copy.
  input[2] = 0;
  const uint8_t* data = nullptr;
  size_t length = 0;
  EXPECT_EQ(der.GetEncoding(&data, &length), kDerOk);
  EXPECT_EQ(ToHex(data, length), "0403616263");
  uint8_t out[8];
  size_t capacity = sizeof(out);
  EXPECT_EQ(der.Encode(out, &capacity), kDerNotImplemented);
  // Decoding its own encoding again keeps it intact.
  ASSERT_EQ(der.Decode(data, length), kDerOk);
  der.GetEncoding(&data, &length);
  EXPECT_EQ(ToHex(data, length), "0403616263");
  // Empty input is accepted and clears the stored encoding.
  EXPECT_EQ(der.Decode(nullptr, 0), kDerOk);
  der.GetEncoding(&data, &length);
  EXPECT_EQ(length, 0u);
}

// The calls below are made to fail on purpose and their results are ignored; only the messages
// they leave in the trace file matter.
TEST(DerTrace, FailuresAreTracedWithTheirTexts) {
  testsupport::TempTree tree;
  TraceSetFile(tree.Path("trace.txt").c_str());
  Bytes tlv = FromHex("02050080000000");
  DerInteger integer;
  DerGetInteger(tlv.data(), tlv.size(), &integer, kDerInteger);
  uint8_t out[8];
  size_t length = sizeof(out);
  DerTextToOid("word", out, &length);
  Bytes bad = FromHex("0481");
  DerGetLength(bad.data(), bad.size(), nullptr);
  // Two bytes would hold the head alone but not the 5 bytes of content announced, so the call
  // fails and names the tag 0x31.
  size_t capacity = 2;
  DerAddHead(0x31, 5, out, &capacity);
  char text[8];
  // The name is still copied to text as it is; the trace line is the only sign that it was not
  // recognised.
  GetObjectIdentifier("street", text, sizeof(text));
  // Tracing to the file is ended before it is read and before the temporary tree goes away, so
  // later tests do not write to it.
  TraceSetFile(nullptr);
  std::string trace = testsupport::ReadFile(tree.Path("trace.txt"));
  for (const char* line : {"Der - Integer too big", "Der - Bad oid: 'word'", "Der - Invalid length encoding",
                           "DER - Buffer too small, failed to add tag length for value (0x31)",
                           "GetObjectIdentifier - Bad oid: 'street'"}) {
    // Messages are searched for anywhere in the file, so neither their order nor text added around
    // them matters.
    EXPECT_NE(trace.find(line), std::string::npos) << line << "\n" << trace;
  }
}

}  // namespace
