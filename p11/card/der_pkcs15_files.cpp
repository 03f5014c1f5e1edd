// PKCS #15 files: EF(DIR) records with their DDO, EF(ODF), EF(TokenInfo),
// access control rules with their security conditions, and EF(UnusedSpace)
// records.
#include "common/base/trace.h"
#include "p11/card/der_pkcs15.h"
#include "p11/card/der_pkcs15_walk.h"

using namespace pkcs15;

namespace {

// Tags are compared as single bytes. The context tags are 0x80 plus the number, with 0x20 added
// for the constructed form, so primitive [0] is 0x80 and constructed [0] is 0xA0. Both forms of
// [0] occur below with different meanings.
constexpr uint8_t kTagUtf8 = 0x0C;
constexpr uint8_t kTagPrintable = 0x13;
constexpr uint8_t kTagGeneralizedTime = 0x18;
constexpr uint8_t kTagContext0 = 0x80;
constexpr uint8_t kTagConstructed0 = 0xA0;
constexpr uint8_t kTagConstructed1 = 0xA1;
constexpr uint8_t kTagConstructed2 = 0xA2;
constexpr uint8_t kTagConstructed3 = 0xA3;
constexpr uint8_t kTagConstructed4 = 0xA4;
constexpr uint8_t kTagConstructed5 = 0xA5;
// Application-class tags used in an EF(DIR) record. 0x4F, 0x50 and 0x51 are primitive, while 0x73
// has the constructed bit set, so its content is again a series of TLVs, which DerPkcs15DecodeDdo
// walks.
constexpr uint8_t kTagAid = 0x4F;
constexpr uint8_t kTagLabel = 0x50;
constexpr uint8_t kTagPath = 0x51;
constexpr uint8_t kTagDdo = 0x73;

// A top-level record: at least a head, else the record's failure text.
DerResult UnwrapTop(const uint8_t* data, size_t length, const uint8_t** content, size_t* contentLength,
                    const char* failure) {
  // A TLV takes at least a tag byte and a length byte. Shorter input, including an empty file, is
  // reported with the text of the record being read.
  if (length < 2) {
    Trace("%s", failure);
    return kDerBadEncoding;
  }
  return Unwrap(data, length, content, contentLength, failure);
}

DerResult TakeDdo(void* target, const uint8_t*, size_t, const uint8_t* content, size_t contentLength) {
  auto* record = static_cast<Pkcs15DirRecord*>(target);
  // Set before the DDO is decoded, so it says that the element was there, not that it was valid.
  // After a failure the flag is 1 and the DDO may be half filled.
  record->ddoPresent = 1;
  return DerPkcs15DecodeDdo(&record->ddo, content, contentLength);
}

// The content of the [5] wrapper is passed on as a complete inner TLV, since its tag decides
// between a time and a path.
DerResult TakeLastUpdate(void* target, const uint8_t*, size_t, const uint8_t* content, size_t contentLength) {
  return DerPkcs15DecodeLastUpdate(static_cast<Pkcs15LastUpdate*>(target), content, contentLength);
}

// The SEQUENCE header is already gone here; DerPkcs15DecodeAccessControlRules expects the rules
// one after another without a wrapper.
DerResult TakeRules(void* target, const uint8_t*, size_t, const uint8_t* content, size_t contentLength) {
  return DerPkcs15DecodeAccessControlRules(static_cast<Pkcs15AccessControlRules*>(target), content,
                                           contentLength);
}

}  // namespace

