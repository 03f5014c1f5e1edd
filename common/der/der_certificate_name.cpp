// Distinguished names of the certificate codec as text, and the name
// filters that match against that text.
#include <cstring>
#include <string>
#include <vector>

#include "common/base/strings.h"
#include "common/base/trace.h"
#include "common/der/der_certificate.h"

namespace {

constexpr uint8_t kBmpString = 0x1E;
constexpr uint8_t kTeletexString = 0x14;

// Picks the one- to four-byte form by the size of the code point: 0xE9 gives C3 (0xC0 | 3) and A9
// (0x80 | 0x29). Surrogates are not filtered here; BmpToUtf8 replaces them before it calls.
void AppendUtf8(uint32_t code, std::string* out) {
  if (code < 0x80) {
    out->push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code >> 6)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (code >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (code >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// Big-endian UTF-16; a lone surrogate becomes U+FFFD.
std::string BmpToUtf8(const uint8_t* data, size_t length) {
  std::string out;
  // Needs two bytes per unit, so an odd last byte is dropped.
  for (size_t i = 0; i + 1 < length; i += 2) {
    uint32_t unit = static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    // The test on i + 3 makes sure the second unit is there in full before it is read.
    if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < length) {
      uint32_t low = static_cast<uint32_t>(data[i + 2] << 8 | data[i + 3]);
      if (low >= 0xDC00 && low < 0xE000) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        AppendUtf8(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), &out);
        // Together with the loop's own step this passes over both units of the pair.
        i += 2;
        continue;
      }
    }
    AppendUtf8(unit >= 0xD800 && unit < 0xE000 ? 0xFFFD : unit, &out);
  }
  return out;
}

// The lead byte fixes how many continuation bytes (10xxxxxx) must follow. 80 to C1 and F5 upwards
// cannot lead a sequence and end the test; plain ASCII and empty input pass.
bool IsUtf8(const uint8_t* data, size_t length) {
  for (size_t i = 0; i < length;) {
    uint8_t byte = data[i];
    size_t follow = 0;
    if (byte >= 0xC2 && byte < 0xE0) {
      follow = 1;
    } else if (byte >= 0xE0 && byte < 0xF0) {
      follow = 2;
    } else if (byte >= 0xF0 && byte < 0xF5) {
      follow = 3;
    } else if (byte >= 0x80) {
      return false;
    }
    // i is below length here, so the subtraction cannot wrap, and the loop below stays inside the
    // data.
    if (follow > length - i - 1) return false;
    for (size_t k = 1; k <= follow; ++k) {
      if ((data[i + k] & 0xC0) != 0x80) return false;
    }
    i += follow + 1;
  }
  return true;
}

// Teletex text is the local code page (UTF-8 here); bytes that are no UTF-8
// are read as Latin-1, as other readers of such names do.
std::string TeletexToUtf8(const uint8_t* data, size_t length) {
  if (IsUtf8(data, length)) return std::string(reinterpret_cast<const char*>(data), length);
  std::string out;
  // Latin-1 values equal the Unicode code points, so each byte can be passed on as a code. Bytes
  // from 80 upwards take two bytes, so the text can grow to twice its input.
  for (size_t i = 0; i < length; ++i) AppendUtf8(data[i], &out);
  return out;
}

// Splits text at `separator` into its elements, blanks after a separator
// skipped.
std::vector<std::string> SplitElements(const std::string& text, char separator) {
  std::vector<std::string> elements;
  size_t begin = 0;
  // Empty elements are kept: "a,,b" gives "a", "" and "b", and a trailing separator gives a last
  // "". Blanks before the very first element also stay. MatchName skips the blank ones itself.
  for (;;) {
    size_t end = text.find(separator, begin);
    elements.push_back(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    if (end == std::string::npos) break;
    begin = end + 1;
    while (begin < text.size() && text[begin] == ' ') ++begin;
  }
  return elements;
}

void PlusToComma(std::string* text) {
  for (char& c : *text) {
    if (c == '+') c = ',';
  }
}

}  // namespace

// *outLength is the capacity on entry and the text's length on success; on failure it is left
// alone. Tags other than the two named here have their bytes copied unconverted. No terminator is
// written, so callers must go by the length.
DerResult CDerCertificate::DecodeText(const uint8_t* tlv, size_t length, char* out, size_t* outLength) const {
  const uint8_t* content = nullptr;
  size_t contentLength = 0;
  if (length < 2 || DerGetValue(tlv, length, &content, &contentLength, nullptr) != kDerOk) {
    Trace("DerCertificate - Invalid length for decoding text");
    return kDerBadEncoding;
  }
  std::string text;
  if (tlv[0] == kBmpString) {
    text = BmpToUtf8(content, contentLength);
  } else if (tlv[0] == kTeletexString) {
    text = TeletexToUtf8(content, contentLength);
  } else {
    text.assign(reinterpret_cast<const char*>(content), contentLength);
  }
  // Equal sizes are refused too, so a caller has room for one more byte after the text.
  if (text.size() >= *outLength) {
    Trace("DerCertificate - Buffer too small");
    return kDerBufferTooSmall;
  }
  std::memcpy(out, text.data(), text.size());
  *outLength = text.size();
  return kDerOk;
}

// Replaces *text, despite its name, with "oid=value" elements: ", " stands between RDNs and " + "
// between attributes of the same RDN. capacity counts a terminator, so the text stays shorter than
// it. When space runs out, the attributes that fitted remain in *text beside the error. An absent
// name is an empty text, not an error.
DerResult CDerCertificate::AppendName(const DerValue& name, std::string* text, size_t capacity) const {
  text->clear();
  if (name.data == nullptr || name.length == 0) return kDerOk;
  const uint8_t* rdns = nullptr;
  size_t left = 0;
  if (name.data[0] != kDerSequence || DerGetValue(name.data, name.length, &rdns, &left, nullptr) != kDerOk) {
    Trace("DerCertificate - Failed to decode RDN top sequence");
    return kDerBadEncoding;
  }
  // Scratch space for one value at a time. The worst growth is Latin-1, two bytes for one, and a
  // value is shorter than the name around it, so 2 * length + 1 holds any of them.
  std::vector<char> value(2 * name.length + 1);
  bool wroteRdn = false;
  while (left > 0) {
    DerValue rdn;
    if (DerNextElement(&rdns, &left, &rdn) != kDerOk || rdn.data[0] != kDerSet) {
      Trace("DerCertificate - Failed to decode RDN, not SET");
      return kDerWrongTag;
    }
    const uint8_t* attributes = nullptr;
    size_t attributesLeft = 0;
    DerGetValue(rdn.data, rdn.length, &attributes, &attributesLeft, nullptr);
    bool wroteAttribute = false;
    while (attributesLeft > 0) {
      DerValue attribute;
      const uint8_t* parts = nullptr;
      size_t partsLeft = 0;
      if (DerNextElement(&attributes, &attributesLeft, &attribute) != kDerOk ||
          attribute.data[0] != kDerSequence) {
        Trace("DerCertificate - Failed to decode RDN, not SEQUENCE");
        return kDerWrongTag;
      }
      DerGetValue(attribute.data, attribute.length, &parts, &partsLeft, nullptr);
      DerValue oid;
      if (partsLeft < 1 || parts[0] != kDerOid || DerNextElement(&parts, &partsLeft, &oid) != kDerOk) {
        Trace("DerCertificate - Failed to decode RDN, not OID");
        return kDerWrongTag;
      }
      DerValue valueTlv;
      // An attribute whose value is missing, unreadable or empty (just a tag and a length byte) is
      // skipped before a separator is chosen, so it leaves no trace in the text.
      if (partsLeft == 0 || DerNextElement(&parts, &partsLeft, &valueTlv) != kDerOk || valueTlv.length <= 2)
        continue;
      // wroteAttribute looks at this SET, wroteRdn at the earlier ones: a first SET with a and a
      // second with b and c read "a=1, b=2 + c=3".
      const char* separator = wroteAttribute ? " + " : (wroteRdn ? ", " : "");
      size_t separatorLength = StringLength(separator);
      if (separatorLength > 0 && capacity - text->size() < separatorLength + 1) return kDerBufferTooSmall;
      // An attribute that does not fit is left out whole, separator and all.
      size_t before = text->size();
      text->append(separator);
      // An estimate from the encoded sizes, made before any decoding: a 4-byte value and a 5-byte
      // OID, heads included, need more than 4 + 10 + 1 = 15 bytes left. The exact check follows
      // once the text is known.
      if (capacity - text->size() <= valueTlv.length + 2 * oid.length + 1) {
        text->resize(before);
        return kDerBufferTooSmall;
      }
      std::vector<char> oidText(4 * oid.length + 8);
      DerResult result = DerOidToText(oid.data, oid.length, oidText.data(), oidText.size());
      if (result != kDerOk) return result;
      size_t valueLength = value.size();
      result = DecodeText(valueTlv.data, valueTlv.length, value.data(), &valueLength);
      if (result != kDerOk) return result;
      text->append(oidText.data());
      text->push_back('=');
      // Appended by length, because DecodeText does not terminate what it writes.
      text->append(value.data(), valueLength);
      // Decoded text can be longer than its encoding (Latin-1, BMP).
      if (text->size() >= capacity) {
        text->resize(before);
        return kDerBufferTooSmall;
      }
      wroteAttribute = true;
    }
    // A SET whose attributes were all skipped does not count, so the next one gets no separator on
    // its account.
    wroteRdn = wroteRdn || wroteAttribute;
  }
  return kDerOk;
}

// Any selector other than kDerIssuer means the subject. The text is copied and terminated even
// when AppendName fails, so the caller gets the part that was built along with the error; only a
// capacity of 0 leaves the buffer untouched.
DerResult CDerCertificate::GetName(int which, char* text, size_t capacity) const {
  if (capacity == 0) return kDerBufferTooSmall;
  std::string name;
  DerResult result = AppendName(which == kDerIssuer ? issuer_ : subject_, &name, capacity);
  size_t length = name.size() < capacity ? name.size() : capacity - 1;
  std::memcpy(text, name.data(), length);
  text[length] = '\0';
  return result;
}

// Tries the alternatives between semicolons from left to right and stops at the first match. An
// empty alternative, such as the one after a trailing ';', counts as a match, since MatchName
// accepts an empty filter.
int CDerCertificate::MatchNameList(int which, const char* filters) const {
  if (filters == nullptr) return 1;
  int result = 1;
  size_t begin = 0;
  std::string list(filters);
  for (;;) {
    size_t end = list.find(';', begin);
    std::string alternative = list.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    result = MatchName(which, alternative.c_str());
    if (result == 1 || end == std::string::npos) return result;
    begin = end + 1;
  }
}

// Every non-blank element of the filter must match. Each is tested by itself against the whole
// name, taken from the stored text and not decoded again.
int CDerCertificate::MatchName(int which, const char* filter) const {
  if (filter == nullptr || *filter == '\0') return 1;
  // The caller's filter stays as it is; both texts are compared with '+'
  // read as ','.
  std::string name = which == kDerIssuer ? issuerText_ : subjectText_;
  std::string wanted(filter);
  PlusToComma(&name);
  PlusToComma(&wanted);
  for (const std::string& element : SplitElements(wanted, ',')) {
    if (element.find_first_not_of(' ') == std::string::npos) continue;
    size_t equals = element.find('=');
    // Splits at the first '=', so "CN=a=b" asks for the value "a=b". Without '=' the whole element
    // is the attribute and the value is empty.
    std::string attribute = element.substr(0, equals);
    std::string value = equals == std::string::npos ? std::string() : element.substr(equals + 1);
    if (!DerMatchAttribute(attribute.c_str(), value.c_str(), name.c_str())) return 0;
  }
  return 1;
}

// Takes the first place where `search` occurs in the stored text, then what stands between the
// next '=' and the following ',' or '+'. In "CN=Ann + O=Lab" a search for "CN" finds '=' at 2 and
// '+' at 7, and returns "Ann".
DerResult CDerCertificate::GetNameAttribute(int which, const char* search, char* out, size_t capacity) const {
  const std::string& name = which == kDerIssuer ? issuerText_ : subjectText_;
  size_t found = name.find(search);
  if (found == std::string::npos) return kDerFailed;
  size_t equals = name.find('=', found);
  if (equals == std::string::npos) return kDerFailed;
  size_t begin = equals + 1;
  size_t end = name.find_first_of(",+", begin);
  if (end == std::string::npos) end = name.size();
  // Drops the blank that AppendName puts before '+'; in the example end goes from 7 to 6.
  if (end > begin && name[end - 1] == ' ') --end;
  size_t length = end - begin;
  // The value must leave room for the terminator; otherwise nothing is written.
  if (length >= capacity) return kDerBufferTooSmall;
  std::memcpy(out, name.data() + begin, length);
  out[length] = '\0';
  return kDerOk;
}
