/*
 * Picks a card picture and two text positions for a certificate from the configuration.
 * LoadCardBitmap runs the whole path: FindCardBitmap turns the certificate's issuer into a
 * configuration value, CardBitmapParse splits it, LoadBitmapFile reads the picture, and
 * CardBitmapTextPoints turns the packed numbers into points. The points come last because their
 * defaults depend on the height of the loaded picture.
 */
#include "main/ui/card_bitmap.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/base/config.h"
#include "common/capi/cert_item.h"

namespace {

constexpr const char* kSection = "CardBitmap";
constexpr size_t kValueSize = 1024;
constexpr size_t kNameSize = 1024;
constexpr int kLeft = 15, kAboveBottom = 40, kLineStep = 15;

// The issuer attributes that may name a picture, in the order they are tried.
constexpr const char* kIssuerKeys[] = {"2.5.4.3", "2.5.4.5", "2.5.4.10"};

// A decimal number of at most 32 bits at the start of the text; 0 otherwise.
uint32_t Number(const char* text) {
  // strtoull would skip blanks and accept a sign, so the first character must be a digit: " 5" and
  // "-5" both give 0.
  if (text == nullptr || *text < '0' || *text > '9') return 0;
  // strtoull reports overflow through errno but does not clear it, so an old error would turn a
  // good number into 0.
  errno = 0;
  unsigned long long value = std::strtoull(text, nullptr, 10);
  return errno == 0 && value <= UINT32_MAX ? static_cast<uint32_t>(value) : 0;
}

bool Lookup(const char* key, char* value, size_t size) {
  return ConfigGetString(kSection, key, value, size) == kConfigOk;
}

}  // namespace

CardBitmapValue CardBitmapParse(const char* value) {
  CardBitmapValue parsed;
  if (value == nullptr) return parsed;
  const char* comma = std::strchr(value, ',');
  // "a.bmp,983080:983100" gives the file "a.bmp", first 983080 = 15 * 65536 + 40, the point (15,
  // 40), and second (15, 60).
  parsed.file.assign(value, comma != nullptr ? static_cast<size_t>(comma - value) : std::strlen(value));
  if (comma == nullptr) return parsed;
  parsed.first = Number(comma + 1);
  // The search starts behind the comma, so a ':' in the file name is not taken for the separator.
  const char* colon = std::strchr(comma + 1, ':');
  if (colon != nullptr) parsed.second = Number(colon + 1);
  return parsed;
}

DlgPoint CardBitmapPoint(uint32_t packed) {
  return {static_cast<int>(packed / 65536), static_cast<int>(packed % 65536)};
}

void CardBitmapTextPoints(uint32_t first, uint32_t second, int height, DlgPoint* firstPoint,
                          DlgPoint* secondPoint) {
  DlgPoint one = CardBitmapPoint(first), two = CardBitmapPoint(second);
  if (one.x == 0 && one.y == 0) one = {kLeft, height - kAboveBottom};
  // Uses the first point after its own default is applied: at height 200 two zero positions become
  // (15, 160) and (15, 175).
  if (two.x == 0 && two.y == 0) two = {one.x, one.y + kLineStep};
  if (firstPoint != nullptr) *firstPoint = one;
  if (secondPoint != nullptr) *secondPoint = two;
}

bool FindCardBitmap(const uint8_t* certificate, size_t length, char* file, size_t fileSize, uint32_t* first,
                    uint32_t* second) {
  if (file == nullptr || fileSize == 0) return false;
  *file = '\0';
  char value[kValueSize] = {};
  bool found = false;
  if (CertItem* item = CertItemCreate(certificate, length); item != nullptr) {
    char issuer[kNameSize], attribute[kNameSize];
    if (CertItemGetSubjectOrIssuer(item, 1, issuer, sizeof issuer)) {
      for (const char* oid : kIssuerKeys) {
        // An attribute that is present but has no entry does not end the search; the next key is
        // tried.
        if (CertItemGetNameAttribute(issuer, oid, attribute, sizeof attribute) &&
            Lookup(attribute, value, sizeof value)) {
          found = true;
          break;
        }
      }
    }
    CertItemFree(item);
  }
  if (!found && !Lookup("Default", value, sizeof value)) return false;
  CardBitmapValue parsed = CardBitmapParse(value);
  // A name as long as the buffer is refused, not cut, since the closing zero needs room. The
  // caller's file is then still the empty string and its numbers are untouched.
  if (parsed.file.empty() || parsed.file.size() >= fileSize) return false;
  std::memcpy(file, parsed.file.c_str(), parsed.file.size() + 1);
  if (first != nullptr) *first = parsed.first;
  if (second != nullptr) *second = parsed.second;
  return true;
}

// Takes the second point before the first, the reverse of CardBitmapTextPoints. Both have the same
// type, so the compiler does not notice a swap.
bool LoadCardBitmap(const uint8_t* certificate, size_t length, DlgPoint* secondPoint, DlgPoint* firstPoint,
                    QImage* bitmap, DlgPalette* palette, DlgRect* rect) {
  char file[kCardBitmapFileSize];
  uint32_t first = 0, second = 0;
  if (!FindCardBitmap(certificate, length, file, sizeof file, &first, &second)) return false;
  if (!LoadBitmapFile(file, bitmap, palette, rect)) return false;
  CardBitmapTextPoints(first, second, bitmap->height(), firstPoint, secondPoint);
  return true;
}