// Reads one EF(DIR) record. Nothing here resets the record, unlike the entry decoders, and
// ddoPresent is only ever set to 1, so the caller should pass a freshly initialised record for
// each call.
DerResult DerPkcs15DecodeDirRecord(Pkcs15DirRecord* record, const uint8_t* data, size_t length) {
  const uint8_t* content = nullptr;
  size_t contentLength = 0;
  DerResult result =
      UnwrapTop(data, length, &content, &contentLength, "DerPkcs15 - Failed to get DIR top sequence");
  if (result != kDerOk) return result;
  const Field fields[] = {
      {kTagAid, TakeContent, &record->aid, Presence::kExpected, "DerPkcs15 - AID missing in EF(DIR)",
       nullptr},
      {kTagLabel, TakeContent, &record->label, Presence::kOptional, nullptr, nullptr},
      {kTagPath, TakeContent, &record->path, Presence::kOptional, nullptr, nullptr},
      {kTagDdo, TakeDdo, record, Presence::kOptional, nullptr, "DerPkcs15 - Failed to decode DIR object DDO"},
  };
  return WalkFields(content, contentLength, fields, std::size(fields));
}

// Takes the content of the 0x73 element. Only the OID is required. The three paths have the same
// form and are told apart by tag alone: SEQUENCE for the ODF, [0] for TokenInfo and [1] for
// UnusedSpace.
DerResult DerPkcs15DecodeDdo(Pkcs15Ddo* record, const uint8_t* data, size_t length) {
  const Field fields[] = {
      {kDerOid, TakeOid, &record->oid, Presence::kRequired, "DerPkcs15 - Oid missing in DDO",
       "DerPkcs15 - Failed to decode oid from DDO"},
      {kDerSequence, TakePath, &record->odfPath, Presence::kOptional, nullptr,
       "DerPkcs15 - Failed to decode ODF path from DDO"},
      {kTagConstructed0, TakePath, &record->tokenInfoPath, Presence::kOptional, nullptr,
       "DerPkcs15 - Failed to decode TokenInfo path from DDO"},
      {kTagConstructed1, TakePath, &record->unusedPath, Presence::kOptional, nullptr,
       "DerPkcs15 - Failed to decode UnusedSpace path from DDO"},
  };
  return WalkFields(data, length, fields, std::size(fields));
}

DerResult DerPkcs15DecodePathOrObjects(Pkcs15OdfEntry* record, const uint8_t* data, size_t length) {
  // Reads a choice that is either a path to another file or the objects themselves. Two bytes or
  // fewer can hold no content, so an empty element such as A0 00 is refused along with unknown
  // tags.
  if (length <= 2 || (data[0] != kDerSequence && data[0] != kTagConstructed0)) {
    Trace("DerPkcs15 - Bad tag for path or objects");
    return kDerWrongTag;
  }
  if (data[0] == kDerSequence) {
    record->choice = 0;
    // The path decoder is given the element with its header still on, not just the content.
    return DerPkcs15DecodePath(&record->path, data, length);
  }
  size_t head = 0;
  int64_t content = DerGetLength(data, length, &head);
  if (content < 0) return kDerBadEncoding;
  record->choice = 1;
  // Keeps the whole [0] element, header included. For A0 03 and three content bytes, head is 2 and
  // content is 3, so the stored length is 5; bytes after the element are left out.
  record->objects = {data, head + static_cast<size_t>(content)};
  return kDerOk;
}

// The outer tag gives the object class and the content gives the location. The tag is read only
// after DerGetValue has succeeded, so data[0] is known to exist.
DerResult DerPkcs15DecodeOdfEntry(Pkcs15OdfEntry* record, const uint8_t* data, size_t length) {
  const uint8_t* content = nullptr;
  size_t contentLength = 0;
  if (DerGetValue(data, length, &content, &contentLength, nullptr) != kDerOk) {
    Trace("Der Pkcs15 ODF - Failed to get value");
    return kDerBadEncoding;
  }
  // The class indexes the profile's tables: only the nine known ones.
  if (data[0] < kTagConstructed0 || data[0] > kTagConstructed0 + kPkcs15OdfAuthObjects) {
    Trace("DerPkcs15 - Bad tag for path or objects");
    return kDerWrongTag;
  }
  // The low four bits are the class number, so A0 becomes 0 and A8 becomes 8. The range check
  // above has to run first, because the mask alone would turn A9 to AF into class numbers without
  // a table row.
  record->objectClass = data[0] & 0x0F;
  return DerPkcs15DecodePathOrObjects(record, content, contentLength);
}

