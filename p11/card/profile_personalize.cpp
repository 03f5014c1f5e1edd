// Personalisation: the file system of an empty card built from a section
// of the machine configuration file, one key describing each file.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>

#include "common/base/config.h"
#include "common/base/trace.h"
#include "p11/card/card.h"
#include "p11/card/profile.h"

namespace {

constexpr size_t kValueCapacity = 164096;
constexpr size_t kKeyCapacity = 256;
// Redirects nest at most this deep: a cycle ends with an error.
constexpr int kMaxRedirects = 8;

CK_RV Traced(const char* text, CK_RV rv) {
  Trace("%s", text);
  return rv;
}

// The digit rule of file specifications: 'a'..'f' and '0'..'9' as usual,
// any other character c as c - 0x37 (so 'A'..'F' too).
uint8_t Digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  // 'F' is 46 hex, so it gives 15. Nothing is rejected: a character that is no hex digit still
  // yields a value.
  return static_cast<uint8_t>(c - 0x37);
}

std::string HexBytes(const char* text, size_t length) {
  std::string bytes;
  // Works on whole pairs, so a last odd digit is dropped: "3F0" gives the single byte 3F. Writing
  // the test as i + 1 < length also keeps it right for length 0.
  for (size_t i = 0; i + 1 < length; i += 2)
    bytes.push_back(static_cast<char>((Digit(text[i]) << 4) | (Digit(text[i + 1]) & 0x0F)));
  return bytes;
}

// Looks for the names anywhere in the text, so several can be combined: "SO+PIN1" sets both bits.
// Capitals are required, and text without a known name gives 0. NEV is tested last because it
// replaces whatever the others set.
uint8_t AccessByte(const std::string& text) {
  uint8_t access = 0;
  if (text.find("ALW") != std::string::npos) access = kFileAccessAlways;
  static constexpr struct {
    const char* name;
    uint8_t bit;
  } kBits[] = {{"SO", kPinBitSo}, {"PIN1", 0x01}, {"PIN2", 0x02}, {"PIN3", 0x04}, {"PIN4", 0x08}};
  for (const auto& bit : kBits) {
    if (text.find(bit.name) != std::string::npos) access |= bit.bit;
  }
  if (text.find("NEV") != std::string::npos) access = kFileAccessNever;
  return access;
}

// The value as traced: the data of security and key files (PINs, keys)
// shows only as its length.
std::string Shown(const char* value, uint32_t type, size_t dataLength) {
  std::string text(value);
  if (type != kFileTypeSec && type != kFileTypeKey) return text;
  size_t colon = std::string::npos;
  size_t at = 0;
  // Six colons stand before the data field. "SEC:8:ALW:NEV:NEV:NEV:31323334" is shown as
  // "SEC:8:ALW:NEV:NEV:NEV:<4 bytes>"; with fewer colons there is no data to hide.
  for (int field = 0; field < 6; ++field) {
    colon = text.find(':', at);
    if (colon == std::string::npos) return text;
    at = colon + 1;
  }
  return text.substr(0, at) + "<" + std::to_string(dataLength) + " bytes>";
}

}  // namespace

