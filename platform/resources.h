// The resource archive: string tables per language, images, RCDATA and the
// version record of a binary, kept behind its ELF image with a trailer
// (loaders ignore bytes past the image). Read straight from the file, so
// another binary's resources are read without loading or running it.
//
// Archive: "VRNRSRC1", u32 count, then per entry u16 type, u16 language,
// u32 id, u16 name length, name bytes, u32 data length, data bytes.
// Trailer, the file's last 24 bytes: u64 archive offset, u64 archive
// length, "VRNRTRLR". All numbers little-endian.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace platform {

enum ResourceType : uint16_t {
  kResourceBitmap = 2,
  kResourceIcon = 3,
  kResourceString = 6,
  kResourceRcdata = 10,
  kResourceVersion = 16,
};

// The language-neutral table; every language whose primary language is 0
// looks there.
inline constexpr uint16_t kLanguageNeutral = 0x400;
inline constexpr uint16_t kLanguageEnglish = 0x409;

struct ResourceEntry {
  uint16_t type = 0;
  uint16_t language = kLanguageNeutral;
  uint32_t id = 0;   // 0 when the entry goes by name
  std::string name;  // empty when it goes by id
  std::vector<uint8_t> data;
};

class CResourceArchive {
 public:
  // False for a malformed archive (the archive is then empty).
  bool Parse(std::span<const uint8_t> bytes);
  std::vector<uint8_t> Serialize() const;

  // Exact match of type, id (or name) and language.
  const std::vector<uint8_t>* Find(uint16_t type, uint32_t id, uint16_t language) const;
  const std::vector<uint8_t>* FindName(uint16_t type, const std::string& name, uint16_t language) const;
  // The neutral language first, then any language.
  const std::vector<uint8_t>* FindAny(uint16_t type, uint32_t id) const;

  // Adds or replaces the entry with the same key.
  void Set(ResourceEntry entry);
  bool empty() const { return entries_.empty(); }
  const std::vector<ResourceEntry>& entries() const { return entries_; }

 private:
  std::vector<ResourceEntry> entries_;
};

// Languages whose primary language is 0 (0x400, 0x000, ...) are the neutral one.
constexpr uint16_t ResourceLanguage(uint16_t language) {
  return (language & 0x3FF) == 0 ? kLanguageNeutral : language;
}

// Reads the archive of a file. True when the file could be read; a file
// without an archive gives an empty one. False when it cannot be read or
// its archive is malformed.
bool ResourceArchiveRead(const std::string& path, CResourceArchive& archive);
// Replaces the file's archive (or adds one). The file is rewritten through a
// temporary file beside it and renamed into place, keeping its mode, so a
// running program can be rewritten too.
bool ResourceArchiveWrite(const std::string& path, const CResourceArchive& archive);

// The archive of this binary (platform::OwnFilePath), read once.
const CResourceArchive& OwnResources();

// Compiles a resource source folder into the archive; later folders replace
// entries of earlier ones. Layout: strings/<language in hex>.txt with lines
// "<id>=<text>" ("\n", "\t", "\\" escapes; '#' starts a comment line),
// bitmap/<id>.bmp, icon/<id>.ico, rcdata/<id or file name>, version.txt.
// On failure the error names the file and line.
bool ResourceFolderCompile(const std::string& folder, CResourceArchive& archive, std::string& error);

}  // namespace platform