// Appends entries to record->count, so the count must be valid on entry and is normally 0. An
// empty file, or one that begins with padding, succeeds without adding anything. Once
// kPkcs15MaxOdfEntries is reached the loop ends and the remaining bytes are left unread, still
// with kDerOk.
DerResult DerPkcs15DecodeOdf(Pkcs15Odf* record, const uint8_t* data, size_t length) {
  const uint8_t* position = data;
  size_t left = length;
  // 00 and FF stand between and after TLVs as padding of a larger file.
  while (left > 0 && record->count < kPkcs15MaxOdfEntries && position[0] != 0x00 && position[0] != 0xFF) {
    DerValue element;
    if (DerNextElement(&position, &left, &element) != kDerOk) {
      Trace("Der Pkcs15 ODF - Failed to get value");
      return kDerBadEncoding;
    }
    // Decoded into a local first and stored only on success, so a bad entry is never counted.
    // Entries read before it stay in the record even though the call fails.
    Pkcs15OdfEntry entry;
    DerResult result = DerPkcs15DecodeOdfEntry(&entry, element.data, element.length);
    if (result != kDerOk) {
      Trace("Der Pkcs15 ODF - Failed to decode object");
      return result;
    }
    record->entries[record->count++] = entry;
  }
  return kDerOk;
}

DerResult DerPkcs15DecodeLastUpdate(Pkcs15LastUpdate* record, const uint8_t* data, size_t length) {
  // Accepts a GeneralizedTime or a SEQUENCE holding a path, and needs at least one content byte in
  // either. Choice 0 is the time and choice 1 the path.
  if (length >= 3 && data[0] == kTagGeneralizedTime) {
    size_t head = 0;
    int64_t content = DerGetLength(data, length, &head);
    if (content < 0) return kDerBadEncoding;
    record->present = 1;
    record->choice = 0;
    // Stored with its tag and length. For 18 0F and fifteen characters, head is 2 and content is
    // 15, giving 17 bytes.
    record->generalizedTime = {data, head + static_cast<size_t>(content)};
    return kDerOk;
  }
  if (length >= 3 && data[0] == kDerSequence) {
    DerResult result = DerPkcs15DecodePath(&record->path, data, length);
    if (result != kDerOk) {
      Trace("Der Pkcs15 LastUpdate - Failed to decode referenced value");
      return result;
    }
    // Marked present only after the path has decoded, so a failed reference does not look like a
    // valid last update.
    record->present = 1;
    record->choice = 1;
    return kDerOk;
  }
  Trace("Der Pkcs15 LastUpdate - Invalid encoding");
  return kDerWrongTag;
}

// Produces zero bytes whatever the record holds. DerPkcs15EncodeTokenInfo therefore writes no last
// update, even when one was read.
DerResult DerPkcs15EncodeLastUpdate(const Pkcs15LastUpdate&, uint8_t*, size_t* length) {
  *length = 0;
  return kDerOk;
}

