/*
 * Supplies the parts of the certificate search that need no window: building filters, turning
 * finds into rows, and reading and writing directory entries. CSearchResults::AddResultRow checks
 * a find, labels where it is installed and lets DropDuplicate keep one row per mail address.
 * Directory entries are texts divided by "|" under numbered keys, and an empty text counts as no
 * entry both in the list and when a free number is sought. The row methods take no lock, so they
 * must be called from one thread at a time.
 */
#include "admin/search/search_cert.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "admin/admin_helpers.h"
#include "admin/res/text_ids.h"
#include "common/base/config.h"
#include "common/base/helper.h"
#include "common/base/language.h"
#include "common/base/strings.h"
#include "common/base/trace.h"

namespace {

constexpr const char* kSection = "Directory";
constexpr size_t kValueSize = 1024;
constexpr size_t kKeySize = 64;
constexpr size_t kTextSize = 256;
constexpr size_t kTimeSize = 32;
constexpr int kNoTokenInfo = 6;
constexpr size_t kSerialField = 2;

// The text after "word" (found without regard to case) up to the next ",".
std::optional<std::string> AttributeValue(const char* text, const char* word) {
  const char* at = StringFindNoCase(text, word);
  if (at == nullptr) return std::nullopt;
  at += std::strlen(word);
  const char* end = std::strchr(at, ',');
  return end != nullptr ? std::string(at, end) : std::string(at);
}

std::string NotAfter(const CertItem* item) {
  // The buffers start empty, so the result is a proper string even when no validity is written.
  char before[kTimeSize] = "";
  char after[kTimeSize] = "";
  CertItemGetValidity(item, before, sizeof before, after, sizeof after);
  return after;
}

bool AllDigits(const char* key) {
  // An empty key is refused here, as the loop below would accept it.
  if (*key == '\0') return false;
  for (const char* c = key; *c != '\0'; ++c)
    if (*c < '0' || *c > '9') return false;
  return true;
}

// The value of the entry in one file (machine when machine), else none.
std::optional<std::string> ReadValue(CConfig& config, bool fromFirst, int number) {
  char value[kValueSize] = "";
  const std::string key = std::to_string(number);
  if (config.GetStringFrom(fromFirst, kSection, key.c_str(), value, sizeof value, true) != kConfigOk)
    return std::nullopt;
  return std::string(value);
}

}  // namespace

// Works in place: the write position never passes the read position, so the text can only get
// shorter.
void SearchRemoveChars(char* text, const char* characters) {
  if (text == nullptr || characters == nullptr) return;
  char* out = text;
  for (const char* in = text; *in != '\0'; ++in)
    if (std::strchr(characters, *in) == nullptr) *out++ = *in;
  *out = '\0';
}

