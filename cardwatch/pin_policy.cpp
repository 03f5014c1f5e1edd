/*
 * Reads the administrator's settings from the machine registry and measures new PINs and PUKs
 * against a policy text of ten digits. The text from ReadRegistry is handed by the caller to
 * ShowPinRules, which refuses an inconsistent policy and words the rules, and to Validate, which
 * parses it again into the object's own fields. The checks read those fields, so they mean
 * something only after a successful Parse. Everything is tested byte by byte.
 */
#include "cardwatch/pin_policy.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/folders.h"
#include "platform/registry.h"
#include "platform/ui.h"

namespace cardwatch {
namespace {

// Longer values are not cut to fit: an oversized Admin ends the reading, an oversized Prensip
// leaves the default policy standing.
constexpr size_t kAdminMaxBytes = 4;
constexpr size_t kPolicyMaxBytes = 256;

// The 12 letters of code page 1254 no value may hold, in the order looked for.
constexpr uint8_t kTurkishLetters[] = {0xDC, 0xDE, 0xD6, 0xD0, 0xDD, 0xC7,
                                       0xFC, 0xFE, 0xF6, 0xF0, 0xFD, 0xE7};

// The classes of the "C" locale; a byte of 0x80 or above is in none.
bool IsLower(uint8_t c) { return c >= 'a' && c <= 'z'; }
bool IsUpper(uint8_t c) { return c >= 'A' && c <= 'Z'; }
bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }
// The range is 0x21 to 0x7E without letters and digits. A space therefore counts towards the
// length but towards none of the four classes.
bool IsSpecial(uint8_t c) { return c > 0x20 && c < 0x7F && !IsLower(c) && !IsUpper(c) && !IsDigit(c); }

int Count(std::string_view value, bool (*inClass)(uint8_t)) {
  return static_cast<int>(
      std::count_if(value.begin(), value.end(), [&](char c) { return inClass(static_cast<uint8_t>(c)); }));
}

bool HasTurkishLetter(std::string_view value) {
  return std::any_of(std::begin(kTurkishLetters), std::end(kTurkishLetters), [&](uint8_t letter) {
    return value.find(static_cast<char>(letter)) != std::string_view::npos;
  });
}

}  // namespace

CardWatchSettings ReadRegistry() {
  CardWatchSettings settings;
  const platform::CRegistry registry(platform::kSharedPrefix, true);
  const auto root = platform::RegistryRoot::LocalMachine;
  if (registry.OpenKey(root, kPolicyKey) != platform::kRegistryOk) return settings;
  std::vector<uint8_t> admin;
  if (registry.QueryValue(root, kPolicyKey, "Admin", nullptr, &admin) != platform::kRegistryOk ||
      admin.size() > kAdminMaxBytes) {
    return settings;
  }
  uint32_t number = 0;
  // Little-endian, with missing high bytes taken as 0: the bytes 01 00 00 00 and the single byte
  // 01 both give 1, and an empty value gives 0. The size limit keeps the shift at 24 or less.
  for (size_t i = 0; i < admin.size(); ++i) number |= static_cast<uint32_t>(admin[i]) << (8 * i);
  settings.administrator = (number & 1) != 0;
  std::vector<uint8_t> policy;
  if (registry.QueryValue(root, kPolicyKey, "Prensip", nullptr, &policy) == platform::kRegistryOk &&
      policy.size() <= kPolicyMaxBytes) {
    // A text value's bytes end with its terminating zero.
    const auto end = std::find(policy.begin(), policy.end(), 0);
    // A value without a zero byte is taken whole. An empty one replaces the default, and Parse
    // then refuses it.
    settings.policy.assign(policy.begin(), end);
  }
  return settings;
}

bool CPinPolicy::IsAllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return IsDigit(c); });
}

// "0801010200" gives length 8, one lower-case letter, one upper-case letter, two digits and no
// special character. Each field can thus hold 0 to 99.
bool CPinPolicy::Parse(std::string_view text) {
  if (text.size() != 10) return false;
  int* const fields[] = {&fields_.minLength, &fields_.minLower, &fields_.minUpper, &fields_.minDigits,
                         &fields_.minSpecial};
  for (size_t i = 0; i < 5; ++i) {
    const std::string_view pair = text.substr(2 * i, 2);
    if (!IsAllDigits(pair)) return false;
    *fields[i] = (pair[0] - '0') * 10 + (pair[1] - '0');
  }
  return true;
}