DerResult DerPkcs15DecodeTokenInfo(Pkcs15TokenInfo* record, const uint8_t* data, size_t length) {
  const uint8_t* content = nullptr;
  size_t contentLength = 0;
  DerResult result =
      UnwrapTop(data, length, &content, &contentLength, "DerPkcs15 - Failed to get token info top sequence");
  if (result != kDerOk) return result;
  // The rows follow the order of the elements in the file, and DerPkcs15EncodeTokenInfo writes in
  // the same order. Rows using TakeContent keep the bytes without their tag, so the encoder has to
  // supply the same tag again. Version, serial number and flags are the required fields.
  const Field fields[] = {
      {kDerInteger, TakeInteger, &record->version, Presence::kRequired,
       "DerPkcs15 - Token info version number missing",
       "DerPkcs15 - Failed to decode token info version number"},
      {kDerOctetString, TakeContent, &record->serialNumber, Presence::kRequired,
       "DerPkcs15 - Token serial number missing", nullptr},
      {kTagUtf8, TakeContent, &record->manufacturerId, Presence::kOptional, nullptr, nullptr},
      {kTagContext0, TakeContent, &record->label, Presence::kOptional, nullptr, nullptr},
      {kDerBitString, TakeBitString, &record->tokenFlags, Presence::kRequired,
       "DerPkcs15 - Token flags are missing", "DerPkcs15 - Failed to decode token flags"},
      {kDerSequence, TakeContent, &record->seInfo, Presence::kOptional, nullptr, nullptr},
      {kTagConstructed1, TakeContent, &record->recordInfo, Presence::kOptional, nullptr, nullptr},
      {kTagConstructed2, TakeContent, &record->supportedAlgorithms, Presence::kOptional, nullptr, nullptr},
      {kTagConstructed3, TakeContent, &record->issuerId, Presence::kOptional, nullptr, nullptr},
      {kTagConstructed4, TakeContent, &record->holderId, Presence::kOptional, nullptr, nullptr},
      {kTagConstructed5, TakeLastUpdate, &record->lastUpdate, Presence::kOptional, nullptr,
       "DerPkcs15 - Failed to decode token last update"},
      {kTagPrintable, TakeContent, &record->preferredLanguage, Presence::kOptional, nullptr, nullptr},
  };
  return WalkFields(content, contentLength, fields, std::size(fields));
}

// Version, serial number and flags are written unconditionally; each other value only when it is
// not empty. An optional element that was present but empty is therefore not written back.
DerResult DerPkcs15EncodeTokenInfo(const Pkcs15TokenInfo& record, uint8_t* out, size_t* length) {
  CFieldWriter writer(out, *length);
  writer.Integer(kDerInteger, record.version.value, "DerPkcs15 - Failed to encode version");
  writer.Value(kDerOctetString, record.serialNumber, "DerPkcs15 - Failed to encode serialNumber");
  if (record.manufacturerId.length > 0)
    writer.Value(kTagUtf8, record.manufacturerId, "DerPkcs15 - Failed to encode manufacturerID");
  if (record.label.length > 0) writer.Value(kTagContext0, record.label, "DerPkcs15 - Failed to encode label");
  writer.BitString(kDerBitString, record.tokenFlags, "DerPkcs15 - Failed to encode tokenFlags");
  struct Kept {
    uint8_t tag;
    const DerValue* value;
    const char* failure;
  };
  // These fields are carried as undecoded content and only need their tag put back. Each tag must
  // equal the one in the decoder's table, and the rows must keep that order.
  const Kept kept[] = {
      {kDerSequence, &record.seInfo, "DerPkcs15 - Failed to encode seInfo"},
      {kTagConstructed1, &record.recordInfo, "DerPkcs15 - Failed to encode recordInfo"},
      {kTagConstructed2, &record.supportedAlgorithms, "DerPkcs15 - Failed to encode supportedAlgorithms"},
      {kTagConstructed3, &record.issuerId, "DerPkcs15 - Failed to encode issuerId"},
      {kTagConstructed4, &record.holderId, "DerPkcs15 - Failed to encode holderId"},
  };
  for (const Kept& field : kept) {
    if (field.value->length > 0) writer.Value(field.tag, *field.value, field.failure);
  }
  // Takes its place between holderId and preferredLanguage, as in the decoder. With the present
  // DerPkcs15EncodeLastUpdate it contributes no bytes.
  writer.Nested([&](uint8_t* o, size_t* n) { return DerPkcs15EncodeLastUpdate(record.lastUpdate, o, n); },
                "DerPkcs15 - Failed to encode lastUpdate");
  if (record.preferredLanguage.length > 0)
    writer.Value(kTagPrintable, record.preferredLanguage, "DerPkcs15 - Failed to encode preferredLanguage");
  writer.Wrap(kDerSequence, "DerPkcs15 - Failed to encode token info");
  return writer.Finish(length);
}

