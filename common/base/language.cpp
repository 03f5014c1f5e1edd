/*
 * Looks up texts by id in the resource table of the current language and falls back to
 * kLanguageFallback when that table lacks them. The public lookups take lock_ and run EnsureReady
 * first, which applies the configured choice and loads the language names once; Reset makes that
 * happen again. Blind is a pseudo language without a table: its texts come out empty, while titles
 * keep the product name.
 */
#include "common/base/language.h"

#include <cstdio>

#include "common/base/brand.h"
#include "common/base/config.h"
#include "common/base/strings.h"
#include "common/res/text_ids.h"
#include "platform/resources.h"

namespace {

constexpr uint16_t kRowIds[CLanguage::kRows] = {0x407, 0x409, 0x40C, 0x814, 0x415,
                                                0x816, 0x41D, 0x400, 0x41F, kLanguageBlind};
constexpr int kBlindRow = CLanguage::kRows - 1;

bool LoadFromResources(uint16_t language, uint32_t id, std::string& text) {
  const auto* data = platform::OwnResources().Find(platform::kResourceString, id, language);
  if (data == nullptr) return false;
  text.assign(data->begin(), data->end());
  // Cuts the text at its first zero byte, so padding in the resource does not count as text.
  text.resize(StringLength(text.c_str()));
  return true;
}

void CopyOut(const std::string& text, char* buffer, size_t size) {
  StringCopyN(buffer, text.c_str(), size - 1);
}

std::string CutTo(std::string text, size_t size) {
  text.resize(Utf8CutLength(text.c_str(), size - 1));
  return text;
}

void RemoveTrailingBlanks(std::string& text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
}

}  // namespace

CLanguage& Language() {
  static CLanguage language;
  return language;
}

std::string LanguageText(uint32_t id) {
  char text[kLanguageTextSize];
  return Language().GetString(id, text, sizeof text);
}

std::string TextFillIn(std::string text, std::string_view placeholder,
                       std::initializer_list<std::string_view> values) {
  size_t from = 0;
  for (std::string_view value : values) {
    // Searching resumes behind the inserted value: "%s of %s" with "a%s" and "b" becomes "a%s of
    // %s", then from position 3 "a%s of b". Surplus values are dropped and surplus placeholders
    // stay.
    const size_t at = text.find(placeholder, from);
    if (at == std::string::npos) break;
    text.replace(at, placeholder.size(), value);
    from = at + value.size();
  }
  return text;
}

void CLanguage::EnsureReady() {
  if (!initialised_) {
    // Set before SelectLanguage is called, because that calls EnsureReady again and would
    // otherwise recurse without end. It also takes lock_ a second time on this thread, so the lock
    // must allow re-entry.
    initialised_ = true;
    char name[64] = "";
    if (ConfigGetString("Language", "Current", name, sizeof name) == kConfigOk && name[0] != '\0') {
      SelectLanguage(name);
    }
  }
  if (!namesLoaded_) {
    // Each row's name is string 1 of its own table; a row without a table
    // has none. Then the first row is the language until one is selected.
    for (int row = 0; row < kBlindRow; ++row) {
      // A failed load leaves the string alone, so without this a name from before a Reset would
      // survive.
      names_[row].clear();
      LoadFromResources(kRowIds[row], CommonText::kLanguageName, names_[row]);
    }
    names_[kBlindRow] = "Blind";
    namesLoaded_ = true;
  }
  if (current_ == 0) current_ = kRowIds[0];
}

std::string CLanguage::Load(uint32_t id, bool blindEmpty) {
  std::string text;
  if (current_ == kLanguageBlind && blindEmpty) return text;
  if (current_ == kLanguageBlind || !LoadFromResources(current_, id, text)) {
    LoadFromResources(kLanguageFallback, id, text);
  }
  return text;
}

char* CLanguage::GetString(uint32_t id, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return buffer;
  CCriticalGuard guard(lock_);
  EnsureReady();
  // Cutting comes before trimming, so a blank left at the cut is removed as well.
  std::string text = CutTo(Load(id, true), size);
  RemoveTrailingBlanks(text);
  const bool error = id >= 2000 && id <= 2099, message = id >= 2100 && id <= 2199;
  // An empty text still shows its number; only Blind shows nothing at all.
  if ((error || message) && current_ != kLanguageBlind && text.size() + 6 < size) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, error ? " (E%u)" : " (M%u)", id - (error ? 2000 : 2100));
    text += suffix;
  }
  CopyOut(text, buffer, size);
  return buffer;
}

char* CLanguage::GetTitle(uint32_t id, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return buffer;
  std::string text;
  {
    CCriticalGuard guard(lock_);
    EnsureReady();
    text = Load(id, true);
  }
  RemoveTrailingBlanks(text);
  if (!text.empty()) text += " - ";
  text += Brand().productName;
  CopyOut(CutTo(text, size), buffer, size);
  return buffer;
}

bool CLanguage::EnumLanguages(char* name, size_t size, int* index) {
  if (name == nullptr || size == 0 || index == nullptr || *index < 0) return false;
  CCriticalGuard guard(lock_);
  EnsureReady();
  for (int row = *index; row < kBlindRow; ++row) {
    // The index moves past the row that was returned, so callers start at 0 and repeat until
    // false. If only rows 0 and 2 had names, it would go 0, 1, 3.
    if (names_[row].empty()) continue;
    CopyOut(CutTo(names_[row], size), name, size);
    *index = row + 1;
    return true;
  }
  return false;
}

bool CLanguage::SelectLanguage(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  CCriticalGuard guard(lock_);
  EnsureReady();
  for (int row = 0; row < kRows; ++row) {
    // Rows without a table have an empty name and cannot be chosen. When nothing matches, the
    // current language stays.
    if (!names_[row].empty() && StringCompareNoCase(names_[row].c_str(), name) == 0) {
      current_ = kRowIds[row];
      selected_ = names_[row];
      return true;
    }
  }
  return false;
}

void CLanguage::Reset() {
  CCriticalGuard guard(lock_);
  initialised_ = false;
  namesLoaded_ = false;
  current_ = 0;
  selected_.clear();
}

bool CLanguage::HasString(uint32_t id) {
  CCriticalGuard guard(lock_);
  EnsureReady();
  std::string text;
  // Blind has no table of its own, so only the fallback decides there.
  return (current_ != kLanguageBlind && LoadFromResources(current_, id, text)) ||
         LoadFromResources(kLanguageFallback, id, text);
}

uint16_t CLanguage::CurrentId() {
  CCriticalGuard guard(lock_);
  EnsureReady();
  return current_;
}
