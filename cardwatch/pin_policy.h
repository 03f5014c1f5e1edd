// The rules new PINs and PUKs must follow, set by an administrator in the
// machine registry together with the switch for the deleting and
// default-certificate commands: a minimum length and minimum counts of
// lower-case letters, upper-case letters, digits and special characters,
// and never a Turkish letter. Values are code page 1254 bytes
// (cardwatch/cp1254.h); a typed character outside it counts as a Turkish
// letter (code 9).
#pragma once

#include <string>
#include <string_view>

namespace cardwatch {

// HKLM SOFTWARE\Dravik\QIRO, taken only from a machine hive that root owns
// and others cannot write.
inline constexpr const char* kPolicyKey = "SOFTWARE\\Dravik\\QIRO";
inline constexpr const char* kDefaultPolicy = "0400000100";

struct CardWatchSettings {
  bool administrator = false;
  std::string policy = kDefaultPolicy;
};

// "Admin" (at most 4 bytes, any type, bit 0) and, only when that was read,
// "Prensip" (at most 256 bytes); what is missing keeps its default.
CardWatchSettings ReadRegistry();

// Results of CPinPolicy::Validate, in the order of its tests.
enum PinCheck {
  kPinAccepted = 0,
  kPinRepeatDiffers = 1,
  kPinPolicyUnreadable = 2,
  kPinTooShort = 3,
  kPinTooFewLower = 4,
  kPinTooFewUpper = 5,
  kPinTooFewDigits = 6,
  kPinTooFewSpecial = 7,
  kPinSameAsOld = 8,
  kPinTurkishLetter = 9,
};

class CPinPolicy {
 public:
  struct Fields {
    int minLength = 0;
    int minLower = 0;
    int minUpper = 0;
    int minDigits = 0;
    int minSpecial = 0;
  };

  // Exactly ten decimal digits, two per field; fields before a bad one keep
  // what they read.
  bool Parse(std::string_view text);
  // Parse, and the minimum length no smaller than the four counts together.
  static bool ParseAndCheck(std::string_view text, Fields* fields);
  static bool IsAllDigits(std::string_view text);

  bool CheckLength(std::string_view value) const;
  bool CheckLower(std::string_view value) const;
  bool CheckUpper(std::string_view value) const;
  bool CheckDigits(std::string_view value) const;
  bool CheckSpecial(std::string_view value) const;

  // The first failing test decides; *required, when given, receives the
  // minimum that a value missed (codes 3 to 7).
  int Validate(std::string_view policy, std::string_view oldValue, std::string_view newValue,
               std::string_view repeat, bool oldValueAllowed, int* required);

  const Fields& fields() const { return fields_; }

 private:
  Fields fields_;
};

// The rules box shown before a new PIN (kind 1) or PUK (any other kind) is
// asked for: 0 to go on, -1 (after the registry error box, owned by the
// owner window) when the policy is unreadable or inconsistent.
int ShowPinRules(void* owner, std::string_view policy, int kind);
// Its text for a consistent policy.
std::string PinRulesText(const CPinPolicy::Fields& fields, int kind);

}  // namespace cardwatch