namespace {

// Tags inside a security condition. 0xA1 and 0xA2 are the same bytes as kTagConstructed1 and
// kTagConstructed2 above; here they mean `and` and `or`.
constexpr uint8_t kTagAlways = 0x05;
constexpr uint8_t kTagNot = 0x80;
constexpr uint8_t kTagAnd = 0xA1;
constexpr uint8_t kTagOr = 0xA2;

constexpr const char* kTreeUnsupported = "DerPkcs15 - Unsupported condition tree";

// One level of a condition; `Level` 3 reads authIds only.
template <int Level, typename Record>
DerResult DecodeCondition(Record* record, const uint8_t* data, size_t length) {
  // Decodes the node at data and calls itself with Level + 1 for the operands, each level having
  // its own record type. For example, an `and` holding an authId and a `not` around another authId
  // uses all three levels: the `and` at 1, its operands at 2 and the inner authId at 3.
  const uint8_t* content = nullptr;
  size_t contentLength = 0;
  if (DerGetValue(data, length, &content, &contentLength, nullptr) != kDerOk) return kDerBadEncoding;
  uint8_t tag = data[0];
  // Handled before the level check because an authId is the one kind allowed at every depth.
  if (tag == kDerOctetString) {
    record->kind = kPkcs15ConditionAuthId;
    record->authId = {content, contentLength};
    return kDerOk;
  }
  // `not` is an explicitly tagged choice; [0] is read in both forms.
  bool known =
      tag == kTagAlways || tag == kTagNot || tag == kTagConstructed0 || tag == kTagAnd || tag == kTagOr;
  if (!known) {
    Trace("DerPkcs15 - Security condition unknown");
    return kDerWrongTag;
  }
  // Must be `if constexpr`: the discarded branch would otherwise instantiate Level 4 and use count
  // and conditions, which the innermost record need not have. Any known tag other than an authId
  // at this depth is refused as too deeply nested.
  if constexpr (Level == 3) {
    Trace("%s", kTreeUnsupported);
    return kDerWrongTag;
  } else {
    if (tag == kTagAlways) {
      record->kind = kPkcs15ConditionAlways;
      return kDerOk;
    }
    // `not` has exactly one operand, so the count is fixed at 1 and the content is decoded
    // directly as that operand.
    if (tag == kTagNot || tag == kTagConstructed0) {
      record->kind = kPkcs15ConditionNot;
      record->count = 1;
      DerResult result = DecodeCondition<Level + 1>(&record->conditions[0], content, contentLength);
      if (result != kDerOk) Trace("DerPkcs15 - Failed to get security condition (not)");
      return result;
    }
    record->kind = tag == kTagAnd ? kPkcs15ConditionAnd : kPkcs15ConditionOr;
    record->count = 0;
    const uint8_t* position = content;
    size_t left = contentLength;
    while (left > 2) {
      // Too many operands is an error, unlike surplus ODF entries or rules, which are left unread.
      // Cutting off an operand would change what an `and` or `or` demands.
      if (record->count == kPkcs15MaxConditions) return kDerBadEncoding;
      DerValue element;
      if (DerNextElement(&position, &left, &element) != kDerOk) return kDerBadEncoding;
      DerResult result =
          DecodeCondition<Level + 1>(&record->conditions[record->count], element.data, element.length);
      if (result != kDerOk) return result;
      // Raised only after the operand has decoded, so count covers complete conditions and is also
      // the next free index.
      ++record->count;
    }
    return kDerOk;
  }
}

// Passes on the whole TLV and ignores the content, because the tag is what selects the kind of
// condition.
DerResult TakeCondition(void* target, const uint8_t* tlv, size_t size, const uint8_t*, size_t) {
  return DerPkcs15DecodeSecurityCondition(static_cast<Pkcs15SecurityCondition*>(target), tlv, size);
}

}  // namespace

