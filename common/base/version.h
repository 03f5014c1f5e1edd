// Versions as the version record holds them: four numbers of 0 to 65535,
// compared field by field. Version texts are read and written here, so
// every judgement (update list, installed components, setup's copies, the
// wizard's mode) compares the same numbers the same way.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct VersionNumber {
  std::array<uint16_t, 4> fields{};
};

// Negative, 0 or positive as a is older than, the same as or newer than b.
int VersionCompare(const VersionNumber& a, const VersionNumber& b);

enum class VersionParse { kOk, kEmpty, kMalformed, kOutOfRange };

// Reads a version text: the eight-digit form ("02030105", four fields of
// two digits each) or the dotted form ("2.3.1.100", two to four fields of
// decimal digits, those left out 0). Nothing else may follow unless rest is
// given: then the version ends at the first blank and *rest gets the text
// from that blank on (" (beta)" of "02030105 (beta)").
VersionParse VersionFromText(std::string_view text, VersionNumber* version, std::string_view* rest = nullptr);
// Why a text was refused, for trace lines.
const char* VersionParseProblem(VersionParse result);

// The text that reads back as the same version: the eight-digit form while
// every field is below 100 (as it has always been written), else dotted.
std::string VersionToText(const VersionNumber& version);

// The file version of a file's version record (null path: the own
// binary); false when it has none.
bool VersionOfFile(const char* path, VersionNumber* version);
// That version as VersionToText writes it, with " (<SpecialBuild>)" when
// asked for and set; empty for a file without a version record.
std::string VersionTextOfFile(const char* path, bool specialBuild);

// A file's version as people read it: dotted, trailing ".0" fields dropped
// while the text is longer than four characters ("2.1", "2.3.1.100"), every
// field whole; empty without a version record.
std::string VersionShownTextOfFile(const char* path);

// Two version texts as VersionTextOfFile writes them: by their numbers,
// then by what follows the version, byte by byte. None when either is no
// version text.
std::optional<int> VersionCompareTexts(std::string_view a, std::string_view b);