std::string SearchEscapeFilterValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    // These characters have a meaning in LDAP filters and are written as a backslash and two hex
    // digits: "a(b" becomes "a\28b". A "*" passes unchanged and so still acts as a wildcard.
    if (c == '(' || c == ')' || c == '\\') {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "\\%02x", static_cast<unsigned char>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

// In simple mode the mail address wins over the name, so with both filled in the name is ignored.
// With both empty the filter is empty.
std::string SearchBuildFilter(bool simple, const std::string& name, const std::string& mail,
                              const std::string& filter) {
  std::string built;
  if (!simple) {
    built = filter;
  } else if (!mail.empty()) {
    built = "(mail=*" + SearchEscapeFilterValue(mail) + "*)";
  } else if (!name.empty()) {
    built = "(cn=*" + SearchEscapeFilterValue(name) + "*)";
  }
  // Limits the filter to kSearchFieldSize - 1 bytes, with the cut position taken from
  // Utf8CutLength.
  if (built.size() > kSearchFieldSize - 1) built.resize(Utf8CutLength(built.c_str(), kSearchFieldSize - 1));
  return built;
}

bool SearchIsTemplate(const std::string& filter) { return filter.find('<') != std::string::npos; }

// Returns 0 on success and kNoTokenInfo when the application object, the buffer or the token
// information is missing. The serial number is the third of the fields divided by ";", as indexes
// count from 0.
int AdminGetCardSerialNumber(CK_SLOT_ID slot, int keepBlanks, char* buffer, size_t size) {
  CAdminApp* app = TheAdminApp();
  if (app == nullptr || buffer == nullptr || size == 0) return kNoTokenInfo;
  // The active slot is the main library's, shared with the windows: it is
  // changed and set back inside one hold of the lock.
  app->Lock();
  const std::optional<std::string> previous = app->GetProperty("ActiveSlot");
  app->SetActiveSlot(static_cast<int>(slot));
  const std::optional<std::string> info = app->GetProperty("TokenInfo");
  if (previous) app->SetProperty("ActiveSlot", previous->c_str());
  app->Unlock();
  if (!info) return kNoTokenInfo;
  std::vector<char> text(info->begin(), info->end());
  text.push_back('\0');
  // Blanks are removed before the split, from the whole text, so the field comes out without
  // padding.
  if (keepBlanks == 0) SearchRemoveChars(text.data(), " ");
  HelperGetField(text.data(), ';', kSerialField, buffer, size);
  return 0;
}

bool SearchCardSerial(CK_SLOT_ID slot, char* buffer, size_t size) {
  return AdminGetCardSerialNumber(slot, 0, buffer, size) == 0;
}

// ---- result rows ----

SearchRow* CSearchResults::Row(uint64_t id) {
  // The pointer is valid only until rows are added, removed or sorted.
  for (SearchRow& row : rows_)
    if (row.id == id) return &row;
  return nullptr;
}

// Returns whether the search should go on, not whether a row was added: an unusable find is
// skipped with true, and only a reached limit gives false.
bool CSearchResults::AddResultRow(const char* entryText, const uint8_t* der, size_t length, bool simpleMode) {
  if (LimitReached()) return false;
  if (entryText == nullptr || der == nullptr || length == 0) return true;
  CertItemPtr item(CertItemCreate(der, length));
  if (item == nullptr) return true;
  // A certificate outside its validity period is dropped in simple mode only; an advanced search
  // lists it too.
  if (simpleMode && !CertItemIsTimeValid(item.get())) return true;
  std::optional<std::string> name = AttributeValue(entryText, "cn=");
  if (!name) return true;
  std::optional<std::string> mail = AttributeValue(entryText, "mail=");
  if (!mail) {
    char address[kTextSize];
    // The address in the certificate is used only when the directory entry has no mail attribute.
    // An attribute that is present but empty is not replaced, and the find is skipped.
    if (CertItemGetEmail(item.get(), address, sizeof address) != nullptr) mail = address;
  }
  if (!mail || mail->empty()) return true;
  SearchRow row;
  row.id = nextId_++;
  row.name = *name;
  row.mail = *mail;
  // The private store is asked first, so a certificate in both is shown as private. In neither
  // store, the text stays empty.
  if (HelperCspIsDerInStore("MY", der, length))
    row.installed = LanguageText(AdminText::kInstalledPrivate);
  else if (HelperCspIsDerInStore("AddressBook", der, length))
    row.installed = LanguageText(AdminText::kInstalledOtherPeople);
  row.item = std::move(item);
  rows_.push_back(std::move(row));
  // The new row either replaced an older one or was removed again, so the number of rows is
  // unchanged and found_ must not grow.
  if (DropDuplicate()) return true;
  ++found_;
  return !LimitReached();
}

bool CSearchResults::DropDuplicate() {
  // Needs at least one row, since the index would wrap around on an empty vector. Only the last
  // row can be a duplicate, because each earlier add went through this check.
  const size_t last = rows_.size() - 1;
  for (size_t i = 0; i < last; ++i) {
    if (StringCompareNoCase(rows_[i].mail.c_str(), rows_[last].mail.c_str()) != 0) continue;
    // Valid as long or longer: the new row stays.
    const bool oldEndsEarlier = NotAfter(rows_[i].item.get()) <= NotAfter(rows_[last].item.get());
    rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(oldEndsEarlier ? i : last));
    return true;
  }
  return false;
}

// nextId_ is left running, so an id from an earlier search can never match a new row.
void CSearchResults::Clear() {
  rows_.clear();
  found_ = 0;
}