DerResult DerPkcs15DecodeSecurityCondition(Pkcs15SecurityCondition* record, const uint8_t* data,
                                           size_t length) {
  // A complete condition starts at level 1, which leaves room for two nested levels below it.
  return DecodeCondition<1>(record, data, length);
}

// A rule is an access mode bit string followed by a security condition. Both must be there, in
// that order; each missing part has its own trace text and error code.
DerResult DerPkcs15DecodeAccessControlRule(Pkcs15AccessControlRule* record, const uint8_t* data,
                                           size_t length) {
  const uint8_t* content = nullptr;
  size_t contentLength = 0;
  DerResult result = Unwrap(data, length, &content, &contentLength, "DerPkcs15 - Failed to get value");
  if (result != kDerOk) return result;
  const uint8_t* position = content;
  size_t left = contentLength;
  DerValue mode;
  // The tag is checked before the element is consumed, so a rule without a mode is reported as a
  // wrong tag and not as a bad encoding.
  if (left == 0 || position[0] != kDerBitString) {
    Trace("DerPkcs15 - Access mode missing");
    return kDerWrongTag;
  }
  if (DerNextElement(&position, &left, &mode) != kDerOk) {
    Trace("DerPkcs15 - Failed to decode access mode");
    return kDerBadEncoding;
  }
  const uint8_t* bits = nullptr;
  size_t bitsLength = 0;
  DerGetValue(mode.data, mode.length, &bits, &bitsLength, nullptr);
  DerBitStringValue(bits, bitsLength, &record->accessMode);
  DerValue condition;
  // DerNextElement has already moved position past the mode, so the next element is the condition.
  // Running out of bytes here counts as a bad encoding.
  if (left == 0 || DerNextElement(&position, &left, &condition) != kDerOk) {
    Trace("DerPkcs15 - Failed to decode security condition");
    return kDerBadEncoding;
  }
  // Called directly and not through WalkFields. The content arguments are unused by TakeCondition,
  // hence null and 0.
  result = TakeCondition(&record->condition, condition.data, condition.length, nullptr, 0);
  if (result != kDerOk) Trace("DerPkcs15 - Failed to decode security condition");
  return result;
}

// Writes only authId and `always` conditions. A rule read with `and`, `or` or `not` cannot be
// written back: the call returns kDerFailed before Finish, so *length keeps the caller's value.
DerResult DerPkcs15EncodeAccessControlRule(const Pkcs15AccessControlRule& record, uint8_t* out,
                                           size_t* length) {
  // A complete TLV with zero length, which is why it is written with Bytes and not with Value,
  // which would add a tag.
  static constexpr uint8_t kAlways[] = {kTagAlways, 0x00};
  CFieldWriter writer(out, *length);
  writer.BitString(kDerBitString, record.accessMode, "DerPkcs15 - Failed to encode access mode");
  if (record.condition.kind == kPkcs15ConditionAuthId) {
    writer.Value(kDerOctetString, record.condition.authId, "DerPkcs15 - Failed to encode security condition");
  } else if (record.condition.kind == kPkcs15ConditionAlways) {
    writer.Bytes(kAlways, sizeof(kAlways), "DerPkcs15 - Failed to encode security condition");
  } else {
    Trace("DerPkcs15 - Failed to encode security condition");
    return kDerFailed;
  }
  writer.Wrap(kDerSequence, "DerPkcs15 - Failed to encode access control rule");
  return writer.Finish(length);
}

