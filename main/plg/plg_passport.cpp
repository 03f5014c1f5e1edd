// "ReadPassport": the files of the later ePassport token that the access
// key opens, into the paths the host gave, and the holder's face picture.
#include "main/plg/plg_passport.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "common/base/helper.h"
#include "common/base/trace.h"
#include "common/pkcs11/helper_pkcs11_session.h"
#include "common/pkcs11/wrapper_pkcs11.h"
#include "main/plg/plg.h"

namespace {

using helperpkcs11::CSession;

struct Tlv {
  uint32_t tag = 0;
  const uint8_t* value = nullptr;
  size_t length = 0;
  // The bytes after this element.
  const uint8_t* next = nullptr;
};

// One BER-TLV element (tags of up to three bytes, lengths of up to four);
// false when it does not fit in the bytes.
bool ReadTlv(const uint8_t* at, const uint8_t* end, Tlv* tlv) {
  if (at >= end) return false;
  uint32_t tag = *at++;
  if ((tag & 0x1F) == 0x1F) {
    for (int i = 0; i < 2; ++i) {
      if (at >= end) return false;
      const uint8_t b = *at++;
      tag = (tag << 8) | b;
      if ((b & 0x80) == 0) break;
      if (i == 1) return false;
    }
  }
  if (at >= end) return false;
  size_t length = *at++;
  if (length > 0x80) {
    const size_t count = length & 0x7F;
    if (count > 4 || static_cast<size_t>(end - at) < count) return false;
    length = 0;
    for (size_t i = 0; i < count; ++i) length = (length << 8) | *at++;
  } else if (length == 0x80) {
    return false;
  }
  if (static_cast<size_t>(end - at) < length) return false;
  *tlv = Tlv{tag, at, length, at + length};
  return true;
}

// The first element of the tag among the elements in [at, end).
bool FindTlv(const uint8_t* at, const uint8_t* end, uint32_t tag, Tlv* found) {
  Tlv tlv;
  for (; ReadTlv(at, end, &tlv); at = tlv.next) {
    if (tlv.tag == tag) {
      *found = tlv;
      return true;
    }
  }
  return false;
}

// The facial record's header, its facial information (20 bytes with the
// feature-point count at offset 4), the points (8 bytes each) and the
// image information (12 bytes): where the image data begins, 0 when the
// data does not begin with a facial record header.
size_t FacialImageOffset(const uint8_t* data, size_t length) {
  constexpr size_t kRecordHeader = 14, kFacialInformation = 20, kFeaturePoint = 8, kImageInformation = 12;
  if (length < kRecordHeader + kFacialInformation || std::memcmp(data, "FAC\0", 4) != 0) return 0;
  const size_t points = (static_cast<size_t>(data[kRecordHeader + 4]) << 8) | data[kRecordHeader + 5];
  const size_t offset = kRecordHeader + kFacialInformation + points * kFeaturePoint + kImageInformation;
  return offset <= length ? offset : 0;
}

constexpr std::string_view kJpeg("\xFF\xD8\xFF", 3);
constexpr std::string_view kJp2("\x00\x00\x00\x0C\x6A\x50\x20\x20\x0D\x0A\x87\x0A", 12);
constexpr std::string_view kJ2k("\xFF\x4F\xFF\x51", 4);

}  // namespace

bool PlgFacePicture(const uint8_t* value, size_t length, std::vector<uint8_t>* picture) {
  picture->clear();
  if (value == nullptr) return false;
  const uint8_t* end = value + length;
  Tlv tlv;
  if (!ReadTlv(value, end, &tlv)) return false;
  // The file's own wrapper (tag 75) holds the biometric group template.
  if (tlv.tag == 0x75 && !ReadTlv(tlv.value, tlv.value + tlv.length, &tlv)) return false;
  if (tlv.tag != 0x7F61) return false;
  // The instance count first, then the first biometric template.
  Tlv count, info, data;
  if (!ReadTlv(tlv.value, tlv.value + tlv.length, &count) ||
      !FindTlv(count.next, tlv.value + tlv.length, 0x7F60, &info))
    return false;
  Tlv header;
  if (!ReadTlv(info.value, info.value + info.length, &header)) return false;
  if (!FindTlv(header.next, info.value + info.length, 0x5F2E, &data) &&
      !FindTlv(header.next, info.value + info.length, 0x7F2E, &data))
    return false;
  // The image is found by its own signature after the record header; the
  // header's fields may hold FF bytes of their own.
  const std::string_view bytes(reinterpret_cast<const char*>(data.value), data.length);
  const size_t from = FacialImageOffset(data.value, data.length);
  size_t at = std::string_view::npos;
  for (std::string_view signature : {kJpeg, kJp2, kJ2k}) at = std::min(at, bytes.find(signature, from));
  if (at == std::string_view::npos) return false;
  picture->assign(data.value + at, data.value + data.length);
  return true;
}

int32_t CPlg::ReadPassport() {
  static constexpr const char* kLabels[] = {"EF.SOD", "EF.COM", "EF.DG1", "EF.DG2", "EF.DG2"};
  constexpr int kPicture = 4;
  std::vector<CK_SLOT_ID> slots;
  if (!helperpkcs11::TokenSlots(&slots)) return 0;
  CWrapperPkcs11& wrapper = WrapperPkcs11();
  const char* key = Password();
  for (auto slot = slots.rbegin(); slot != slots.rend(); ++slot) {
    CK_TOKEN_INFO info{};
    if (wrapper.GetTokenInfo(*slot, &info) != CKR_OK || std::memcmp(info.model, "ePassport", 9) != 0)
      continue;
    CSession session;
    if (session.Open(*slot, true) != CKR_OK) continue;
    std::vector<CK_UTF8CHAR> pin;
    if (key != nullptr) pin.assign(key, key + std::strlen(key));
    const CK_RV rv = wrapper.Login(session.get(), CKU_SO, pin.empty() ? nullptr : pin.data(), pin.size());
    if (!pin.empty()) HelperWipe(pin.data(), pin.size());
    if (rv != CKR_OK) continue;
    for (int i = 0; i < 5; ++i) {
      const std::string& path = PassportPath(i);
      if (path.empty()) continue;
      CK_OBJECT_CLASS dataClass = CKO_DATA;
      CK_BBOOL token = CK_TRUE;
      CK_ATTRIBUTE search[] = {{CKA_LABEL, const_cast<char*>(kLabels[i]), std::strlen(kLabels[i])},
                               {CKA_CLASS, &dataClass, sizeof dataClass},
                               {CKA_TOKEN, &token, sizeof token}};
      const CK_OBJECT_HANDLE object = helperpkcs11::FindOne(session.get(), search, 3);
      std::vector<uint8_t> value;
      if (object == CK_INVALID_HANDLE ||
          !helperpkcs11::ReadAttribute(session.get(), object, CKA_VALUE, &value, 1 << 20))
        continue;
      if (i == kPicture) {
        std::vector<uint8_t> picture;
        if (PlgFacePicture(value.data(), value.size(), &picture))
          HelperWriteFile(picture.data(), picture.size(), path.c_str());
      } else {
        HelperWriteFile(value.data(), value.size(), path.c_str());
      }
    }
    wrapper.Logout(session.get());
    return 0;
  }
  return 0;
}