int SearchCompareTexts(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  return std::memcmp(a.data(), b.data(), n);
}

void CSearchResults::OnSort(int column) {
  Trace("SearchCert - OnSort ...");
  // A second click on the same column reverses the order; another column starts ascending. The
  // sort is done once per click, so later finds are appended at the end.
  if (column == sortColumn_) {
    sortAscending_ = !sortAscending_;
  } else {
    sortColumn_ = column;
    sortAscending_ = true;
  }
  auto text = [column](const SearchRow& row) -> const std::string& {
    return column == 0 ? row.name : column == 1 ? row.mail : row.installed;
  };
  const bool ascending = sortAscending_;
  std::stable_sort(rows_.begin(), rows_.end(), [&](const SearchRow& a, const SearchRow& b) {
    const int order = SearchCompareTexts(text(a), text(b));
    return ascending ? order < 0 : order > 0;
  });
  Trace("SearchCert - OnSort ... done");
}

// ---- directories ----

std::vector<SearchDirectory> SearchReadDirectories() {
  Trace("SearchCert - FillDirectoryList ...");
  std::vector<SearchDirectory> list;
  CConfig config;
  if (config.Open(false) == kConfigOk) {
    int32_t index = 0;
    char key[kKeySize];
    // EnumKeys gets the address of index and moves it on itself, which is why the continue
    // statements below cannot repeat a key.
    while (config.EnumKeys(false, kSection, key, sizeof key, &index) == kConfigOk) {
      // Only numbered keys are entries: Last or MaxFound set by an
      // administrator must not show as directories.
      if (!AllDigits(key)) continue;
      const int number = std::atoi(key);
      std::optional<std::string> value = ReadValue(config, false, number);
      if (!value) continue;
      std::string description = SearchDirectoryField(*value, 0);
      if (description.empty()) continue;
      bool seen = false;
      // Different keys can give one number: "5" and "05" both become 5 and are both read from key
      // "5", so the entry is listed once.
      for (const SearchDirectory& d : list) seen = seen || d.number == number;
      if (!seen) list.push_back({number, description});
    }
  }
  std::stable_sort(list.begin(), list.end(), [](const SearchDirectory& a, const SearchDirectory& b) {
    return strcasecmp(a.description.c_str(), b.description.c_str()) < 0;
  });
  Trace("SearchCert - FillDirectoryList ... done");
  return list;
}

std::optional<std::string> SearchReadDirectory(int number) {
  CConfig config;
  if (config.Open(false) != kConfigOk) return std::nullopt;
  return ReadValue(config, false, number);
}

std::string SearchDirectoryField(const std::string& entry, int index) {
  // A field cannot be longer than its entry, so this size is always enough. The zeroed buffer
  // gives an empty string when nothing is written.
  std::vector<char> field(entry.size() + 1, '\0');
  HelperGetField(entry.c_str(), '|', index, field.data(), field.size());
  return field.data();
}

int SearchFreeDirectoryNumber() {
  CConfig config;
  // Unread files could hide a used number.
  if (config.Open(false) != kConfigOk) return 0;
  // Takes the smallest number that is missing or empty in both files: with 1 and 3 in use and 2
  // deleted, it returns 2.
  for (int number = 1;; ++number) {
    std::optional<std::string> user = ReadValue(config, true, number);
    std::optional<std::string> machine = ReadValue(config, false, number);
    if ((!user || user->empty()) && (!machine || machine->empty())) return number;
  }
}

bool SearchWriteDirectory(int number, const std::string& entry) {
  const std::string key = std::to_string(number);
  {
    // The inner block ends the writing object before the entry is read back through a new one.
    CConfig config;
    if (config.OpenOne(true, ConfigFile::Machine) != kConfigOk) return false;
    if (config.SetString(kSection, key.c_str(), entry.c_str(), true) != kConfigOk) return false;
    if (config.Close() != kConfigOk) return false;
  }
  std::optional<std::string> back = SearchReadDirectory(number);
  // Success means that the stored text was read back unchanged. After a deletion, a missing key
  // and an empty value are both accepted.
  return entry.empty() ? (!back || back->empty()) : (back && *back == entry);
}
