/*
 * Turns a program and its arguments into the text of a desktop entry and back, finds the folders
 * for entries and icons, and starts the document opener. Writing escapes in two layers:
 * ExecArgument quotes each word, then EntryValue escapes the backslashes of the whole value.
 * Reading undoes them in reverse, UnescapeEntryValue before DesktopExecSplit, so a change to one
 * side needs its counterpart on the other. Values that cannot be written on one line are refused
 * before any text is built.
 */
#include "platform/shell.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/file_ops.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"

namespace platform {
namespace {

bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// One Exec argument: quoted when it holds a reserved character, with the
// characters the format escapes inside quotes escaped; '%' doubled.
std::string ExecArgument(const std::string& argument) {
  // An empty argument needs its quotes, or it would vanish between two blanks and shift the
  // arguments after it.
  bool quote = argument.empty() || argument.find_first_of(" \t\"'\\><~|&;$*?#()`=") != std::string::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : argument) {
    // Doubled with or without quotes, and no reason to quote by itself: 50% becomes 50%%.
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

// The string-value escape of the desktop entry format itself.
std::string EntryValue(const std::string& text) {
  // Only the backslash is escaped, as DesktopEntryText has already refused line breaks. The Exec
  // word "a\"b" therefore reaches the file as "a\\"b".
  std::string out;
  for (char c : text) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The string-value escapes read back: \s, \n, \t, \r and \\.
std::string UnescapeEntryValue(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash that ends the text has nothing to escape and is kept.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    switch (text[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      // Covers the doubled backslash, which yields one; before an unknown letter the backslash is
      // dropped.
      default:
        out += text[i];
    }
  }
  return out;
}

// A locale as the entry format names it: lang, then _COUNTRY, .ENCODING and
// @MODIFIER, of letters, digits and those marks only.
bool PlainLocale(const std::string& locale) {
  // The locale is put between the brackets of a key, so a ']' or '=' in it would end the key
  // early.
  if (locale.empty()) return false;
  for (char c : locale) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '.' || c == '@' || c == '-';
    if (!plain) return false;
  }
  return true;
}

std::string LocalizedLines(const char* key, const std::vector<LocalizedValue>& values) {
  std::string lines;
  for (const LocalizedValue& value : values)
    if (!value.text.empty())
      lines += std::string(key) + "[" + value.locale + "]=" + EntryValue(value.text) + "\n";
  return lines;
}

// Desktop entries are small; a bigger file is not one.
constexpr size_t kMaxEntryFile = 1 << 20;

}  // namespace

bool DocumentOpen(const std::string& path) {
  if (path.empty()) return false;
  CProcess process;
  if (!process.Start(kDocumentOpener, {path})) return false;
  process.Release();
  return true;
}

std::string DesktopExecValue(const std::string& target, const std::vector<std::string>& arguments) {
  std::string exec = ExecArgument(target);
  for (const std::string& a : arguments) exec += " " + ExecArgument(a);
  return exec;
}

std::string DesktopEntryText(const DesktopEntry& entry) {
  // A line break inside a value would start a new line, and the rest of the value would be read as
  // a key or group of its own.
  for (const std::string* value :
       {&entry.name, &entry.comment, &entry.target, &entry.icon, &entry.categories})
    if (HasLineBreak(*value)) return {};
  for (const std::string& a : entry.arguments)
    if (HasLineBreak(a)) return {};
  for (const auto* list : {&entry.names, &entry.comments})
    for (const LocalizedValue& value : *list)
      if (HasLineBreak(value.text) || !PlainLocale(value.locale)) return {};
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + EntryValue(entry.name) + "\n";
  text += LocalizedLines("Name", entry.names);
  // Translated comments are written only beside a plain one; without it, entry.comments is left
  // out.
  if (!entry.comment.empty()) {
    text += "Comment=" + EntryValue(entry.comment) + "\n";
    text += LocalizedLines("Comment", entry.comments);
  }
  text += "Exec=" + EntryValue(DesktopExecValue(entry.target, entry.arguments)) + "\n";
  if (!entry.icon.empty()) text += "Icon=" + EntryValue(entry.icon) + "\n";
  if (!entry.categories.empty()) text += "Categories=" + EntryValue(entry.categories) + "\n";
  return text;
}

bool DesktopEntryWrite(const std::string& entryPath, const DesktopEntry& entry) {
  // A refused entry has empty text and leaves the file at entryPath untouched.
  const std::string text = DesktopEntryText(entry);
  return !text.empty() && ReplaceFileIfChanged(entryPath, text, 0644);
}

bool DesktopExecSplit(const std::string& exec, std::vector<std::string>* words) {
  words->clear();
  std::string word;
  // A word of field codes alone stands for nothing (no file is given).
  bool started = false;
  // The started flag tells an empty word from no word: "" in quotes yields an empty argument,
  // while %f alone yields none. So "/opt/a b/run" --x %f splits into two words.
  for (size_t i = 0; i < exec.size(); ++i) {
    char c = exec[i];
    if (c == ' ' || c == '\t') {
      if (started) words->push_back(word);
      word.clear();
      started = false;
      continue;
    }
    if (c == '"') {
      started = true;
      for (++i;; ++i) {
        if (i >= exec.size()) return false;
        c = exec[i];
        if (c == '"') break;
        // Inside quotes a backslash escapes only these four characters; before another one it
        // stays in the word.
        if (c == '\\' && i + 1 < exec.size() &&
            std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos)
          c = exec[++i];
        if (c == '%' && i + 1 < exec.size() && exec[i + 1] == '%') ++i;
        word += c;
      }
      continue;
    }
    // Outside quotes a field code is skipped with its letter, so a%fb reads as ab, and a '%' that
    // ends the value is dropped.
    if (c == '%') {
      if (i + 1 < exec.size() && exec[i + 1] == '%') {
        word += '%';
        started = true;
      }
      ++i;
      continue;
    }
    // ExecArgument quotes a word holding one of these, so its own output passes. It also quotes
    // for '=', which is accepted bare here: --a=b is one word.
    if (std::string_view("\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos) return false;
    word += c;
    started = true;
  }
  if (started) words->push_back(word);
  return !words->empty();
}

bool DesktopEntryExec(const std::string& entryPath, std::vector<std::string>* words) {
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(entryPath, bytes) || bytes.size() > kMaxEntryFile) return false;
  std::string text(bytes.begin(), bytes.end());
  bool inEntry = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      // Each group header switches this on or off, so an Exec key in a different group is passed
      // over.
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    if (!inEntry || line.rfind("Exec", 0) != 0) continue;
    size_t equals = line.find('=');
    // Only blanks may stand between "Exec" and '=': "Exec = run" is taken, while "Exec[de]=run"
    // and "ExecX=run" are not.
    if (equals == std::string::npos || line.find_first_not_of(" \t", 4) != equals) continue;
    size_t value = line.find_first_not_of(" \t", equals + 1);
    // The first Exec key of the group decides, even when its value is refused; an empty value
    // gives no words and so false.
    return DesktopExecSplit(UnescapeEntryValue(value == std::string::npos ? "" : line.substr(value)), words);
  }
  return false;
}

namespace {

// The data folder of the desktop's files: the machine's or the user's.
std::string DataFolder(bool allUsers) {
  if (allUsers) return MachinePath("/usr/share/");
  const char* data = std::getenv("XDG_DATA_HOME");
  // A relative or empty value is ignored in favour of the default under the home folder.
  if (data != nullptr && data[0] == '/') return WithSeparator(data);
  return WithSeparator(UserHomeFolder()) + ".local/share/";
}

}  // namespace

std::string ProgramsFolder(bool allUsers) { return DataFolder(allUsers) + "applications/"; }

std::string IconThemeFolder(bool allUsers) { return DataFolder(allUsers) + "icons/hicolor/"; }

}  // namespace platform