// Expects the rules back to back without the SEQUENCE that DerPkcs15EncodeAccessControlRules puts
// around them. Rules are added at record->count, so the count must be valid on entry. When
// kPkcs15MaxRules is reached, the remaining rules are left unread and the result is still kDerOk.
DerResult DerPkcs15DecodeAccessControlRules(Pkcs15AccessControlRules* record, const uint8_t* data,
                                            size_t length) {
  const uint8_t* position = data;
  size_t left = length;
  while (left > 0 && record->count < kPkcs15MaxRules) {
    DerValue element;
    DerResult result = DerNextElement(&position, &left, &element);
    if (result == kDerOk)
      result = DerPkcs15DecodeAccessControlRule(&record->rules[record->count], element.data, element.length);
    // Folds each failure into kDerBadEncoding, so a caller cannot tell a wrong tag inside a rule
    // from a truncated one; the trace lines from the rule decoder give the detail.
    if (result != kDerOk) {
      Trace("DerPkcs15 - Failed to get access control rule");
      return kDerBadEncoding;
    }
    ++record->count;
  }
  return kDerOk;
}

DerResult DerPkcs15EncodeAccessControlRules(const Pkcs15AccessControlRules& record, uint8_t* out,
                                            size_t* length) {
  CFieldWriter writer(out, *length);
  // Keeps the index inside the rules array even if the count in the record is larger.
  size_t count = record.count < kPkcs15MaxRules ? record.count : kPkcs15MaxRules;
  // Stops at the first rule that cannot be encoded. Nested gets no failure text because the trace
  // below reports the index of the rule, which a fixed text could not.
  for (size_t i = 0; i < count && writer.result() == kDerOk; ++i) {
    writer.Nested(
        [&](uint8_t* o, size_t* n) { return DerPkcs15EncodeAccessControlRule(record.rules[i], o, n); },
        nullptr);
    if (writer.result() != kDerOk)
      Trace("DerPkcs15 - Failed to encode access control rule (%d)", static_cast<int>(i));
  }
  writer.Wrap(kDerSequence, "DerPkcs15 - Failed to encode access control rules");
  return writer.Finish(length);
}

DerResult DerPkcs15DecodeUnusedSpace(Pkcs15UnusedSpace* record, const uint8_t* data, size_t length) {
  const uint8_t* content = nullptr;
  size_t contentLength = 0;
  DerResult result = UnwrapTop(data, length, &content, &contentLength,
                               "DerPkcs15 - Failed to get unused space top sequence");
  if (result != kDerOk) return result;
  // Path and rules are both SEQUENCEs, so only the order of the rows separates them: the first one
  // is the path and a later one the rules, with the optional authId between them. The path row
  // must stay first.
  const Field fields[] = {
      {kDerSequence, TakePath, &record->path, Presence::kRequired, "DerPkcs15 - Path value missing", nullptr},
      {kDerOctetString, TakeContent, &record->authId, Presence::kOptional, nullptr, nullptr},
      {kDerSequence, TakeRules, &record->rules, Presence::kOptional, nullptr,
       "DerPkcs15 - Failed to decode access control rule"},
  };
  return WalkFields(content, contentLength, fields, std::size(fields));
}

DerResult DerPkcs15EncodeUnusedSpace(const Pkcs15UnusedSpace& record, uint8_t* out, size_t* length) {
  CFieldWriter writer(out, *length);
  writer.Nested([&](uint8_t* o, size_t* n) { return DerPkcs15EncodePath(record.path, o, n); },
                "DerPkcs15 - Failed to encode unused space path");
  if (record.authId.length > 0)
    writer.Value(kDerOctetString, record.authId, "DerPkcs15 - Failed to encode unused space authId");
  // Left out entirely when there are no rules, since the encoder would otherwise add an empty
  // SEQUENCE. One rule that cannot be encoded makes the whole record fail.
  if (record.rules.count != 0)
    writer.Nested(
        [&](uint8_t* o, size_t* n) { return DerPkcs15EncodeAccessControlRules(record.rules, o, n); },
        "DerPkcs15 - Failed to encode unused space access control rules");
  writer.Wrap(kDerSequence, "DerPkcs15 - Failed to encode unused space");
  return writer.Finish(length);
}
