// The user-visible texts of a deliverable: string tables per language in the
// own resources, the language choice ([Language] Current, or the user's
// pick), and text lookup with the English fallback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/base/critical.h"

inline constexpr uint16_t kLanguageDefault = 0x407;
inline constexpr uint16_t kLanguageFallback = 0x409;
inline constexpr uint16_t kLanguageBlind = 0xFFFF;  // every text empty

// Room for every text of the tables with its " (E<n>)" (the CI check
// tools/check_text_ids.py holds the tables to it).
inline constexpr size_t kLanguageTextSize = 1024;

class CLanguage {
 public:
  static constexpr int kRows = 10;

  CLanguage() = default;
  CLanguage(const CLanguage&) = delete;
  CLanguage& operator=(const CLanguage&) = delete;

  // The text in the current language (cut to size - 1, trailing blanks
  // removed); error texts 2000-2099 get " (E<n>)", message texts 2100-2199
  // " (M<n>)" when there is room.
  char* GetString(uint32_t id, char* buffer, size_t size);
  // The text without trailing blanks, " - " when it is not empty, then the
  // product name.
  char* GetTitle(uint32_t id, char* buffer, size_t size);
  // The display name of the table row at *index and on; rows without a name
  // are passed over. False at the "Blind" row or the end.
  bool EnumLanguages(char* name, size_t size, int* index);
  // Makes the row with that display name (any letter case) current.
  bool SelectLanguage(const char* name);
  // Forgets the selection, so the next call starts over.
  void Reset();

  // Whether the text exists in the current language or the fallback,
  // whatever "Blind" would show.
  bool HasString(uint32_t id);
  uint16_t CurrentId();

 private:
  void EnsureReady();
  std::string Load(uint32_t id, bool blindEmpty);

  CCritical lock_{CCritical::kLazy};  // a singleton: made at first use
  bool initialised_ = false;
  uint16_t current_ = 0;  // 0: not chosen yet
  bool namesLoaded_ = false;
  std::string names_[kRows];
  std::string selected_;
};

// The deliverable's language object.
CLanguage& Language();

// The text of the id as Language().GetString gives it, whole.
std::string LanguageText(uint32_t id);

// A shown text with its placeholders ("%s", "%d") filled by the values left
// to right: a value is never searched again, so a "%s" in a value stays
// text, and nothing in a translation is read as a format.
std::string TextFillIn(std::string text, std::string_view placeholder,
                       std::initializer_list<std::string_view> values);
