/*
 * Decodes DER records of a PKCS #15 card and renders them as text, or encodes them again for a
 * round trip. Describe picks a decoder by the kind string and passes the record's fields to a
 * CWords, which collects the words in call order. Reencode makes the same choice but hands the
 * decoded record to the matching encoder. Byte values pass through Hex on their way into the text,
 * so a label with spaces or control characters can't split a word.
 */
#include "tests/card/pkcs15_describe.h"

#include <memory>

namespace pkcs15test {

namespace {

// Builds the line one word at a time. A mandatory field goes through Put or Bits and leaves its
// key even when the value is empty, while the Optional forms leave out the whole word when the
// field is absent. That keeps "absent" and "present but empty" apart in the result.
class CWords {
 public:
  void Put(const std::string& key, const std::string& value) {
    if (!text_.empty()) text_ += ' ';
    text_ += key + "=" + value;
  }
  void Put(const std::string& key, const DerValue& value) { Put(key, Hex(value)); }
  void Put(const std::string& key, uint32_t value) { Put(key, std::to_string(value)); }
  // Drops trailing zero bytes, so bit strings that differ only in zero padding give the same word:
  // 06 40 00 and 06 40 both become "0640", and all zeros become an empty value. Only the local
  // copy's length shrinks; the record keeps its own.
  void Bits(const std::string& key, const DerValue& value) {
    DerValue trimmed = value;
    while (trimmed.length > 0 && trimmed.data[trimmed.length - 1] == 0) --trimmed.length;
    Put(key, trimmed);
  }
  // A null data pointer means absent. The length is not looked at, so a present value of length
  // zero still gives "key=".
  void Optional(const std::string& key, const DerValue& value) {
    if (value.data != nullptr) Put(key, value);
  }
  // The present flag decides, not the number, so an explicit 0 is written as "key=0".
  void Optional(const std::string& key, const Pkcs15Integer& value) {
    if (value.present != 0) Put(key, value.value);
  }
  void OptionalBits(const std::string& key, const DerValue& value) {
    if (value.data != nullptr) Bits(key, value);
  }
  // The prefix also names the two optional words: "path" gives pathIndex and pathLength, and
  // "path0" gives path0Index and path0Length.
  void Path(const std::string& prefix, const Pkcs15Path& path) {
    Put(prefix, path.efidPath);
    Optional(prefix + "Index", path.index);
    Optional(prefix + "Length", path.length);
  }
  void Common(const Pkcs15CommonObjectAttributes& common) {
    Optional("label", common.label);
    OptionalBits("flags", common.flags);
    Optional("authId", common.authId);
  }
  void Key(const Pkcs15CommonKeyAttributes& key) {
    Put("id", key.iD);
    Bits("usage", key.usage);
    // Any non-zero byte counts as true and is written as 1, so different encodings of true compare
    // equal.
    Put("native", key.native.value != 0 ? 1u : 0u);
    OptionalBits("accessFlags", key.accessFlags);
    Optional("keyReference", key.keyReference);
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

std::string Failed(DerResult result) { return "decode failed (" + std::to_string(result) + ")"; }

}  // namespace

// Takes two digits at a time; a single digit left at the end is ignored, so "3f0" gives just 3f.
// Testing i + 1 against the size, rather than i against size - 1, avoids unsigned wrap-around on
// an empty string.
std::vector<uint8_t> Bytes(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Lower case without separators: byte 3f gives '3' from its high nibble and 'f' from its low one.
// Code that compares the result with other hex text has to match that case.
std::string Hex(const DerValue& value) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < value.length; ++i) {
    out += kDigits[value.data[i] >> 4];
    out += kDigits[value.data[i] & 15];
  }
  return out;
}

// Each branch decodes before it writes a word, so a failure returns the error text alone and never
// a partial line. An unknown kind also comes back as text, not as an exception. The result is a
// string of its own and doesn't depend on the record or on der afterwards.
std::string Describe(const std::string& kind, const std::vector<uint8_t>& der) {
  CWords w;
  const uint8_t* data = der.data();
  size_t length = der.size();
  DerResult result = kDerOk;
  if (kind == "prkdf") {
    Pkcs15PrivateKey key;
    if ((result = DerPkcs15DecodePrivateKey(&key, data, length)) != kDerOk) return Failed(result);
    w.Common(key.common);
    w.Key(key.key);
    w.Optional("subject", key.subclass.subjectName);
    w.Path("path", key.rsa.value.path);
    w.Put("modulus", key.rsa.modulusLength.value);
  } else if (kind == "pukdf") {
    Pkcs15PublicKey key;
    if ((result = DerPkcs15DecodePublicKey(&key, data, length)) != kDerOk) return Failed(result);
    w.Common(key.common);
    w.Key(key.key);
    w.Optional("subject", key.subclass.subjectName);
    w.Path("path", key.rsa.value.path);
    w.Put("modulus", key.rsa.modulusLength.value);
  } else if (kind == "cdf") {
    Pkcs15Certificate cert;
    if ((result = DerPkcs15DecodeCertificate(&cert, data, length)) != kDerOk) return Failed(result);
    w.Common(cert.common);
    w.Put("id", cert.certificate.iD);
    w.Put("authority", cert.certificate.authority.value != 0 ? 1u : 0u);
    w.Path("path", cert.x509.value.path);
    w.Optional("subject", cert.x509.subject);
    w.Optional("issuer", cert.x509.issuer);
    w.Optional("serial", cert.x509.serialNumber);
  } else if (kind == "dodf") {
    Pkcs15DataObject object;
    if ((result = DerPkcs15DecodeDataObject(&object, data, length)) != kDerOk) return Failed(result);
    w.Put("type", object.type);
    w.Common(object.common);
    w.Optional("appName", object.data.applicationName);
    if (object.data.applicationOid.tlv != nullptr)
      w.Put("appOid", std::string(object.data.applicationOid.text));
    // The type tells which member of the record holds the path: oidDo for an OID object, value for
    // the others. The "type" word written first lets a reader of the line tell the two forms
    // apart.
    if (object.type == kPkcs15DataOid) {
      w.Put("oid", std::string(object.oidDo.id.text));
      w.Path("path", object.oidDo.value.path);
    } else {
      w.Path("path", object.value.path);
    }
  } else if (kind == "aodf") {
    Pkcs15AuthObject auth;
    if ((result = DerPkcs15DecodeAuthObject(&auth, data, length)) != kDerOk) return Failed(result);
    w.Common(auth.common);
    w.Put("pinAuthId", auth.auth.authId);
    w.Bits("pinFlags", auth.pin.pinFlags);
    w.Put("pinType", auth.pin.pinType.value);
    w.Optional("min", auth.pin.minLength);
    w.Optional("stored", auth.pin.storedLength);
    w.Optional("max", auth.pin.maxLength);
    w.Optional("reference", auth.pin.pinReference);
    // Presence has its own flag because zero is a possible pad character: it shows as "pad=00" and
    // not as a missing word.
    if (auth.pin.padCharPresent != 0) w.Put("pad", DerValue{auth.pin.padChar, 1});
    // Path writes its first word unconditionally, so the test here keeps a PIN without a path from
    // showing as "path=".
    if (auth.pin.path.efidPath.data != nullptr) w.Path("path", auth.pin.path);
  } else if (kind == "tokeninfo") {
    Pkcs15TokenInfo info;
    if ((result = DerPkcs15DecodeTokenInfo(&info, data, length)) != kDerOk) return Failed(result);
    w.Put("version", info.version.value);
    w.Put("serial", info.serialNumber);
    w.Optional("manufacturer", info.manufacturerId);
    w.Optional("label", info.label);
    w.Bits("flags", info.tokenFlags);
    w.Optional("language", info.preferredLanguage);
  } else if (kind == "odf") {
    auto odf = std::make_unique<Pkcs15Odf>();
    if ((result = DerPkcs15DecodeOdf(odf.get(), data, length)) != kDerOk) return Failed(result);
    w.Put("count", odf->count);
    // The entry number becomes part of each key, as in "count=2 class0=.. path0=.. class1=..
    // path1=..", which keeps the keys unique and the order of the entries visible.
    for (uint32_t i = 0; i < odf->count; ++i) {
      w.Put("class" + std::to_string(i), odf->entries[i].objectClass);
      w.Path("path" + std::to_string(i), odf->entries[i].path);
    }
  } else if (kind == "dir") {
    Pkcs15DirRecord record;
    if ((result = DerPkcs15DecodeDirRecord(&record, data, length)) != kDerOk) return Failed(result);
    // All three fields are optional, so a record with none of them gives an empty string, which is
    // still a successful decode.
    w.Optional("aid", record.aid);
    w.Optional("label", record.label);
    w.Optional("path", record.path);
  } else if (kind == "unused") {
    auto space = std::make_unique<Pkcs15UnusedSpace>();
    if ((result = DerPkcs15DecodeUnusedSpace(space.get(), data, length)) != kDerOk) return Failed(result);
    w.Path("path", space->path);
    w.Optional("authId", space->authId);
    if (space->rules.count > 0) {
      w.Put("rules", space->rules.count);
      for (uint32_t i = 0; i < space->rules.count; ++i) {
        const Pkcs15AccessControlRule& rule = space->rules.rules[i];
        w.Bits("mode" + std::to_string(i), rule.accessMode);
        // Conditions come out as "cond0=auth_id:01" or "cond0=always:"; a kind other than the
        // authentication id takes the second form.
        bool auth = rule.condition.kind == kPkcs15ConditionAuthId;
        w.Put("cond" + std::to_string(i),
              (auth ? "auth_id:" : "always:") + (auth ? Hex(rule.condition.authId) : ""));
      }
    }
  } else {
    return "unknown kind " + kind;
  }
  return w.text();
}

std::vector<uint8_t> Reencode(const std::string& kind, const std::vector<uint8_t>& der) {
  // Leaves 256 bytes of room beyond the input for an encoding that comes out longer: a 40-byte
  // record gets a 296-byte buffer.
  std::vector<uint8_t> out(der.size() + 256);
  // Goes into the encoder as the buffer's capacity and comes back as the number of bytes written,
  // which the final resize relies on.
  size_t length = out.size();
  // Starts as a failure, so a kind without a branch here (aodf, odf, dir) and a failed decode both
  // end in the empty return below.
  DerResult result = kDerFailed;
  const uint8_t* data = der.data();
  if (kind == "prkdf") {
    Pkcs15PrivateKey record;
    if (DerPkcs15DecodePrivateKey(&record, data, der.size()) == kDerOk)
      result = DerPkcs15EncodePrivateKey(record, out.data(), &length);
  } else if (kind == "pukdf") {
    Pkcs15PublicKey record;
    if (DerPkcs15DecodePublicKey(&record, data, der.size()) == kDerOk)
      result = DerPkcs15EncodePublicKey(record, out.data(), &length);
  } else if (kind == "cdf") {
    Pkcs15Certificate record;
    if (DerPkcs15DecodeCertificate(&record, data, der.size()) == kDerOk)
      result = DerPkcs15EncodeCertificate(record, out.data(), &length);
  } else if (kind == "dodf") {
    Pkcs15DataObject record;
    if (DerPkcs15DecodeDataObject(&record, data, der.size()) == kDerOk)
      result = DerPkcs15EncodeDataObject(record, out.data(), &length);
  } else if (kind == "tokeninfo") {
    Pkcs15TokenInfo record;
    if (DerPkcs15DecodeTokenInfo(&record, data, der.size()) == kDerOk)
      result = DerPkcs15EncodeTokenInfo(record, out.data(), &length);
  } else if (kind == "unused") {
    auto record = std::make_unique<Pkcs15UnusedSpace>();
    if (DerPkcs15DecodeUnusedSpace(record.get(), data, der.size()) == kDerOk)
      result = DerPkcs15EncodeUnusedSpace(*record, out.data(), &length);
  }
  if (result != kDerOk) return {};
  out.resize(length);
  return out;
}

}  // namespace pkcs15test
