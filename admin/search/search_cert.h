// The certificate search's core, without windows: the filters built from
// what the user typed, the rows of found certificates with their
// duplicates, limit and sorting, the directories of the machine file's
// [Directory] section, and the card serial number that filter templates
// ask the program for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "admin/xadmin.h"
#include "common/pkcs11/pkcs11_api.h"

inline constexpr size_t kSearchFieldSize = 256;
inline constexpr int kSearchDefaultMaxFound = 100;

// Removes every occurrence of any of the characters from the text.
void SearchRemoveChars(char* text, const char* characters);

// The text as a filter value: "(", ")" and "\" become their escaped
// bytes; "*" stays, so that typed wildcards keep working.
std::string SearchEscapeFilterValue(const std::string& text);

// Simple mode: "(mail=*address*)" when an address is typed, else
// "(cn=*name*)" when a name is, else empty; advanced mode: the filter as
// typed. Cut to 255 characters.
std::string SearchBuildFilter(bool simple, const std::string& name, const std::string& mail,
                              const std::string& filter);
// Whether the filter is a template (holds a placeholder).
bool SearchIsTemplate(const std::string& filter);

// The host's card-serial source for filter templates: under the
// application lock the slot is made active, "TokenInfo" read and the
// active slot set back; 0 with the serial number (blanks removed unless
// keepBlanks) in the buffer, 6 when there is no token information.
int AdminGetCardSerialNumber(CK_SLOT_ID slot, int keepBlanks, char* buffer, size_t size);
// The same as the common library's card-serial service.
bool SearchCardSerial(CK_SLOT_ID slot, char* buffer, size_t size);

// ---- result rows ----

struct SearchRow {
  uint64_t id = 0;  // stays with the row while rows come and go
  std::string name;
  std::string mail;
  std::string installed;
  CertItemPtr item;
};

// The rows of one search: found count, limit and sort order.
class CSearchResults {
 public:
  explicit CSearchResults(int limit = kSearchDefaultMaxFound) : limit_(limit) {}

  // One directory entry's certificate; false when the search should stop.
  // Entries without a decodable certificate, "cn=" or e-mail address, and
  // in simple mode certificates outside their validity, are skipped.
  virtual bool AddResultRow(const char* entryText, const uint8_t* der, size_t length, bool simpleMode);
  // All rows and the found count go.
  virtual void Clear();
  // A click on a column's title: the same column reverses the order,
  // another sorts ascending.
  virtual void OnSort(int column);
  virtual ~CSearchResults() = default;

  const std::vector<SearchRow>& Rows() const { return rows_; }
  SearchRow* Row(uint64_t id);
  int Found() const { return found_; }
  int Limit() const { return limit_; }
  void SetLimit(int limit) { limit_ = limit; }
  bool LimitReached() const { return limit_ > 0 && found_ >= limit_; }
  int SortColumn() const { return sortColumn_; }
  bool SortAscending() const { return sortAscending_; }

 private:
  // Drops the earlier-ending of the last row and another row with its
  // e-mail address; true when there was one.
  bool DropDuplicate();

  std::vector<SearchRow> rows_;
  uint64_t nextId_ = 1;
  int found_ = 0;
  int limit_;
  int sortColumn_ = 0;
  bool sortAscending_ = true;
};

// The texts compared by their first n bytes, n the shorter length.
int SearchCompareTexts(const std::string& a, const std::string& b);

// ---- directories ----

struct SearchDirectory {
  int number = 0;
  std::string description;
};

// The machine file's entries with a description, sorted by it. Only keys
// of digits name entries.
std::vector<SearchDirectory> SearchReadDirectories();
// The machine file's value of the entry; none when missing.
std::optional<std::string> SearchReadDirectory(int number);
// Field 0 description, 1 address, 2 search base, 3 filter.
std::string SearchDirectoryField(const std::string& entry, int index);
// The lowest number from 1 whose value is missing or empty in both files;
// 0 when the files cannot be read.
int SearchFreeDirectoryNumber();
// Writes the entry into the machine file and reads it back: true when the
// value read is the entry (an empty entry deletes).
bool SearchWriteDirectory(int number, const std::string& entry);
