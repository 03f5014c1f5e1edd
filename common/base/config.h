// The two configuration files (user and machine) and the INI engine that
// reads and writes them and the suite's other INI-format files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

// Results of the engine and of the one-call functions.
inline constexpr int32_t kConfigOk = 0;
inline constexpr int32_t kConfigNoSection = static_cast<int32_t>(0x80001001u);
inline constexpr int32_t kConfigNoKey = static_cast<int32_t>(0x80001002u);
inline constexpr int32_t kConfigFailed = -1;

enum class ConfigFile { Machine = 0, User = 1 };

// One-call functions: open both files, do one thing, close. A missing
// section or key, or a value too long, leaves the caller's buffer untouched.
int32_t ConfigGetString(const char* section, const char* key, char* buffer, size_t size);
int32_t ConfigGetInt(const char* section, const char* key, int32_t* value);
// Writes the user file; -1 when the value is refused or the file could not
// be written (the old file is kept).
int32_t ConfigSetString(const char* section, const char* key, const char* value);
int32_t ConfigSetInt(const char* section, const char* key, int32_t value);
// Reads one file only: for keys that only the machine file may set.
int32_t ConfigGetStringFromMachine(const char* section, const char* key, char* buffer, size_t size);

int32_t ConfigGetPath(ConfigFile which, char* buffer, size_t size);
bool ConfigExists(ConfigFile which, char* buffer, size_t size);
bool ConfigNeedsAdministrator(const char* section, const char* key);

// While one lives on a thread, that thread reads each configuration file
// once: later read-only opens get the first read's text, until the scope
// ends or a file is written. For a burst of reads (module start-up).
class CConfigReadOnce {
 public:
  CConfigReadOnce();
  ~CConfigReadOnce();
  CConfigReadOnce(const CConfigReadOnce&) = delete;
  CConfigReadOnce& operator=(const CConfigReadOnce&) = delete;
};

// The in-memory editor: opened, used and closed within one operation.
// Entry 0 is the user file or the one named file, entry 1 the machine file.
class CConfig {
 public:
  CConfig();
  ~CConfig();
  CConfig(const CConfig&) = delete;
  CConfig& operator=(const CConfig&) = delete;

  int32_t Open(bool writable, const char* path = nullptr);
  int32_t OpenOne(bool writable, ConfigFile which);
  // Opens a text of no file as entry 0, writable: the caller takes it back
  // with text() and keeps it as it sees fit; Close writes nothing.
  int32_t OpenText(std::string text);
  // Writes entry 0 back when it was opened writable and changed; -1 when
  // that failed (the old file is kept).
  int32_t Close();
  // Entry 0's text, and whether it changed since it was opened.
  const std::string& text() const;
  bool changed() const;

  int32_t GetString(const char* section, const char* key, char* buffer, size_t size, bool utf8 = false);
  // file true: entry 0; false: entry 1.
  int32_t GetStringFrom(bool file, const char* section, const char* key, char* buffer, size_t size,
                        bool utf8 = false);
  int32_t GetInt(const char* section, const char* key, int32_t* value);
  int32_t SetString(const char* section, const char* key, const char* value, bool utf8 = false);
  int32_t SetInt(const char* section, const char* key, int32_t value);
  int32_t AddString(const char* section, const char* key, const char* value);
  int32_t DeleteKey(const char* section, const char* key);
  int32_t EnumKeys(bool file, const char* section, char* key, size_t keySize, int32_t* index);
  int32_t EnumEntries(bool file, char* section, size_t sectionSize, char* key, size_t keySize,
                      int32_t* index);
  // The same with the line's own value (trailing blanks removed; empty when
  // the line holds no '='), so repeated keys each read their own value.
  int32_t EnumEntries(bool file, std::string* section, std::string* key, std::string* value, int32_t* index);

 private:
  struct Entry;
  int32_t Lookup(int entry, const char* section, const char* key, char* buffer, size_t size, bool utf8);
  size_t ReadLine(int entry, std::string_view* line);
  int32_t Find(int entry, const char* section, const char* key, std::string_view* value);
  int32_t EnumLine(int entry, int32_t index, std::string_view* section, std::string_view* line);
  // machine: a new file is made readable by every user.
  bool OpenEntry(int entry, const std::string& path, bool writable, bool machine);
  int32_t InsertLine(size_t position, const std::string& line);

  std::unique_ptr<Entry[]> entries_;  // two entries
};