// The key is the path in hex, so "3f002f00" gives 3F 00 2F 00. The value is split at colons into
// kind, size, four access conditions and hex data.
CK_RV CProfile::ParseFileSpec(const char* key, const char* value, CardPath& path, uint32_t* type, uint32_t* size,
                              uint8_t access[kFileAccessCount], CBuffer& data) {
  if (key == nullptr || value == nullptr || type == nullptr || size == nullptr || access == nullptr)
    return CKR_ARGUMENTS_BAD;
  std::string bytes = HexBytes(key, std::strlen(key));
  path = CardPath();
  if (!path.SetOwn(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) return CKR_ARGUMENTS_BAD;
  *type = kFileTypeNone;
  *size = 0;
  std::memset(access, 0, kFileAccessCount);
  data.Clear();
  std::string fields[7];
  size_t count = 0;
  // Takes at most seven fields. Missing ones stay empty and count as size 0, no access bits or no
  // data; text after a seventh colon is ignored.
  for (const char* p = value; count < 7;) {
    const char* colon = std::strchr(p, ':');
    fields[count++] = colon == nullptr ? std::string(p) : std::string(p, static_cast<size_t>(colon - p));
    if (colon == nullptr) break;
    p = colon + 1;
  }
  const std::string& kind = fields[0];
  // An unknown kind is no error here: the type stays kFileTypeNone and the caller refuses it.
  if (strcasecmp(kind.c_str(), "DF") == 0) *type = kFileTypeDF;
  if (strcasecmp(kind.c_str(), "EF") == 0) *type = kFileTypeEF;
  if (strcasecmp(kind.c_str(), "SEC") == 0) *type = kFileTypeSec;
  if (strcasecmp(kind.c_str(), "KEY") == 0) *type = kFileTypeKey;
  if (fields[1] == "auto") {
    *size = 0;
  } else if (fields[1] == "all") {
    *size = 0xFFFFFFFFu;
  } else {
    uint64_t number = 0;
    for (char c : fields[1]) {
      if (c < '0' || c > '9') break;
      number = number * 10 + static_cast<uint64_t>(c - '0');
      // The cap is one below the value for "all", so a written number can never mean that.
      // Applying it at each digit also keeps the sum from overflowing.
      if (number > 0xFFFFFFFEu) number = 0xFFFFFFFEu;
    }
    *size = static_cast<uint32_t>(number);
  }
  access[0] = AccessByte(fields[2]);
  access[1] = AccessByte(fields[3]);
  // The third condition goes to slot 3 for a directory and slot 2 for other kinds; the slot not
  // used stays 0.
  access[*type == kFileTypeDF ? 3 : 2] = AccessByte(fields[4]);
  access[4] = AccessByte(fields[5]);
  const std::string& text = fields[6];
  size_t skip = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 2 : 0;
  std::string contents = HexBytes(text.c_str() + skip, text.size() - skip);
  if (!contents.empty() && data.Set(contents.data(), contents.size()) != CKR_OK) return CKR_HOST_MEMORY;
  WipeBytes(contents.data(), contents.size());
  return CKR_OK;
}

CK_RV CProfile::Personalize(PinRecord& so, const DataBlob& section) {
  std::string name;
  // The blob need not end in a zero byte: the name stops at the first one or at count. Null data
  // gives an empty name.
  if (section.data != nullptr)
    name.assign(reinterpret_cast<const char*>(section.data), strnlen(reinterpret_cast<const char*>(section.data),
                                                                      section.count));
  // A token label comes padded with blanks.
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return PersonalizeSection(so, name, 0);
}

CK_RV CProfile::PersonalizeSection(PinRecord& so, const std::string& section, int depth) {
  // The first section runs at depth 0, so eight nested redirects pass and the ninth fails.
  if (depth > kMaxRedirects) {
    Trace("Profile - Too many redirections (%s)", section.c_str());
    return CKR_FUNCTION_FAILED;
  }
  if (card_ == nullptr) return CKR_GENERAL_ERROR;
  // These live on the heap because each redirect level holds its own pair. The nothrow form turns
  // a shortage into an error code instead of an exception.
  auto value = std::unique_ptr<char[]>(new (std::nothrow) char[kValueCapacity]);
  auto key = std::unique_ptr<char[]>(new (std::nothrow) char[kKeyCapacity]);
  if (value == nullptr || key == nullptr) return CKR_HOST_MEMORY;
  CConfig config;
  if (config.Open(false) != kConfigOk) return Traced("Profile - Failed open configuration file", CKR_FUNCTION_FAILED);
  std::string puk;
  // Fetched before the loop, so it is ready for a security file wherever its key stands in the
  // section.
  if (config.GetString(section.c_str(), "Puk", value.get(), kValueCapacity) == kConfigOk) puk = value.get();
  bool simpleErase = false;
  bool met = false;
  CK_RV result = CKR_OK;
  int32_t index = 0;
  // Keys take effect in the order they are enumerated, so a directory has to be listed before the
  // files inside it.
  while (config.EnumKeys(false, section.c_str(), key.get(), kKeyCapacity, &index) == kConfigOk) {
    met = true;
    if (config.GetStringFrom(false, section.c_str(), key.get(), value.get(), kValueCapacity) != kConfigOk)
      continue;
    const char* k = key.get();
    const char* v = value.get();
    if (strcasecmp(k, "Redirect") == 0) {
      if (v[0] == '\0') continue;
      // The target name is copied into a string for the call. The PUK and the SimpleErase setting
      // belong to one section and are not handed on.
      result = PersonalizeSection(so, v, depth + 1);
      if (result != CKR_OK) break;
    } else if (strcasecmp(k, "Erase") == 0) {
      if (v[0] == '1') (void)card_->DeleteAllFiles(so);
    } else if (strcasecmp(k, "SimpleErase") == 0) {
      // Affects only the files listed after it; any value not starting with '0' turns it on.
      simpleErase = v[0] != '0';
    } else if (strncasecmp(k, "3f00", 4) == 0) {
      CardPath path;
      uint32_t type = 0;
      uint32_t size = 0;
      uint8_t access[kFileAccessCount] = {};
      CBuffer data;  // may hold PINs and keys: wiped when it goes
      result = ParseFileSpec(k, v, path, &type, &size, access, data);
      Trace("Profile - Create file '%s=%s'", k, Shown(v, type, data.GetLength()).c_str());
      if (result != CKR_OK) {
        Trace("Profile - Failed to convert '%s=%s'", k, Shown(v, type, data.GetLength()).c_str());
        break;
      }
      if (simpleErase) access[4] = kFileAccessAlways;
      // Borrows the memory of data, so it is valid only within this pass of the loop.
      DataBlob contents{static_cast<uint32_t>(data.GetLength()), data.GetData()};
      switch (type) {
        case kFileTypeEF:
          result = card_->CreateEF(size, contents, access, so, path);
          break;
        case kFileTypeDF:
          result = card_->CreateDF(size, contents, access, so, path);
          break;
        case kFileTypeSec:
          result = card_->CreateSec(size, contents, access, so, path, puk.empty() ? nullptr : puk.c_str());
          break;
        default:
          result = CKR_DEVICE_ERROR;
          break;
      }
      if (result != CKR_OK) {
        Trace("Profile - Failed to create file");
        break;
      }
      // From here the officer's PIN governs this condition, so it is presented before the next
      // files are made. The parent is the path without its last two bytes, one file identifier: 3F
      // 00 50 15 00 01 becomes 3F 00 50 15.
      if (type == kFileTypeSec && access[1] == kFileAccessSo && path.size() >= 2) {
        CardPath parent(path.bytes(), path.size() - 2);
        (void)card_->Select(parent);
        (void)card_->PresentPin(so);
      }
    }
  }
  if (!puk.empty()) WipeBytes(puk.data(), puk.size());
  // The buffer has held PINs and keys as text. Errors inside the loop leave it by break, not
  // return, so that this wipe is reached.
  WipeBytes(value.get(), kValueCapacity);
  (void)config.Close();
  // A section that is absent and one without keys look the same here. For a redirect target this
  // error also ends the section that named it.
  if (!met) {
    Trace("Profile - Section not found (%s)", section.c_str());
    return CKR_DEVICE_ERROR;
  }
  return result;
}