// The fields are copied out even when the answer is false, so a caller must look at the result
// first. "0400000100" passes because 4 covers the single digit asked for; "0201010100" fails
// because 2 is less than 1 + 1 + 1.
bool CPinPolicy::ParseAndCheck(std::string_view text, Fields* fields) {
  CPinPolicy policy;
  const bool parsed = policy.Parse(text);
  *fields = policy.fields_;
  if (!parsed) return false;
  const Fields& f = policy.fields_;
  return f.minLength >= f.minLower + f.minUpper + f.minDigits + f.minSpecial;
}

bool CPinPolicy::CheckLength(std::string_view value) const {
  return static_cast<int>(value.size()) >= fields_.minLength;
}
bool CPinPolicy::CheckLower(std::string_view value) const {
  return Count(value, IsLower) >= fields_.minLower;
}
bool CPinPolicy::CheckUpper(std::string_view value) const {
  return Count(value, IsUpper) >= fields_.minUpper;
}
bool CPinPolicy::CheckDigits(std::string_view value) const {
  return Count(value, IsDigit) >= fields_.minDigits;
}
bool CPinPolicy::CheckSpecial(std::string_view value) const {
  return Count(value, IsSpecial) >= fields_.minSpecial;
}

int CPinPolicy::Validate(std::string_view policy, std::string_view oldValue, std::string_view newValue,
                         std::string_view repeat, bool oldValueAllowed, int* required) {
  // Compared before the policy is parsed, so a mistyped repeat leaves the fields untouched.
  if (newValue != repeat) return kPinRepeatDiffers;
  if (!Parse(policy)) return kPinPolicyUnreadable;
  struct Minimum {
    bool (CPinPolicy::*check)(std::string_view) const;
    int Fields::*minimum;
    PinCheck code;
  };
  // The row order decides which shortfall is reported. Under "0801010200" the value "abc1" gives
  // kPinTooShort with 8 in *required, although it lacks an upper-case letter too.
  static constexpr Minimum kMinimums[] = {
      {&CPinPolicy::CheckLength, &Fields::minLength, kPinTooShort},
      {&CPinPolicy::CheckLower, &Fields::minLower, kPinTooFewLower},
      {&CPinPolicy::CheckUpper, &Fields::minUpper, kPinTooFewUpper},
      {&CPinPolicy::CheckDigits, &Fields::minDigits, kPinTooFewDigits},
      {&CPinPolicy::CheckSpecial, &Fields::minSpecial, kPinTooFewSpecial},
  };
  for (const Minimum& m : kMinimums) {
    if (!(this->*m.check)(newValue)) {
      if (required != nullptr) *required = fields_.*m.minimum;
      return m.code;
    }
  }
  if (!oldValueAllowed && newValue == oldValue) return kPinSameAsOld;
  if (HasTurkishLetter(newValue)) return kPinTurkishLetter;
  return kPinAccepted;
}

std::string PinRulesText(const CPinPolicy::Fields& f, int kind) {
  std::string text = kind == 1 ? "Girdiğiniz yeni PIN en az " : "Girdiğiniz yeni PUK en az ";
  text += std::to_string(f.minLength) + " karakter uzunluğunda olmalıdır.";
  if (f.minUpper == 0 && f.minLower == 0 && f.minDigits == 0 && f.minSpecial == 0) return text;
  text += " \nEn az ";
  if (f.minUpper != 0) text += std::to_string(f.minUpper) + " büyük harf ";
  if (f.minLower != 0) text += ", " + std::to_string(f.minLower) + " küçük harf ";
  if (f.minDigits != 0) text += std::to_string(f.minDigits) + " rakam ";
  if (f.minSpecial != 0) {
    text += std::to_string(f.minSpecial) + " özel karakter (harf, rakam ve boşluk dışındaki karakterler)";
  }
  text += " içermelidir.\n";
  text += "Türkçe karakter kullanmayınız";
  return text;
}

// The policy is checked before any rule is worded, since PinRulesText takes its fields as
// consistent.
int ShowPinRules(void* owner, std::string_view policy, int kind) {
  CPinPolicy::Fields fields;
  if (!CPinPolicy::ParseAndCheck(policy, &fields)) {
    platform::Ui().MessageBox(owner, "Registry Hatası; Prensipte tutarsızlık belirlendi.", "HATA",
                              MB_OK | MB_ICONERROR);
    return -1;
  }
  platform::Ui().MessageBox(nullptr, PinRulesText(fields, kind).c_str(), "Bilgi", MB_OK);
  return 0;
}

}  // namespace cardwatch
