#include "p11/certificate_fields.h"

#include <cstring>

#include "common/strings.h"

namespace {

struct Element {
  unsigned char tag = 0;
  const unsigned char* start = nullptr;  // first byte of the tag
  const unsigned char* content = nullptr;
  size_t contentLength = 0;
  size_t totalLength = 0;
};

// Reads one DER element from [p, end).
bool ReadElement(const unsigned char* p, const unsigned char* end, Element* e) {
  if (p >= end || end - p < 2) return false;
  e->tag = p[0];
  e->start = p;
  size_t at = 1;
  size_t length = p[at++];
  if (length & 0x80) {
    const size_t octets = length & 0x7F;
    if (octets == 0 || octets > 4 || static_cast<size_t>(end - p) < at + octets) return false;
    length = 0;
    for (size_t i = 0; i < octets; ++i) length = (length << 8) | p[at++];
  }
  if (length > static_cast<size_t>(end - p) - at) return false;
  e->content = p + at;
  e->contentLength = length;
  e->totalLength = at + length;
  return true;
}

void AppendBmpAsUtf8(const unsigned char* p, size_t n, std::string* out) {
  for (size_t i = 0; i + 1 < n; i += 2) {
    const unsigned code = (static_cast<unsigned>(p[i]) << 8) | p[i + 1];
    if (code < 0x80) {
      out->push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (code >> 6)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xE0 | (code >> 12)));
      out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
}

// The first commonName (2.5.4.3) of a Name's content.
std::string CommonName(const Element& name) {
  static constexpr unsigned char kCommonName[] = {0x06, 0x03, 0x55, 0x04, 0x03};
  const unsigned char* end = name.content + name.contentLength;
  Element set;
  for (const unsigned char* p = name.content; ReadElement(p, end, &set); p += set.totalLength) {
    const unsigned char* setEnd = set.content + set.contentLength;
    Element pair;
    for (const unsigned char* q = set.content; ReadElement(q, setEnd, &pair); q += pair.totalLength) {
      Element oid, value;
      const unsigned char* pairEnd = pair.content + pair.contentLength;
      if (!ReadElement(pair.content, pairEnd, &oid) || oid.totalLength != sizeof(kCommonName) ||
          std::memcmp(oid.start, kCommonName, sizeof(kCommonName)) != 0 ||
          !ReadElement(pair.content + oid.totalLength, pairEnd, &value)) {
        continue;
      }
      std::string text;
      if (value.tag == 0x1E) {
        AppendBmpAsUtf8(value.content, value.contentLength, &text);
      } else {
        text.assign(reinterpret_cast<const char*>(value.content), value.contentLength);
      }
      text.resize(Utf8CutLength(text.c_str(), 127));
      return text;
    }
  }
  return {};
}

// Whether the extensions ([3] of the certificate body) name smart-card logon
// among the extended key usages.
bool HasSmartCardLogon(const unsigned char* p, const unsigned char* end) {
  static constexpr unsigned char kExtendedKeyUsage[] = {0x06, 0x03, 0x55, 0x1D, 0x25};
  static constexpr unsigned char kSmartCardLogon[] = {0x06, 0x0A, 0x2B, 0x06, 0x01, 0x04,
                                                      0x01, 0x82, 0x37, 0x14, 0x02, 0x02};
  Element e, extensions;
  for (; ReadElement(p, end, &e); p += e.totalLength) {
    if (e.tag != 0xA3) continue;
    if (!ReadElement(e.content, e.content + e.contentLength, &extensions) || extensions.tag != 0x30)
      return false;
    const unsigned char* listEnd = extensions.content + extensions.contentLength;
    Element extension;
    for (const unsigned char* q = extensions.content; ReadElement(q, listEnd, &extension);
         q += extension.totalLength) {
      const unsigned char* extensionEnd = extension.content + extension.contentLength;
      Element oid, item;
      if (!ReadElement(extension.content, extensionEnd, &oid) ||
          oid.totalLength != sizeof(kExtendedKeyUsage) ||
          std::memcmp(oid.start, kExtendedKeyUsage, sizeof(kExtendedKeyUsage)) != 0) {
        continue;
      }
      // Skip the optional critical flag up to the OCTET STRING.
      const unsigned char* r = extension.content + oid.totalLength;
      while (ReadElement(r, extensionEnd, &item) && item.tag != 0x04) r += item.totalLength;
      if (r >= extensionEnd) return false;
      Element usages, usage;
      if (!ReadElement(item.content, item.content + item.contentLength, &usages) || usages.tag != 0x30)
        return false;
      const unsigned char* usagesEnd = usages.content + usages.contentLength;
      for (const unsigned char* u = usages.content; ReadElement(u, usagesEnd, &usage);
           u += usage.totalLength) {
        if (usage.totalLength == sizeof(kSmartCardLogon) &&
            std::memcmp(usage.start, kSmartCardLogon, sizeof(kSmartCardLogon)) == 0) {
          return true;
        }
      }
      return false;
    }
  }
  return false;
}

}  // namespace

bool CertificateFieldsDecode(const unsigned char* der, size_t length, CertificateFields* fields) {
  if (der == nullptr || fields == nullptr) return false;
  Element certificate, tbs;
  if (!ReadElement(der, der + length, &certificate) || certificate.tag != 0x30) return false;
  const unsigned char* certificateEnd = certificate.content + certificate.contentLength;
  if (!ReadElement(certificate.content, certificateEnd, &tbs) || tbs.tag != 0x30) return false;
  const unsigned char* p = tbs.content;
  const unsigned char* end = tbs.content + tbs.contentLength;
  Element e;
  if (!ReadElement(p, end, &e)) return false;
  if (e.tag == 0xA0) {  // version
    p += e.totalLength;
    if (!ReadElement(p, end, &e)) return false;
  }
  if (e.tag != 0x02) return false;
  const Element serial = e;
  p += e.totalLength;
  Element algorithm, issuer, validity, subject;
  if (!ReadElement(p, end, &algorithm) || algorithm.tag != 0x30) return false;
  p += algorithm.totalLength;
  if (!ReadElement(p, end, &issuer) || issuer.tag != 0x30) return false;
  p += issuer.totalLength;
  if (!ReadElement(p, end, &validity) || validity.tag != 0x30) return false;
  p += validity.totalLength;
  if (!ReadElement(p, end, &subject) || subject.tag != 0x30) return false;
  fields->serial.assign(serial.start, serial.start + serial.totalLength);
  fields->issuer.assign(issuer.start, issuer.start + issuer.totalLength);
  fields->subject.assign(subject.start, subject.start + subject.totalLength);
  fields->commonName = CommonName(subject);
  fields->smartCardLogon = HasSmartCardLogon(subject.start + subject.totalLength, end);
  return true;
}
