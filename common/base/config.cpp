/*
 * Reads and edits INI text held whole in memory, in two entries that carry a text, a cursor and
 * the state needed to write it back. Find scans an entry and leaves there either the bounds of the
 * key's line or an insertion point; the setters use these at once, before another scan or edit
 * makes them stale. Edits go to entry 0 and are counted, and Close rewrites the file when that
 * count is above zero. The one-call functions at the end wrap an open, one operation and a close.
 */
#include "common/base/config.h"

#include <cstdlib>
#include <cstring>

#include "common/base/brand.h"
#include "common/base/config_store.h"
#include "common/base/strings.h"
#include "common/base/trace.h"
#include "platform/folder_rule.h"
#include "platform/folders.h"

namespace {

constexpr size_t kSectionLimit = 61;
// The most bytes ReadLine returns of one line; what lies beyond is passed over, not returned as a
// further line.
constexpr size_t kLineLimit = 164095;
// Sixteen characters and a NUL; the longest 32-bit value, "-2147483648", takes eleven.
constexpr size_t kIntegerSize = 17;
constexpr size_t kPathSize = 260;

// A blank is a space: a TAB belongs to the text around it.
bool IsBlank(char c) { return c == ' '; }
bool IsLineEnd(char c) { return c == '\n' || c == '\r'; }
bool IsSkipped(char c) { return IsBlank(c) || IsLineEnd(c); }
bool IsComment(std::string_view line) { return !line.empty() && (line[0] == ';' || line[0] == '#'); }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  }
  return true;
}

std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// "[name]" at the start of the line; text after the ']' is allowed.
bool HeaderMatches(std::string_view line, std::string_view name) {
  // The size test comes first because it covers both indexes. For "GINA" the ']' must stand at
  // index 5, so "[GINA] x" matches and "[GINA2]" does not.
  return line.size() >= name.size() + 2 && line[0] == '[' && line[name.size() + 1] == ']' &&
         EqualNoCase(line.substr(1, name.size()), name);
}

// The key immediately followed by '='.
bool KeyMatches(std::string_view line, std::string_view key) {
  // No space may stand before the '=': "Enable =1" is not the key "Enable".
  return line.size() > key.size() && line[key.size()] == '=' && EqualNoCase(line.substr(0, key.size()), key);
}

// Without a '=' the whole line is the key, as find then gives npos and substr takes everything.
std::string_view KeyOf(std::string_view line) { return line.substr(0, line.find('=')); }

std::string_view ValueOf(std::string_view line) {
  size_t equals = line.find('=');
  return equals == std::string_view::npos ? std::string_view() : TrimRight(line.substr(equals + 1));
}

// The header must begin with '['. For "[GINA]" the ']' is at 5, which leaves 4 characters; without
// a ']' the rest of the line is the name.
std::string_view SectionNameOf(std::string_view header) { return header.substr(1, header.find(']') - 1); }

