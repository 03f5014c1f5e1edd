/*
 * Keeps a Windows-style registry in REGEDIT4 text files, one for each root. Nothing is cached
 * between calls: a read parses the whole file into a Hive and looks the key up there, while a
 * change takes a lock, parses, edits the Hive in memory, serializes it and replaces the file.
 * Paths, names and sizes are checked before a file is touched, and the parser holds files to the
 * same limits. Serialize and Parse must stay each other's inverse, since every written change
 * passes through both.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>
#include <unordered_map>

#include "platform/fd.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace platform {
namespace {

// Written as the first line and compared exactly by Parse, so a changed text would make existing
// hive files unreadable.
constexpr const char* kHeader = "REGEDIT4";
// The bound for one component of a path, counted in bytes like the other limits here.
constexpr size_t kMaxKeyName = 255;
constexpr size_t kMaxValueName = 16383;
// Outside files are bounded: a key path of at most 512 levels and 2,048
// characters, a value of at most 1 MiB and a hive file of at most 64 MiB.
constexpr size_t kMaxDepth = 512;
constexpr size_t kMaxPath = 2048;
constexpr size_t kMaxValueData = 1024 * 1024;
constexpr size_t kMaxHiveFile = 64 * 1024 * 1024;

// The data is kept as raw bytes: a string includes its closing NUL, a number has its lowest byte
// first. The value with the empty name is the key's default value, written as @.
struct Value {
  std::string name;
  uint32_t type = kRegNone;
  std::vector<uint8_t> data;
};

std::string Folded(std::string_view name);

// One registry key with its values in stored order. The index holds positions in the vector, so
// whoever erases a value has to call Reindex; appending needs only the one new entry.
struct Key {
  std::string path;  // below the root; empty for the root itself
  std::vector<Value> values;
  std::unordered_map<std::string, size_t> byName;  // folded value name -> index

  void Reindex() {
    byName.clear();
    for (size_t i = 0; i < values.size(); ++i) byName.emplace(Folded(values[i].name), i);
  }
};

// A whole root in memory, as a flat list of keys with full paths instead of a tree. Children are
// found by comparing paths. As with Key, the index holds positions and must be rebuilt after keys
// are erased or inserted anywhere but at the end.
struct Hive {
  std::vector<Key> keys;                           // in stored order; parents before children
  std::unordered_map<std::string, size_t> byPath;  // folded path -> index
  // Raised by AddKey and SetIn and not lowered by deletions; it stops an oversized hive while it
  // is being built, before the text exists.
  size_t bytes = 0;                                // what the stored file grows to, about

  void Reindex() {
    byPath.clear();
    for (size_t i = 0; i < keys.size(); ++i) byPath.emplace(Folded(keys[i].path), i);
  }
};

// ---------------------------------------------------------------- names

char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Gives the form under which the indexes store a name, so lookups ignore the case of ASCII letters
// while the Key and Value keep the spelling they were created with. Bytes outside A to Z, those of
// UTF-8 letters included, stay as they are.
std::string Folded(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = Fold(c);
  return out;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Fold(a[i]) != Fold(b[i])) return false;
  }
  return true;
}

bool HasControl(std::string_view text) {
  for (char c : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would count
    // as control characters.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

bool ValidPath(std::string_view path) {
  if (path.empty()) return true;
  if (path.size() > kMaxPath || HasControl(path)) return false;
  size_t start = 0;
  for (size_t depth = 1; depth <= kMaxDepth; ++depth) {
    size_t cut = path.find('\\', start);
    size_t length = (cut == std::string_view::npos ? path.size() : cut) - start;
    if (length == 0 || length > kMaxKeyName) return false;
    if (cut == std::string_view::npos) return true;
    start = cut + 1;
  }
  // More levels than kMaxDepth: the loop ran out before the last component.
  return false;
}

bool ValidValueName(std::string_view name) { return name.size() <= kMaxValueName && !HasControl(name); }

// child lies anywhere below parent.
bool IsBelow(std::string_view child, std::string_view parent) {
  if (parent.empty()) return !child.empty();
  // The separator test keeps mere name prefixes apart: Foobar is not below Foo, because the
  // character after the first three is b and not a backslash.
  return child.size() > parent.size() && child[parent.size()] == '\\' &&
         SameName(child.substr(0, parent.size()), parent);
}

// The pointer leads into hive.keys and is good only until a key is added or removed.
Key* FindKey(Hive& hive, std::string_view path) {
  auto found = hive.byPath.find(Folded(path));
  return found == hive.byPath.end() ? nullptr : &hive.keys[found->second];
}

Value* FindValue(Key& key, std::string_view name) {
  auto found = key.byName.find(Folded(name));
  return found == key.byName.end() ? nullptr : &key.values[found->second];
}

// What a key or value adds to the stored file, at most.
size_t KeyCost(std::string_view path) { return path.size() + 24; }
// Each data byte takes up to three characters in a hex list, two digits and a comma.
size_t ValueCost(std::string_view name, size_t data) { return name.size() + 3 * data + 16; }

// The key, created with its missing parents (each parent before its child);
// null when the hive would grow beyond its bound. Walks back to the
// deepest existing parent, then creates forward: no recursion, and a hive
// read in stored order costs two lookups per key.
Key* AddKey(Hive& hive, std::string_view path) {
  // An existing key is returned unchanged, so asking for it again adds neither a key nor any size.
  if (Key* key = FindKey(hive, path)) return key;
  if (FindKey(hive, {}) == nullptr) {
    hive.keys.insert(hive.keys.begin(), Key{});
    hive.Reindex();
  }
  size_t next = 0;  // where the first missing component begins
  // For A\B\C with only A present, the cut at 3 finds no A\B, the cut at 1 finds A, and next
  // becomes 2; the loop below then adds A\B and A\B\C. The test for 0 is needed because cut - 1
  // would wrap round and start the search at the end again.
  for (size_t cut = path.rfind('\\'); cut != std::string_view::npos;
       cut = cut == 0 ? std::string_view::npos : path.rfind('\\', cut - 1)) {
    if (FindKey(hive, path.substr(0, cut)) != nullptr) {
      next = cut + 1;
      break;
    }
  }
  for (;;) {
    size_t cut = path.find('\\', next);
    std::string_view prefix = path.substr(0, cut);
    hive.bytes += KeyCost(prefix);
    // Parents added before the bound was hit stay in the Hive; callers give up on the whole Hive
    // then, so none of it reaches the file.
    if (hive.bytes > kMaxHiveFile) return nullptr;
    hive.keys.push_back(Key{std::string(prefix), {}, {}});
    hive.byPath.emplace(Folded(prefix), hive.keys.size() - 1);
    if (cut == std::string_view::npos) break;
    next = cut + 1;
  }
  return &hive.keys.back();
}

// Sets a value or replaces the one whose name differs at most in case; a replaced value keeps its
// place and the spelling of its name. False means the hive passed its bound, and the caller must
// then drop it.
bool SetIn(Hive& hive, Key& key, std::string_view name, uint32_t type, std::span<const uint8_t> data) {
  hive.bytes += ValueCost(name, data.size());
  if (hive.bytes > kMaxHiveFile) return false;
  Value* value = FindValue(key, name);
  if (value == nullptr) {
    key.values.push_back(Value{std::string(name), type, {}});
    key.byName.emplace(Folded(name), key.values.size() - 1);
    value = &key.values.back();
  }
  value->type = type;
  value->data.assign(data.begin(), data.end());
  return true;
}

// ---------------------------------------------------------------- writing

void AppendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

// A REG_SZ that reads back the same from "text": one NUL, at the end, and
// nothing that would break the line.
bool IsPlainString(const Value& value) {
  // Strings that fail here, such as one without its closing NUL or one holding a line break, are
  // written as a hex list with their type, which keeps each byte.
  if (value.type != kRegSz || value.data.empty() || value.data.back() != 0) return false;
  std::string_view text(reinterpret_cast<const char*>(value.data.data()), value.data.size() - 1);
  return text.find('\0') == std::string_view::npos && !HasControl(text);
}

void AppendData(std::string& out, const Value& value) {
  // Large enough for the longest piece: "dword:" or "hex(" and "):" with eight digits come to 14
  // characters and the NUL.
  char digits[16];
  if (IsPlainString(value)) {
    AppendQuoted(out,
                 std::string_view(reinterpret_cast<const char*>(value.data.data()), value.data.size() - 1));
    return;
  }
  // The bytes 78 56 34 12 become dword:12345678. A number value of another length has no such form
  // and goes out as a hex list.
  if (value.type == kRegDword && value.data.size() == 4) {
    uint32_t number =
        value.data[0] | value.data[1] << 8 | value.data[2] << 16 | uint32_t{value.data[3]} << 24;
    std::snprintf(digits, sizeof digits, "dword:%08x", number);
    out.append(digits);
    return;
  }
  if (value.type == kRegBinary) {
    out.append("hex:");
  } else {
    std::snprintf(digits, sizeof digits, "hex(%x):", value.type);
    out.append(digits);
  }
  for (size_t i = 0; i < value.data.size(); ++i) {
    std::snprintf(digits, sizeof digits, i == 0 ? "%02x" : ",%02x", value.data[i]);
    out.append(digits);
  }
}

// Writes keys and values in stored order, so an unchanged Hive gives the same text each time;
// ChangeHive relies on that to see whether anything changed.
std::string Serialize(const Hive& hive, RegistryRoot root) {
  std::string out = std::string(kHeader) + "\n";
  for (const Key& key : hive.keys) {
    // A root without values needs no section of its own. Other empty keys are written, as their
    // section is all that records them.
    if (key.path.empty() && key.values.empty()) continue;
    out.append("\n[").append(RegistryRootName(root));
    if (!key.path.empty()) out.append("\\").append(key.path);
    out.append("]\n");
    for (const Value& value : key.values) {
      if (value.name.empty()) {
        out.push_back('@');
      } else {
        AppendQuoted(out, value.name);
      }
      out.push_back('=');
      AppendData(out, value);
      out.push_back('\n');
    }
  }
  return out;
}

// ---------------------------------------------------------------- reading

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // Lines are split at the line feed, so a file with Windows line ends leaves a carriage return at
  // the end of each.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// A quoted text at the start of *text with \\ and \" escapes; *text is left
// after the closing quote.
std::optional<std::string> TakeQuoted(std::string_view* text) {
  if (text->empty() || text->front() != '"') return std::nullopt;
  std::string result;
  // A backslash makes the next character plain text, whatever it is: "a\"b"=1 gives a"b and leaves
  // =1 in *text. Without a closing quote the result is empty and *text is not moved.
  for (size_t i = 1; i < text->size(); ++i) {
    char c = (*text)[i];
    if (c == '"') {
      text->remove_prefix(i + 1);
      return result;
    }
    if (c == '\\' && i + 1 < text->size()) c = (*text)[++i];
    result.push_back(c);
  }
  return std::nullopt;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Fold(c);
  return (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
}

std::optional<uint32_t> ParseHexNumber(std::string_view text) {
  // Eight digits fill 32 bits exactly, so the shifts below cannot lose a digit.
  if (text.empty() || text.size() > 8) return std::nullopt;
  uint32_t number = 0;
  for (char c : text) {
    int digit = HexDigit(c);
    if (digit < 0) return std::nullopt;
    number = number << 4 | static_cast<uint32_t>(digit);
  }
  return number;
}

// "01,ab,ff": bytes separated by commas; blanks around them are allowed.
std::optional<std::vector<uint8_t>> ParseHexList(std::string_view text) {
  std::vector<uint8_t> bytes;
  text = TrimBlanks(text);
  // An empty list is valid and gives no bytes; that is how a value without data is written.
  while (!text.empty()) {
    size_t cut = text.find(',');
    std::string_view item = TrimBlanks(text.substr(0, cut));
    std::optional<uint32_t> byte = ParseHexNumber(item);
    // The length test is needed besides the parse, which takes up to eight digits: 001 is refused
    // although its value would fit a byte.
    if (!byte || item.size() > 2) return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(*byte));
    if (cut == std::string_view::npos) break;
    text = text.substr(cut + 1);
    // Only blanks after a comma mean that a byte is missing, so 01, is refused.
    if (TrimBlanks(text).empty()) return std::nullopt;
  }
  return bytes;
}

// Reads the part after the equals sign, the counterpart of AppendData. The form decides the type:
// quoted text is a string, dword: a number, hex: binary, and hex(n): carries its type n in
// hexadecimal.
std::optional<Value> ParseData(std::string_view text) {
  Value value;
  if (!text.empty() && text.front() == '"') {
    std::optional<std::string> quoted = TakeQuoted(&text);
    if (!quoted || !TrimBlanks(text).empty()) return std::nullopt;
    value.type = kRegSz;
    value.data.assign(quoted->begin(), quoted->end());
    // AppendData leaves the closing NUL out of the quoted form; here it comes back.
    value.data.push_back(0);
    return value;
  }
  if (text.starts_with("dword:")) {
    std::optional<uint32_t> number = ParseHexNumber(TrimBlanks(text.substr(6)));
    if (!number) return std::nullopt;
    value.type = kRegDword;
    value.data = {static_cast<uint8_t>(*number), static_cast<uint8_t>(*number >> 8),
                  static_cast<uint8_t>(*number >> 16), static_cast<uint8_t>(*number >> 24)};
    return value;
  }
  if (text.starts_with("hex:")) {
    value.type = kRegBinary;
    text.remove_prefix(4);
  } else if (text.starts_with("hex(")) {
    // For hex(2):41,00 the close is found at 5, the one character from 4 gives type 2, and
    // removing 7 characters leaves 41,00.
    size_t close = text.find("):");
    if (close == std::string_view::npos) return std::nullopt;
    std::optional<uint32_t> type = ParseHexNumber(text.substr(4, close - 4));
    if (!type) return std::nullopt;
    value.type = *type;
    text.remove_prefix(close + 2);
  } else {
    return std::nullopt;
  }
  std::optional<std::vector<uint8_t>> bytes = ParseHexList(text);
  if (!bytes) return std::nullopt;
  value.data = std::move(*bytes);
  return value;
}

// One value line: @=data or "name"=data.
std::optional<Value> ParseValueLine(std::string_view line) {
  std::string name;
  if (line.starts_with("@")) {
    line.remove_prefix(1);
  } else {
    std::optional<std::string> quoted = TakeQuoted(&line);
    // An empty quoted name is refused, because the default value has its own spelling, @.
    if (!quoted || quoted->empty()) return std::nullopt;
    name = std::move(*quoted);
  }
  line = TrimBlanks(line);
  if (line.empty() || line.front() != '=') return std::nullopt;
  std::optional<Value> value = ParseData(TrimBlanks(line.substr(1)));
  // These are the limits ValidChange sets for callers, so a file edited elsewhere cannot bring in
  // a value that SetValue would refuse.
  if (!value || !ValidValueName(name) || value->data.size() > kMaxValueData) return std::nullopt;
  value->name = std::move(name);
  return value;
}

// The key path of a section header of this root's file.
std::optional<std::string_view> ParseSection(std::string_view line, RegistryRoot root) {
  if (line.size() < 2 || line.back() != ']') return std::nullopt;
  std::string_view name = line.substr(1, line.size() - 2);
  std::string_view rootName = RegistryRootName(root);
  // The root name is compared without regard to case. What follows must be nothing, meaning the
  // root key, or a backslash and a valid path; a longer name that merely begins with the root's is
  // refused below.
  if (name.size() < rootName.size() || !SameName(name.substr(0, rootName.size()), rootName)) {
    return std::nullopt;
  }
  name.remove_prefix(rootName.size());
  if (name.empty()) return name;
  if (name.front() != '\\' || !ValidPath(name.substr(1))) return std::nullopt;
  return name.substr(1);
}

// Splits into lines; a hex line ending in '\' continues on the next line.
std::vector<std::string> LogicalLines(std::string_view text) {
  std::vector<std::string> lines;
  bool continued = false;
  while (!text.empty()) {
    size_t cut = text.find('\n');
    std::string_view line = TrimBlanks(text.substr(0, cut));
    text = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
    bool hex = continued;  // only a hex line continues; its first part says so
    if (continued) {
      lines.back().append(line);
    } else {
      lines.emplace_back(line);
      hex = line.find("=hex") != std::string_view::npos;
    }
    std::string& last = lines.back();
    continued = hex && !line.empty() && line.back() == '\\';
    if (continued) last.pop_back();
  }
  return lines;
}

// Reads a whole hive text into *hive. A single bad line fails all of it, because ChangeHive writes
// back what was read and a skipped line would be lost from the file. Empty text is a valid empty
// hive. A section that appears twice adds to the same key, and a later value replaces an earlier
// one of that name.
bool Parse(std::string_view text, RegistryRoot root, Hive* hive) {
  bool headerSeen = false;
  // An index and not a pointer, since adding keys may move the vector's storage.
  std::optional<size_t> current;  // index of the key the value lines belong to
  for (const std::string& line : LogicalLines(text)) {
    if (line.empty() || line.front() == ';') continue;
    if (!headerSeen) {
      if (line != kHeader) return false;
      headerSeen = true;
      continue;
    }
    if (line.front() == '[') {
      std::optional<std::string_view> path = ParseSection(line, root);
      if (!path) return false;
      Key* key = AddKey(*hive, *path);
      if (key == nullptr) return false;
      current = static_cast<size_t>(key - hive->keys.data());
      continue;
    }
    std::optional<Value> value = ParseValueLine(line);
    // A value line before the first section belongs to no key and is refused.
    if (!value || !current) return false;
    if (!SetIn(*hive, hive->keys[*current], value->name, value->type, value->data)) return false;
  }
  return true;
}

// ---------------------------------------------------------------- files

int32_t ErrnoResult(int error, int32_t otherwise) {
  // Missing rights and a read-only file system are reported as denied access; the caller chooses
  // the result for other errors.
  return (error == EACCES || error == EPERM || error == EROFS) ? kRegistryAccessDenied : otherwise;
}

using platform::CFd;

// The file's text; a missing file reads as empty. A trusted file must be
// root's and closed to writers of its group and others, and no link.
int32_t ReadText(const std::string& path, std::string* text, bool trusted = false) {
  CFd fd(OpenRegularFile(path, O_RDONLY | (trusted ? O_NOFOLLOW : 0), 0, false));
  if (fd.get() < 0) {
    if (errno == ENOENT) return kRegistryOk;
    // With O_NOFOLLOW a link as the last part of the path fails with ELOOP, which counts as a
    // refusal and not as a read error.
    if (trusted && errno == ELOOP) return kRegistryAccessDenied;
    return ErrnoResult(errno, kRegistryCantRead);
  }
  struct stat info {};
  // Owner and mode come from the open descriptor, so they describe the very file that is read
  // below, even if the path is replaced meanwhile.
  if (fstat(fd.get(), &info) != 0) return kRegistryCantRead;
  if (trusted && (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
    return kRegistryAccessDenied;
  }
  if (static_cast<uint64_t>(info.st_size) > kMaxHiveFile) return kRegistryInvalidData;
  char block[65536];
  for (;;) {
    ssize_t got = read(fd.get(), block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return kRegistryCantRead;
    if (got == 0) return kRegistryOk;
    text->append(block, static_cast<size_t>(got));
    // The size seen at the start does not bound a file that grows while it is read, so the limit
    // is checked again for each block.
    if (text->size() > kMaxHiveFile) return kRegistryInvalidData;
  }
}

// Also hands out the text as it was read, which ChangeHive compares with the text it would write.
int32_t LoadHive(const std::string& path, RegistryRoot root, Hive* hive, std::string* text,
                 bool trusted = false) {
  int32_t result = ReadText(path, text, trusted);
  if (result != kRegistryOk) return result;
  return Parse(*text, root, hive) ? kRegistryOk : kRegistryInvalidData;
}

// A reader needs no lock: writers replace the file in one rename.
int32_t ReadHive(const std::string& path, RegistryRoot root, Hive* hive, bool trusted) {
  std::string text;
  return LoadHive(path, root, hive, &text, trusted);
}

// Reads the hive and finds the key in it; the root key always exists.
int32_t ReadKey(const std::string& file, RegistryRoot root, std::string_view path, Hive* hive, Key** key,
                bool trusted) {
  // On success *key points into *hive, so the caller has to keep the Hive for as long as it uses
  // the key. A missing file reads as an empty hive, and a key below the root is then simply not
  // found.
  if (!ValidPath(path)) return kRegistryInvalidParameter;
  int32_t result = ReadHive(file, root, hive, trusted);
  if (result != kRegistryOk) return result;
  *key = path.empty() ? AddKey(*hive, path) : FindKey(*hive, path);
  return *key != nullptr ? kRegistryOk : kRegistryNotFound;
}

// These two roots live in the machine's folder. The answer sets the modes of new folders and files
// and whether Trusted can apply.
bool IsMachineRoot(RegistryRoot root) {
  return root == RegistryRoot::LocalMachine || root == RegistryRoot::ClassesRoot;
}

// One locked read-modify-write of a hive. The change returns kRegistryOk to
// have the hive written; the file is left untouched when nothing changed.
int32_t ChangeHive(const std::string& path, RegistryRoot root, const std::function<int32_t(Hive&)>& change) {
  std::string folder = FolderOf(path);
  // FolderOf leaves the separator at the end; it is cut off before the folder is made.
  if (!CreateFolders(folder.substr(0, folder.size() - 1), IsMachineRoot(root) ? 0755 : 0700)) {
    return ErrnoResult(errno, kRegistryCantWrite);
  }
  // Held until the function returns, so no other change made under this lock falls between the
  // reading and the replacing and gets overwritten.
  CFileLock lock;
  if (!lock.Acquire(path)) return ErrnoResult(errno, kRegistryCantWrite);
  // Replacing by rename needs rights on the folder only, so a write-protected hive has to be
  // refused here. A missing file is fine: the first change creates it.
  if (access(path.c_str(), W_OK) != 0 && errno != ENOENT) return ErrnoResult(errno, kRegistryCantWrite);
  Hive hive;
  std::string before;
  int32_t result = LoadHive(path, root, &hive, &before);
  if (result != kRegistryOk) return result;
  result = change(hive);
  if (result != kRegistryOk) return result;
  std::string after = Serialize(hive, root);
  // The texts are compared, not the contents, so a file with ; lines or another layout is
  // rewritten in the form Serialize gives.
  if (after == before) return kRegistryOk;
  // The count kept in the Hive is an estimate; this checks the real length, so that the file
  // written can be read again.
  if (after.size() > kMaxHiveFile) return kRegistryInvalidParameter;
  // An existing file's state is passed on to its replacement; only a new file gets its mode from
  // the kind of root.
  FileState state = StatFile(path);
  if (!state.existed) state.mode = IsMachineRoot(root) ? kMachineFileMode : kUserFileMode;
  return ReplaceFile(path, after, state) ? kRegistryOk : ErrnoResult(errno, kRegistryCantWrite);
}

// Checks a change without looking at any hive, so callers can refuse it before a file is locked or
// created. Deletions of a key need a path, which keeps the root itself from being deleted.
bool ValidChange(const RegistryChange& change) {
  if (!ValidPath(change.path)) return false;
  switch (change.kind) {
    case RegistryChange::Kind::SetValue:
      return ValidValueName(change.name) && change.data.size() <= kMaxValueData;
    case RegistryChange::Kind::DeleteValue:
      return ValidValueName(change.name);
    case RegistryChange::Kind::DeleteKey:
    case RegistryChange::Kind::DeleteTree:
      return !change.path.empty();
  }
  return false;
}

// Makes one change in memory; the caller must have passed it through ValidChange. Setting a value
// creates its key with missing parents, whereas a deletion answers kRegistryNotFound when its
// target is absent.
int32_t ApplyTo(Hive& hive, const RegistryChange& change) {
  switch (change.kind) {
    case RegistryChange::Kind::SetValue: {
      Key* key = AddKey(hive, change.path);
      return key != nullptr && SetIn(hive, *key, change.name, change.type, change.data)
                 ? kRegistryOk
                 : kRegistryInvalidParameter;
    }
    case RegistryChange::Kind::DeleteValue: {
      Key* key = FindKey(hive, change.path);
      Value* value = key != nullptr ? FindValue(*key, change.name) : nullptr;
      if (value == nullptr) return kRegistryNotFound;
      // The pointer's distance from the start of the vector is the value's position. Erasing moves
      // the later values down, so the index is rebuilt.
      key->values.erase(key->values.begin() + (value - key->values.data()));
      key->Reindex();
      return kRegistryOk;
    }
    case RegistryChange::Kind::DeleteKey:
    case RegistryChange::Kind::DeleteTree: {
      if (FindKey(hive, change.path) == nullptr) return kRegistryNotFound;
      auto below = [&](const Key& key) { return IsBelow(key.path, change.path); };
      // As on Windows, a key with subkeys is deleted only as a whole tree.
      if (change.kind == RegistryChange::Kind::DeleteKey &&
          std::any_of(hive.keys.begin(), hive.keys.end(), below)) {
        return kRegistryAccessDenied;
      }
      // Takes the key and everything below it in one pass. For DeleteKey the check above has ruled
      // out subkeys, so only the key itself goes.
      std::erase_if(hive.keys, [&](const Key& key) { return SameName(key.path, change.path) || below(key); });
      hive.Reindex();
      return kRegistryOk;
    }
  }
  return kRegistryInvalidParameter;
}

}  // namespace

// The name stands in each section header and ParseSection demands it there, so a file of one root
// is not accepted as another's.
const char* RegistryRootName(RegistryRoot root) {
  switch (root) {
    case RegistryRoot::ClassesRoot:
      return "HKEY_CLASSES_ROOT";
    case RegistryRoot::CurrentUser:
      return "HKEY_CURRENT_USER";
    case RegistryRoot::LocalMachine:
      return "HKEY_LOCAL_MACHINE";
    case RegistryRoot::Users:
      return "HKEY_USERS";
  }
  return "HKEY_LOCAL_MACHINE";
}

CRegistry::CRegistry(std::string prefix, bool trustedMachineHives)
    : prefix_(std::move(prefix)), trustedMachineHives_(trustedMachineHives) {}

// Only the reading calls ask this; it makes ReadText insist on the owner, mode and no-link rules
// for the machine's two hives.
bool CRegistry::Trusted(RegistryRoot root) const { return trustedMachineHives_ && IsMachineRoot(root); }

std::string CRegistry::HivePath(RegistryRoot root) const {
  switch (root) {
    case RegistryRoot::ClassesRoot:
      return MachineConfigFolder(prefix_) + "registry-HKCR.reg";
    case RegistryRoot::CurrentUser:
      return UserConfigFolder(prefix_) + "registry-HKCU.reg";
    case RegistryRoot::Users:
      return UserConfigFolder(prefix_) + "registry-HKU.reg";
    case RegistryRoot::LocalMachine:
      break;
  }
  return MachineConfigFolder(prefix_) + "registry-HKLM.reg";
}

int32_t CRegistry::CreateKey(RegistryRoot root, std::string_view path) const {
  if (!ValidPath(path)) return kRegistryInvalidParameter;
  // For a key that is already there the hive stays as it was, and the call succeeds.
  return ChangeHive(HivePath(root), root, [&](Hive& hive) {
    return AddKey(hive, path) != nullptr ? kRegistryOk : kRegistryInvalidParameter;
  });
}

// Tells only whether the key can be read and exists; no handle is given, and later calls name the
// path again.
int32_t CRegistry::OpenKey(RegistryRoot root, std::string_view path) const {
  Hive hive;
  Key* key = nullptr;
  return ReadKey(HivePath(root), root, path, &hive, &key, Trusted(root));
}

int32_t CRegistry::SetValue(RegistryRoot root, std::string_view path, std::string_view name, uint32_t type,
                            std::span<const uint8_t> data) const {
  RegistryChange change{RegistryChange::Kind::SetValue,
                        root,
                        std::string(path),
                        std::string(name),
                        type,
                        std::vector<uint8_t>(data.begin(), data.end())};
  if (!ValidChange(change)) return kRegistryInvalidParameter;
  return ChangeHive(HivePath(root), root, [&](Hive& hive) { return ApplyTo(hive, change); });
}

int32_t CRegistry::QueryValue(RegistryRoot root, std::string_view path, std::string_view name, uint32_t* type,
                              std::vector<uint8_t>* data) const {
  if (!ValidValueName(name)) return kRegistryInvalidParameter;
  Hive hive;
  Key* key = nullptr;
  int32_t result = ReadKey(HivePath(root), root, path, &hive, &key, Trusted(root));
  if (result != kRegistryOk) return result;
  Value* value = FindValue(*key, name);
  if (value == nullptr) return kRegistryNotFound;
  // Either output may be null when the caller does not want it, and both are left alone on
  // failure.
  if (type != nullptr) *type = value->type;
  if (data != nullptr) *data = value->data;
  return kRegistryOk;
}

int32_t CRegistry::DeleteValue(RegistryRoot root, std::string_view path, std::string_view name) const {
  return ApplyOne({RegistryChange::Kind::DeleteValue, root, std::string(path), std::string(name), 0, {}});
}

int32_t CRegistry::DeleteKey(RegistryRoot root, std::string_view path) const {
  return ApplyOne({RegistryChange::Kind::DeleteKey, root, std::string(path), {}, 0, {}});
}

int32_t CRegistry::DeleteTree(RegistryRoot root, std::string_view path) const {
  return ApplyOne({RegistryChange::Kind::DeleteTree, root, std::string(path), {}, 0, {}});
}

// The single deletions come through here, and a missing target is reported to the caller, unlike
// in Apply.
int32_t CRegistry::ApplyOne(const RegistryChange& change) const {
  if (!ValidChange(change)) return kRegistryInvalidParameter;
  return ChangeHive(HivePath(change.root), change.root, [&](Hive& hive) { return ApplyTo(hive, change); });
}

// Applies a list of changes to one or more roots. All are checked first, so an invalid one leaves
// every hive untouched. Each hive then changes as a whole or not at all, but the hives are
// separate files: if a later one fails, those written before it keep their changes.
int32_t CRegistry::Apply(std::span<const RegistryChange> changes) const {
  for (const RegistryChange& change : changes) {
    if (!ValidChange(change)) return kRegistryInvalidParameter;
  }
  // Each hive is read and written once, its changes applied in order.
  for (RegistryRoot root : {RegistryRoot::ClassesRoot, RegistryRoot::CurrentUser, RegistryRoot::LocalMachine,
                            RegistryRoot::Users}) {
    // A root without changes is passed over, so its folder is not created nor its file locked.
    if (std::none_of(changes.begin(), changes.end(),
                     [&](const RegistryChange& c) { return c.root == root; })) {
      continue;
    }
    int32_t result = ChangeHive(HivePath(root), root, [&](Hive& hive) {
      for (const RegistryChange& change : changes) {
        if (change.root != root) continue;
        int32_t one = ApplyTo(hive, change);
        // Deleting what is not there counts as done, so the same list can be applied again.
        if (one == kRegistryNotFound && change.kind != RegistryChange::Kind::SetValue) continue;
        if (one != kRegistryOk) return one;
      }
      return kRegistryOk;
    });
    if (result != kRegistryOk) return result;
  }
  return kRegistryOk;
}

int32_t CRegistry::EnumSubkeys(RegistryRoot root, std::string_view path,
                               std::vector<std::string>* names) const {
  Hive hive;
  Key* key = nullptr;
  int32_t result = ReadKey(HivePath(root), root, path, &hive, &key, Trusted(root));
  if (result != kRegistryOk) return result;
  names->clear();
  // The position where a child's own name begins. For the path a it is 2: a\b has no further
  // separator from there and gives b, while a\b\c has one at 3 and is left out as a grandchild.
  size_t skip = path.empty() ? 0 : path.size() + 1;
  for (const Key& other : hive.keys) {
    if (IsBelow(other.path, path) && other.path.find('\\', skip) == std::string::npos) {
      names->push_back(other.path.substr(skip));
    }
  }
  return kRegistryOk;
}

int32_t CRegistry::EnumValues(RegistryRoot root, std::string_view path,
                              std::vector<std::string>* names) const {
  Hive hive;
  Key* key = nullptr;
  int32_t result = ReadKey(HivePath(root), root, path, &hive, &key, Trusted(root));
  if (result != kRegistryOk) return result;
  // Cleared only after the key was found, so a failed call leaves the caller's list as it was. The
  // default value, if set, is listed as an empty name.
  names->clear();
  for (const Value& value : key->values) names->push_back(value.name);
  return kRegistryOk;
}

}  // namespace platform
