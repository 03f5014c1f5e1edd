/*
 * Converts version texts to four 16-bit fields and back, and orders them. VersionFromText sends a
 * text with a dot to FromDotted and an eight-character one without to FromDigits. The functions
 * that take a path get their fields from HelperGetFileVersionFields and only format them here.
 * VersionCompareTexts parses both texts first and looks at what follows the versions only when the
 * numbers are equal.
 */
#include "common/base/version.h"

#include <cstdio>

#include "common/base/resource.h"

namespace {

constexpr size_t kDigitsForm = 8;
constexpr size_t kMinDottedFields = 2;
constexpr uint32_t kFieldLimit = 65535;
constexpr uint16_t kTwoDigitLimit = 100;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads text[0] to text[7] unchecked, so the caller must pass exactly eight characters. "02030105"
// gives 2, 3, 1, 5.
VersionParse FromDigits(std::string_view text, VersionNumber* version) {
  for (size_t i = 0; i < kDigitsForm; ++i)
    if (!IsDigit(text[i])) return VersionParse::kMalformed;
  for (size_t field = 0; field < version->fields.size(); ++field) {
    version->fields[field] =
        static_cast<uint16_t>((text[2 * field] - '0') * 10 + (text[2 * field + 1] - '0'));
  }
  return VersionParse::kOk;
}

VersionParse FromDotted(std::string_view text, VersionNumber* version) {
  size_t field = 0;
  for (size_t at = 0;; ++field) {
    const size_t dot = text.find('.', at);
    const std::string_view part = text.substr(at, dot == std::string_view::npos ? dot : dot - at);
    // A fifth part is refused before it could be stored past the array. An empty part means a
    // leading, trailing or doubled dot.
    if (field == version->fields.size() || part.empty()) return VersionParse::kMalformed;
    // Growth stops once the limit is passed, so value is at most 65535 * 10 + 9 = 655359 and
    // cannot wrap. The digit check still runs to the end: "1.70000x" is malformed, not out of
    // range.
    uint32_t value = 0;
    for (char c : part) {
      if (!IsDigit(c)) return VersionParse::kMalformed;
      // Past the limit stays past it, however many digits follow.
      value = value > kFieldLimit ? value : value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value > kFieldLimit) return VersionParse::kOutOfRange;
    version->fields[field] = static_cast<uint16_t>(value);
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  // The break skips the increment, so field is the index of the last part: "2.3" ends with 1,
  // which makes two fields.
  return field + 1 < kMinDottedFields ? VersionParse::kMalformed : VersionParse::kOk;
}

}  // namespace

int VersionCompare(const VersionNumber& a, const VersionNumber& b) {
  for (size_t field = 0; field < a.fields.size(); ++field) {
    if (a.fields[field] != b.fields[field]) return a.fields[field] < b.fields[field] ? -1 : 1;
  }
  return 0;
}

VersionParse VersionFromText(std::string_view text, VersionNumber* version, std::string_view* rest) {
  if (version == nullptr) return VersionParse::kMalformed;
  *version = VersionNumber();
  // *rest is set even if the version is then refused. A text that starts with a blank leaves
  // nothing to parse and gives kEmpty.
  if (rest != nullptr) {
    const size_t blank = text.find(' ');
    *rest = blank == std::string_view::npos ? std::string_view() : text.substr(blank);
    text = text.substr(0, blank);
  }
  if (text.empty()) return VersionParse::kEmpty;
  // Parsed into a local because a failure can come after some fields are filled, as in "1.x"; the
  // caller then sees all zeros.
  VersionNumber read;
  const VersionParse result = text.find('.') != std::string_view::npos ? FromDotted(text, &read)
                              : text.size() == kDigitsForm             ? FromDigits(text, &read)
                                                                       : VersionParse::kMalformed;
  if (result == VersionParse::kOk) *version = read;
  return result;
}

const char* VersionParseProblem(VersionParse result) {
  switch (result) {
    case VersionParse::kOk:
      return "a version";
    case VersionParse::kEmpty:
      return "no version";
    case VersionParse::kMalformed:
      return "not a version of two to four numbers with dots or of eight digits";
    case VersionParse::kOutOfRange:
      return "a field above 65535";
  }
  return "";
}

std::string VersionToText(const VersionNumber& version) {
  bool twoDigits = true;
  for (uint16_t field : version.fields) twoDigits = twoDigits && field < kTwoDigitLimit;
  const auto f = [&version](size_t i) { return static_cast<unsigned>(version.fields[i]); };
  char text[32];
  std::snprintf(text, sizeof text, twoDigits ? "%.2u%.2u%.2u%.2u" : "%u.%u.%u.%u", f(0), f(1), f(2), f(3));
  return text;
}

bool VersionOfFile(const char* path, VersionNumber* version) {
  return version != nullptr && HelperGetFileVersionFields(path, false, version->fields.data(), nullptr);
}

std::string VersionTextOfFile(const char* path, bool specialBuild) {
  VersionNumber version;
  std::string special;
  if (!HelperGetFileVersionFields(path, false, version.fields.data(), specialBuild ? &special : nullptr))
    return {};
  std::string text = VersionToText(version);
  if (!special.empty()) text.append(" (").append(special).append(")");
  return text;
}

std::string VersionShownTextOfFile(const char* path) {
  VersionNumber version;
  if (!VersionOfFile(path, &version)) return {};
  std::string text;
  for (uint16_t field : version.fields) text += (text.empty() ? "" : ".") + std::to_string(field);
  while (text.size() > 4 && text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

std::optional<int> VersionCompareTexts(std::string_view a, std::string_view b) {
  VersionNumber first, second;
  std::string_view firstRest, secondRest;
  if (VersionFromText(a, &first, &firstRest) != VersionParse::kOk ||
      VersionFromText(b, &second, &secondRest) != VersionParse::kOk) {
    return std::nullopt;
  }
  if (int order = VersionCompare(first, second); order != 0) return order;
  // An empty rest sorts first, so "02030105" comes before "02030105 (beta)". compare promises only
  // a sign, hence the reduction to -1, 0 or 1.
  const int order = firstRest.compare(secondRest);
  return (order > 0) - (order < 0);
}