// Copies at most size - 1 bytes, cut on a character boundary.
void CopyCut(char* buffer, size_t size, std::string_view text) {
  if (buffer == nullptr || size == 0) return;
  // When the cut falls inside a UTF-8 character, n steps back to its first byte. With size 4 and
  // the bytes 'a' 'b' C3 A9 'c', n starts at 3, where A9 is a continuation byte, and ends at 2, so
  // "ab" is copied.
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  if (n < text.size()) {
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

// Names longer than a header may hold could match a shorter section.
bool SectionFits(const char* section) { return section != nullptr && std::strlen(section) <= kSectionLimit; }

// A name that begins or ends with a space or TAB would read back as another
// name (or, before a '[', as a header).
bool BlankEdged(std::string_view name) {
  return !name.empty() &&
         (name.front() == ' ' || name.front() == '\t' || name.back() == ' ' || name.back() == '\t');
}

// What a writer may put into a file without changing its structure.
bool WritableSection(const char* section) {
  // A ']' would end the name early when read back, and a line end would split the header in two.
  return SectionFits(section) && std::strpbrk(section, "]\r\n") == nullptr && !BlankEdged(section);
}

bool WritableKey(const char* key) {
  // A '=' would end the key early, a leading '[' would read back as a header, and a leading ';' or
  // '#' would hide the line from the enumerations.
  return key != nullptr && std::strpbrk(key, "=\r\n") == nullptr && key[0] != '[' && key[0] != ';' &&
         key[0] != '#' && !BlankEdged(key);
}

// The value must not be null; SetString and AddString turn null into an empty text first.
bool WritableValue(const char* value) { return std::strpbrk(value, "\r\n") == nullptr; }

bool CopyPath(const std::string& path, char* buffer, size_t size) {
  // On false the buffer is left untouched.
  if (buffer == nullptr || path.size() >= size) return false;
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return true;
}

// The user file: the path in the environment variable when it is set and
// fits, else the prefix file in the user's folder (created when missing,
// but never by root in another user's folders: run with a user's
// environment, as sudo -E does, it would leave that user a folder of
// root's).
std::string UserFilePath(size_t limit) {
  BrandInfo brand = Brand();
  const char* named = std::getenv(brand.configVariable.c_str());
  // Strictly below the limit leaves room for the NUL: with 260, a path of up to 259 bytes is
  // taken.
  if (named != nullptr && named[0] != '\0' && std::strlen(named) < limit) return named;
  std::string folder = platform::UserConfigFolder(brand.prefix);
  if (!platform::PathExists(folder) && !platform::FolderIsAUsersForRoot(folder))
    platform::CreateFolders(folder, 0700);
  return folder + brand.configFile;
}

std::string MachineFilePath() {
  BrandInfo brand = Brand();
  return platform::MachineConfigFolder(brand.prefix) + brand.configFile;
}

std::string ConfigFilePath(ConfigFile which, size_t limit) {
  return which == ConfigFile::User ? UserFilePath(limit) : MachineFilePath();
}

struct AdministratorKey {
  const char* section;
  const char* key;
};

constexpr AdministratorKey kAdministratorKeys[] = {
    {"Admin Utility", "TaskbarIcon"},    {"Admin Utility", "ExplorerMenu"},   {"Admin Utility", "StartMenu"},
    {"Admin Utility", "EnableWinlogon"}, {"Admin Utility", "InstallPlugins"}, {"GINA", "Enable"},
};

}  // namespace

// One opened text with its scan state. The positions are offsets into the text, so an edit makes
// them stale; a new scan sets them again.
struct CConfig::Entry {
  std::string path;
  std::string text;
  bool open = false;
  bool writable = false;
  bool detached = false;  // a text of no file (OpenText)
  uint64_t edits = 0;     // changes of the text since it was read
  platform::FileState state;
  platform::CFileLock lock;
  size_t cursor = 0;     // line reader; after a failed lookup the insertion point
  size_t lineStart = 0;  // first character of the line last read
  size_t keyStart = 0;   // the key line last found, through its line end
  size_t keyEnd = 0;
  // Where the last enumeration stopped, so walking a file costs one pass.
  struct Resume {
    // The index that may continue from here; -1 matches no request, as EnumLine refuses negative
    // ones.
    int32_t next = -1;
    uint64_t edits = 0;
    size_t cursor = 0;
    size_t sectionStart = 0;
    size_t sectionLength = 0;
  } resume;
};

CConfigReadOnce::CConfigReadOnce() { configstore::BeginReadOnce(); }
CConfigReadOnce::~CConfigReadOnce() { configstore::EndReadOnce(); }

CConfig::CConfig() : entries_(new Entry[2]) {}

// The result of Close is lost here, so a caller that must know whether the file was written calls
// Close itself, as ConfigSetString does.
CConfig::~CConfig() { Close(); }

bool CConfig::OpenEntry(int entry, const std::string& path, bool writable, bool machine) {
  Entry& e = entries_[entry];
  Trace("Config - Open '%s' (%s)", path.c_str(), writable ? "w" : "r");
  e.path = path;
  std::string bytes;
  // The lock is taken before the read, so no other writer's change can be
  // lost between this read and the rewrite in Close.
  bool ok = writable ? e.lock.Acquire(path) && configstore::ReadWhole(path, true, &bytes, &e.state)
                     : configstore::ReadText(path, &e.text, &e.state);
  if (!ok) {
    Trace("Config - Failed to open");
    // The read can fail with the lock already taken, so it is given up here. The entry stays
    // closed, since the callers run Close before they open.
    e.lock.Release();
    return false;
  }
  // A file that did not exist has no mode to keep, so one is chosen here; Close hands it to
  // ReplaceFile with the rest of the state.
  if (!e.state.existed) e.state.mode = machine ? platform::kMachineFileMode : platform::kUserFileMode;
  if (writable) e.text = configstore::DecodeText(bytes);
  e.open = true;
  e.writable = writable;
  e.edits = 0;
  e.resume = {};
  e.cursor = 0;
  return true;
}

int32_t CConfig::Open(bool writable, const char* path) {
  Close();
  if (path != nullptr && path[0] != '\0') {
    // The result is kConfigOk whether or not the named file opened. If it did not, entry 0 stays
    // closed and Find answers kConfigFailed to later calls.
    OpenEntry(0, path, writable, false);
    return kConfigOk;
  }
  bool user = OpenEntry(0, UserFilePath(kPathSize), writable, false);
  // The machine file is opened for reading even when writing was asked for, so edits reach the
  // user file alone. One open file is enough for success; if that is the machine file, reads still
  // work and the setters fail in Find.
  bool machine = OpenEntry(1, MachineFilePath(), false, true);
  return (user || machine) ? kConfigOk : kConfigFailed;
}

int32_t CConfig::OpenOne(bool writable, ConfigFile which) {
  Close();
  // The machine file, too, becomes entry 0 here, so the setters can edit it and GetStringFrom
  // reaches it with file true.
  return OpenEntry(0, ConfigFilePath(which, kPathSize), writable, which == ConfigFile::Machine)
             ? kConfigOk
             : kConfigFailed;
}

int32_t CConfig::OpenText(std::string text) {
  // The text comes by value, so clearing the entries here cannot touch it. The caller must fetch
  // the edited text before the next Close, which empties it.
  Close();
  Entry& e = entries_[0];
  e.text = std::move(text);
  e.open = true;
  e.writable = true;
  e.detached = true;
  e.cursor = 0;
  return kConfigOk;
}

const std::string& CConfig::text() const { return entries_[0].text; }

// Counts edits, not differences: a value changed and then set back still reads as changed.
bool CConfig::changed() const { return entries_[0].edits > 0; }

int32_t CConfig::Close() {
  int32_t result = kConfigOk;
  for (int i = 0; i < 2; ++i) {
    Entry& e = entries_[i];
    // An unchanged file is left as it is, byte for byte.
    if (e.open && e.writable && !e.detached && e.edits > 0) {
      // Written while the lock taken in OpenEntry is still held, so no other holder of it can
      // write between the read and this replacement.
      if (!platform::ReplaceFile(e.path, e.text, e.state)) result = kConfigFailed;
      // Ends the reuse of texts kept for a CConfigReadOnce scope, so the next open does not get
      // the text from before this write.
      configstore::Forget();
    }
    // Both entries are reset even after a failed write, so a second Close, such as the
    // destructor's, finds nothing open and writes nothing.
    e.lock.Release();
    e.text = std::string();
    e.open = false;
    e.writable = false;
    e.detached = false;
    e.edits = 0;
    e.resume = {};
  }
  return result;
}

// Skips spaces and line ends first, so empty lines are never returned and the scan loops can take
// 0 as the end of the text. For "  a=1\n\nb=2" the first call returns "a=1" with lineStart 2 and
// cursor 6; the next skips the line end at 6 and returns "b=2" from 7.
size_t CConfig::ReadLine(int entry, std::string_view* line) {
  Entry& e = entries_[entry];
  const std::string& text = e.text;
  size_t position = e.cursor;
  while (position < text.size() && IsSkipped(text[position])) ++position;
  e.lineStart = position;
  size_t end = position;
  while (end < text.size() && !IsLineEnd(text[end])) ++end;
  size_t length = end - position;
  size_t copied = length < kLineLimit ? length : kLineLimit;
  while (copied < length && copied > 0 &&
         (static_cast<unsigned char>(text[position + copied]) & 0xC0) == 0x80) {
    --copied;
  }
  *line = std::string_view(text).substr(position, copied);
  // The cursor passes the whole line, even one that was cut, and one line end character.
  e.cursor = end < text.size() ? end + 1 : end;
  return copied;
}

// A hit sets keyStart, keyEnd and a value that points into the entry's text, good until the next
// edit. A null key asks for the section alone: value is not touched, and kConfigOk then comes with
// the insertion point in cursor. The scan stops at the next header, so keys under a second section
// of the same name are not found.
int32_t CConfig::Find(int entry, const char* section, const char* key, std::string_view* value) {
  Entry& e = entries_[entry];
  if (!e.open || !SectionFits(section)) return kConfigFailed;
  std::string_view name(section);
  e.cursor = 0;
  bool inSection = false;
  std::string_view line;
  while (ReadLine(entry, &line) > 0) {
    if (!inSection) {
      inSection = HeaderMatches(line, name);
      continue;
    }
    if (line[0] == '[') {
      // Back to the start of the next header, so that the insertion point is sought before it and
      // not after it.
      e.cursor = e.lineStart;
      break;
    }
    if (key != nullptr && KeyMatches(line, key)) {
      e.keyStart = e.lineStart;
      e.keyEnd = e.cursor;
      *value = TrimRight(line.substr(std::strlen(key) + 1));
      return kConfigOk;
    }
  }
  if (!inSection) {
    e.cursor = e.text.size();
    return kConfigNoSection;
  }
  // The insertion point: just after the line end of the section's last
  // non-empty line, before the empty lines that precede the next header.
  size_t last = e.cursor;
  while (last > 0 && IsSkipped(e.text[last - 1])) --last;
  // In "[A]\nx=1\n\n[B]\n" the next header starts at 9; last steps back to 7, just after the '1',
  // and the cursor becomes 8, so a new line goes between "x=1" and the empty line. If the last
  // line has no line end, the cursor is the text's end and InsertLine adds one.
  size_t lineEnd = e.text.find('\n', last);
  e.cursor = lineEnd == std::string::npos ? e.text.size() : lineEnd + 1;
  return key == nullptr ? kConfigOk : kConfigNoKey;
}

int32_t CConfig::Lookup(int entry, const char* section, const char* key, char* buffer, size_t size,
                        bool utf8) {
  // Values are UTF-8 and so is the system's 8-bit text: the conversion the
  // flag asks for leaves the bytes as they are.
  (void)utf8;
  std::string_view value;
  int32_t code = Find(entry, section, key, &value);
  if (code != kConfigOk || key == nullptr) return code;
  // The NUL needs a byte too, so a value as long as the buffer fails; nothing is copied in part.
  if (buffer == nullptr || value.size() >= size) return kConfigFailed;
  std::memcpy(buffer, value.data(), value.size());
  buffer[value.size()] = '\0';
  return kConfigOk;
}

int32_t CConfig::GetString(const char* section, const char* key, char* buffer, size_t size, bool utf8) {
  if (key == nullptr) return kConfigFailed;
  int32_t code = Lookup(0, section, key, buffer, size, utf8);
  // Any failure in entry 0 leads here, also a value too long for the buffer, and the code of entry
  // 1 is then the answer. An empty value counts as found and hides the machine file's.
  if (code != kConfigOk && entries_[1].open) code = Lookup(1, section, key, buffer, size, utf8);
  return code;
}

int32_t CConfig::GetStringFrom(bool file, const char* section, const char* key, char* buffer, size_t size,
                               bool utf8) {
  if (key == nullptr) return kConfigFailed;
  return Lookup(file ? 0 : 1, section, key, buffer, size, utf8);
}

int32_t CConfig::GetInt(const char* section, const char* key, int32_t* value) {
  char text[kIntegerSize];
  int32_t code = GetString(section, key, text, sizeof text);
  // A null value makes this a test for presence. A text longer than 16 characters has already
  // failed in GetString.
  if (code != kConfigOk || value == nullptr) return code;
  // At most 16 characters: no overflow in long long; saturate like the
  // 32-bit range the callers hold.
  long long parsed = std::strtoll(text, nullptr, 10);
  // "9999999999" becomes 2147483647; a text that does not start with a number gives 0, and "12abc"
  // gives 12.
  if (parsed > INT32_MAX) parsed = INT32_MAX;
  if (parsed < INT32_MIN) parsed = INT32_MIN;
  *value = static_cast<int32_t>(parsed);
  return kConfigOk;
}

// The line must bring its own '\n', and the position must come from a Find with no edit since.
int32_t CConfig::InsertLine(size_t position, const std::string& line) {
  std::string& text = entries_[0].text;
  // A new line always stands on a line of its own.
  if (position == text.size() && !text.empty() && text.back() != '\n') {
    // Without this, "y=2" added after a last line "x=1" would give "x=1y=2".
    text.push_back('\n');
    ++position;
  }
  text.insert(position, line);
  // The count also makes a saved enumeration position invalid, as offsets behind the insertion
  // have moved.
  ++entries_[0].edits;
  return kConfigOk;
}

int32_t CConfig::SetString(const char* section, const char* key, const char* value, bool utf8) {
  (void)utf8;  // UTF-8 already; see Lookup
  if (value == nullptr) value = "";
  if (!WritableSection(section) || !WritableKey(key) || !WritableValue(value)) return kConfigFailed;
  std::string line = std::string(key) + "=" + value + "\n";
  std::string_view old;
  int32_t code = Find(0, section, key, &old);
  Entry& e = entries_[0];
  switch (code) {
    case kConfigOk:
      // The same line again changes nothing, so the file is not rewritten
      // (the card layer records the last card at every identification).
      if (e.text.compare(e.keyStart, e.keyEnd - e.keyStart, line) == 0) return kConfigOk;
      // The line goes in whole, so the key takes the caller's spelling and a last line without a
      // line end gains one. From here on old points at replaced text and must not be used.
      e.text.replace(e.keyStart, e.keyEnd - e.keyStart, line);
      ++e.edits;
      return kConfigOk;
    case kConfigNoKey:
      return InsertLine(e.cursor, line);
    case kConfigNoSection:
      // A new section goes to the end of the text, set off by an empty line.
      return InsertLine(e.text.size(), "\n[" + std::string(section) + "]\n" + line);
    default:
      return code;
  }
}

int32_t CConfig::SetInt(const char* section, const char* key, int32_t value) {
  char text[kIntegerSize];
  std::snprintf(text, sizeof text, "%d", value);
  return SetString(section, key, text);
}

// Unlike SetString, does not look for the key, so the same key can stand in a section several
// times; the EnumEntries overload that returns strings reads such lines one by one.
int32_t CConfig::AddString(const char* section, const char* key, const char* value) {
  if (value == nullptr) value = "";
  if (!WritableSection(section) || !WritableKey(key) || !WritableValue(value)) return kConfigFailed;
  std::string line = std::string(key) + "=" + value + "\n";
  // With a null key Find gives just the insertion point at the section's end.
  int32_t code = Find(0, section, nullptr, nullptr);
  if (code == kConfigOk) {
    InsertLine(entries_[0].cursor, line);
  } else if (code == kConfigNoSection) {
    // A new section goes to the front of the text here. The code returned stays kConfigNoSection,
    // which tells the caller that the section was created with the line.
    entries_[0].text.insert(0, "\n[" + std::string(section) + "]\n" + line);
    ++entries_[0].edits;
  }
  return code;
}

int32_t CConfig::DeleteKey(const char* section, const char* key) {
  if (key == nullptr) return kConfigFailed;
  std::string_view old;
  int32_t code = Find(0, section, key, &old);
  if (code == kConfigOk) {
    Entry& e = entries_[0];
    // Takes out the first matching line with its line end. A repeated key's next line is then the
    // one found, and the header stays even if the section is now empty.
    e.text.erase(e.keyStart, e.keyEnd - e.keyStart);
    ++e.edits;
  }
  return code;
}

// Start with *index at 0 and repeat until kConfigFailed, which means the end as well as bad
// arguments. Each call scans from the top and counts key lines up to the index.
int32_t CConfig::EnumKeys(bool file, const char* section, char* key, size_t keySize, int32_t* index) {
  int entry = file ? 0 : 1;
  if (!entries_[entry].open || section == nullptr || index == nullptr || *index < 0) return kConfigFailed;
  entries_[entry].cursor = 0;
  bool inSection = false;
  int32_t counted = 0;
  std::string_view line;
  while (ReadLine(entry, &line) > 0) {
    if (!inSection) {
      // The whole line must be the header here, apart from trailing spaces: "[GINA] x", which Find
      // accepts, does not match.
      inSection = line[0] == '[' && EqualNoCase(TrimRight(line), "[" + std::string(section) + "]");
      continue;
    }
    if (line[0] == '[') break;
    if (IsComment(line)) continue;
    if (counted++ == *index) {
      // A name too long for the buffer is cut, not refused, and the index still moves on.
      CopyCut(key, keySize, KeyOf(line));
      ++*index;
      return kConfigOk;
    }
  }
  return kConfigFailed;
}

// Finds the index-th key line over all sections; comments and lines before the first header do not
// count. Both views point into the entry's text and end with its next edit or Close.
int32_t CConfig::EnumLine(int entry, int32_t index, std::string_view* section, std::string_view* line) {
  Entry& e = entries_[entry];
  if (!e.open || index < 0) return kConfigFailed;
  e.cursor = 0;
  bool seenHeader = false;
  int32_t counted = 0;
  // Continues only if this is the index that follows the last hit and the text has not changed.
  // After a hit on 4, a call for 5 starts behind that line with counted at 5 and the section
  // restored; any other index scans from the top.
  if (index > 0 && e.resume.next == index && e.resume.edits == e.edits) {
    e.cursor = e.resume.cursor;
    *section = std::string_view(e.text).substr(e.resume.sectionStart, e.resume.sectionLength);
    seenHeader = true;
    counted = index;
  }
  while (ReadLine(entry, line) > 0) {
    if ((*line)[0] == '[') {
      *section = SectionNameOf(*line);
      seenHeader = true;
      continue;
    }
    if (!seenHeader || IsComment(*line)) continue;
    if (counted++ == index) {
      // The section view lies within the text, so the pointer difference is its offset.
      e.resume = {index + 1, e.edits, e.cursor, static_cast<size_t>(section->data() - e.text.data()),
                  section->size()};
      return kConfigOk;
    }
  }
  return kConfigFailed;
}

int32_t CConfig::EnumEntries(bool file, char* section, size_t sectionSize, char* key, size_t keySize,
                             int32_t* index) {
  if (index == nullptr) return kConfigFailed;
  std::string_view name, line;
  int32_t code = EnumLine(file ? 0 : 1, *index, &name, &line);
  // The index moves on only after a hit, so a failed call can be repeated with the same one.
  if (code != kConfigOk) return code;
  CopyCut(section, sectionSize, name);
  CopyCut(key, keySize, KeyOf(line));
  ++*index;
  return kConfigOk;
}

int32_t CConfig::EnumEntries(bool file, std::string* section, std::string* key, std::string* value,
                             int32_t* index) {
  if (index == nullptr || section == nullptr || key == nullptr || value == nullptr) return kConfigFailed;
  std::string_view name, line;
  int32_t code = EnumLine(file ? 0 : 1, *index, &name, &line);
  if (code != kConfigOk) return code;
  // These are copies, so they outlast later edits and Close, unlike the views from EnumLine.
  section->assign(name);
  key->assign(KeyOf(line));
  value->assign(ValueOf(line));
  ++*index;
  return kConfigOk;
}

int32_t ConfigGetString(const char* section, const char* key, char* buffer, size_t size) {
  CConfig config;
  if (config.Open(false) != kConfigOk) return kConfigFailed;
  return config.GetString(section, key, buffer, size);
}

int32_t ConfigGetInt(const char* section, const char* key, int32_t* value) {
  CConfig config;
  if (config.Open(false) != kConfigOk) return kConfigFailed;
  return config.GetInt(section, key, value);
}

int32_t ConfigSetString(const char* section, const char* key, const char* value) {
  CConfig config;
  if (config.Open(true) != kConfigOk) return kConfigFailed;
  // A refused value makes no edit, so Close then writes nothing and the refusal is what the caller
  // gets.
  int32_t code = config.SetString(section, key, value);
  // A change that did not reach the disk is no change.
  if (config.Close() != kConfigOk) return kConfigFailed;
  return code;
}

int32_t ConfigSetInt(const char* section, const char* key, int32_t value) {
  char text[kIntegerSize];
  std::snprintf(text, sizeof text, "%d", value);
  return ConfigSetString(section, key, text);
}

int32_t ConfigGetStringFromMachine(const char* section, const char* key, char* buffer, size_t size) {
  CConfig config;
  if (config.OpenOne(false, ConfigFile::Machine) != kConfigOk) return kConfigFailed;
  // OpenOne put the machine file into entry 0, hence true.
  return config.GetStringFrom(true, section, key, buffer, size);
}

int32_t ConfigGetPath(ConfigFile which, char* buffer, size_t size) {
  // The size is also the limit for the path in the environment variable: one that would not fit
  // this buffer is passed over for the default path.
  CopyPath(ConfigFilePath(which, size), buffer, size);
  return kConfigOk;
}

bool ConfigExists(ConfigFile which, char* buffer, size_t size) {
  char own[kPathSize] = {};
  if (buffer == nullptr) {
    // The local buffer stands in so that the path limit is a real size and not the caller's, which
    // means nothing without a buffer.
    buffer = own;
    size = sizeof own;
  }
  std::string path = ConfigFilePath(which, size);
  CopyPath(path, buffer, size);
  // Tests the full path, not the copy, so the answer holds even when the buffer was too small for
  // it.
  return platform::PathExists(path);
}

bool ConfigNeedsAdministrator(const char* section, const char* key) {
  if (section == nullptr || key == nullptr) return false;
  for (const AdministratorKey& entry : kAdministratorKeys) {
    // Section and key must match as a pair, in any case: "gina" with "enable" is true, "GINA" with
    // "StartMenu" is false.
    if (StringCompareNoCase(section, entry.section) == 0 && StringCompareNoCase(key, entry.key) == 0)
      return true;
  }
  return false;
}
