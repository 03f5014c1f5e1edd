/*
 * Keeps resources (strings, bitmaps, icons, raw data, a version text) in an archive appended to a
 * file, and reads them back. The file ends up as its image, then the serialized entries, then a
 * fixed-size trailer that tells where the archive starts. Reading goes from LocateArchive to
 * Parse; writing goes from Serialize into a temporary file that then replaces the original.
 * ResourceFolderCompile fills an archive from a source folder, passing each item through Set, so a
 * later item with the same key replaces an earlier one. Lookups return pointers into the archive's
 * own entries.
 */
#include "platform/resources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include "platform/folders.h"
#include "platform/module.h"

namespace platform {
namespace {

constexpr char kArchiveMagic[8] = {'V', 'R', 'N', 'R', 'S', 'R', 'C', '1'};
constexpr char kTrailerMagic[8] = {'V', 'R', 'N', 'R', 'T', 'R', 'L', 'R'};
// Two 8-byte numbers, the archive's start and its size, followed by the 8-byte magic.
constexpr size_t kTrailerSize = 24;
// 64 MiB. LocateArchive checks the stored size against it, which bounds the buffer
// ResourceArchiveRead allocates.
constexpr uint64_t kArchiveLimit = 64u << 20;

// Bounds-checked cursor over a byte span it does not own; the bytes must outlive both the reader
// and the pointers Take hands out.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool Take(size_t n, const uint8_t*& out) {
    // pos_ never passes the end, so this subtraction cannot wrap, whereas pos_ + n could for a
    // huge n.
    if (bytes_.size() - pos_ < n) return false;
    out = bytes_.data() + pos_;
    pos_ += n;
    return true;
  }
  // Reads little-endian whatever the host's byte order: the bytes 34 12 give 0x1234 for a 16-bit
  // value. On failure the value is left untouched.
  template <typename T>
  bool Number(T& value) {
    const uint8_t* p = nullptr;
    if (!Take(sizeof(T), p)) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    value = static_cast<T>(v);
    return true;
  }
  bool AtEnd() const { return pos_ == bytes_.size(); }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// Counterpart of Reader::Number: lowest byte first, sizeof(T) bytes. Callers name T explicitly
// because it fixes the width in the file.
template <typename T>
void PutNumber(std::vector<uint8_t>& out, T value) {
  for (size_t i = 0; i < sizeof(T); ++i)
    out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i)));
}

// An entry's identity is all four fields together, with the name compared case-sensitively.
bool SameKey(const ResourceEntry& a, uint16_t type, uint32_t id, const std::string& name, uint16_t language) {
  return a.type == type && a.id == id && a.name == name && a.language == language;
}

// Loops because pread may return fewer bytes than asked. Reaching the end of the file early counts
// as failure. The descriptor's own position is neither used nor moved.
bool ReadAt(int fd, uint64_t offset, void* buffer, size_t length) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    ssize_t n = pread(fd, p, length, static_cast<off_t>(offset));
    if (n <= 0) return false;
    p += n;
    offset += static_cast<uint64_t>(n);
    length -= static_cast<size_t>(n);
  }
  return true;
}

uint64_t Le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// Where the file's image ends and its archive starts; the file size when it
// has none. False when the trailer is there but does not fit the file.
bool LocateArchive(int fd, uint64_t fileSize, uint64_t& offset, uint64_t& length) {
  offset = fileSize;
  length = 0;
  if (fileSize < kTrailerSize) return true;
  uint8_t trailer[kTrailerSize];
  if (!ReadAt(fd, fileSize - kTrailerSize, trailer, kTrailerSize)) return false;
  // No magic means a plain file without an archive, which is a success with length 0, not an
  // error.
  if (std::memcmp(trailer + 16, kTrailerMagic, sizeof kTrailerMagic) != 0) return true;
  uint64_t start = Le64(trailer);
  uint64_t size = Le64(trailer + 8);
  // The three parts must fill the file exactly: with 1000 bytes and start 700, the size must be
  // 1000 - 24 - 700 = 276. The start is checked before it is subtracted, so the unsigned
  // arithmetic cannot wrap.
  if (size > kArchiveLimit || start > fileSize - kTrailerSize || size != fileSize - kTrailerSize - start) {
    return false;
  }
  offset = start;
  length = size;
  return true;
}

// Owns a descriptor and closes it on every return path. Copying is disabled because two owners
// would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Gives up ownership, so the destructor no longer closes the descriptor; the caller must.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool WriteAll(int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Copies the first length bytes in pieces of at most 64 KiB, so a large image is never held in
// memory whole.
bool CopyPrefix(int from, int to, uint64_t length) {
  std::vector<uint8_t> buffer(1 << 16);
  uint64_t done = 0;
  while (done < length) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - done));
    if (!ReadAt(from, done, buffer.data(), chunk) || !WriteAll(to, buffer.data(), chunk)) return false;
    done += chunk;
  }
  return true;
}

// ---- the source folder ------------------------------------------------------

bool ReadWholeFile(const std::filesystem::path& path, std::vector<uint8_t>& data) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Accepts the whole text or nothing, and sets value only on success. Ten characters at most are
// enough for any 32-bit decimal number.
bool ParseNumber(const std::string& text, int base, uint32_t limit, uint32_t& value) {
  if (text.empty() || text.size() > 10) return false;
  char* end = nullptr;
  unsigned long v = std::strtoul(text.c_str(), &end, base);
  // strtoul by itself would skip leading blanks and accept a sign; requiring a digit first rules
  // out " 5" and "-1". Trailing characters fail because end must reach the terminator.
  if (*end != '\0' || v > limit || !std::isxdigit(static_cast<unsigned char>(text[0]))) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

// Knows only \n, \t and \\; any other escape, or a lone backslash at the end, fails instead of
// being passed through.
bool Unescape(const std::string& text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) return false;
    switch (text[i]) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        return false;
    }
  }
  return true;
}

// Reads one language's strings, one <id>=<text> per line. The file's stem is the language id in
// hex: 0409.txt gives 0x0409, which is 1033. Entries set before a bad line stay in the archive.
bool CompileStrings(const std::filesystem::path& file, CResourceArchive& archive, std::string& error) {
  uint32_t language = 0;
  if (!ParseNumber(file.stem().string(), 16, 0xFFFF, language)) {
    error = file.string() + ": the file name is not a language id";
    return false;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    error = file.string() + ": cannot be read";
    return false;
  }
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // Only the first '=' separates, so "5=a=b" is id 5 with the text "a=b".
    size_t equals = line.find('=');
    uint32_t id = 0;
    std::string text;
    if (equals == std::string::npos || !ParseNumber(line.substr(0, equals), 10, 0xFFFF, id) ||
        !Unescape(line.substr(equals + 1), text)) {
      error = file.string() + ":" + std::to_string(number) + ": not <id>=<text>";
      return false;
    }
    archive.Set({kResourceString, static_cast<uint16_t>(language), id, {}, {text.begin(), text.end()}});
  }
  return true;
}

// Adds each regular file directly in the folder as one entry. A stem that is a decimal number from
// 1 to 65535 becomes the id: 12.bin gives id 12. Otherwise, where names are allowed, the full file
// name with its extension becomes the name, as with logo.bin, 0.bin or 70000.bin.
bool CompileFiles(const std::filesystem::path& folder, uint16_t type, bool namesAllowed,
                  CResourceArchive& archive, std::string& error) {
  std::vector<std::filesystem::path> files;
  for (const auto& item : std::filesystem::directory_iterator(folder)) {
    if (item.is_regular_file()) files.push_back(item.path());
  }
  // Directory iteration has no defined order. Sorting makes the entry order repeatable, and also
  // which file wins when two share an id, such as 5.a and 5.b: the later one, 5.b.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    ResourceEntry entry;
    entry.type = type;
    uint32_t id = 0;
    if (ParseNumber(file.stem().string(), 10, 0xFFFF, id) && id != 0) {
      entry.id = id;
    } else if (namesAllowed) {
      entry.name = file.filename().string();
    } else {
      error = file.string() + ": the file name is not a resource id";
      return false;
    }
    if (!ReadWholeFile(file, entry.data)) {
      error = file.string() + ": cannot be read";
      return false;
    }
    archive.Set(std::move(entry));
  }
  return true;
}

}  // namespace

// Builds the entries in a local list and stores them only once everything has been read, so a
// failed parse leaves the archive empty, never half filled.
bool CResourceArchive::Parse(std::span<const uint8_t> bytes) {
  entries_.clear();
  Reader reader(bytes);
  const uint8_t* magic = nullptr;
  uint32_t count = 0;
  if (!reader.Take(sizeof kArchiveMagic, magic) ||
      std::memcmp(magic, kArchiveMagic, sizeof kArchiveMagic) != 0 || !reader.Number(count)) {
    return false;
  }
  std::vector<ResourceEntry> entries;
  for (uint32_t i = 0; i < count; ++i) {
    ResourceEntry entry;
    uint16_t nameLength = 0;
    uint32_t dataLength = 0;
    const uint8_t* name = nullptr;
    const uint8_t* data = nullptr;
    if (!reader.Number(entry.type) || !reader.Number(entry.language) || !reader.Number(entry.id) ||
        !reader.Number(nameLength) || !reader.Take(nameLength, name) || !reader.Number(dataLength) ||
        !reader.Take(dataLength, data)) {
      return false;
    }
    entry.name.assign(reinterpret_cast<const char*>(name), nameLength);
    // Both sides equal means either id 0 with no name or an id together with a name; each is
    // rejected.
    if ((entry.id == 0) == entry.name.empty()) return false;  // by id or by name, never both
    entry.data.assign(data, data + dataLength);
    entries.push_back(std::move(entry));
  }
  // Leftover bytes mean the count and the content disagree, so the whole archive is refused.
  if (!reader.AtEnd()) return false;
  entries_ = std::move(entries);
  return true;
}

// Must write the fields in the order and widths Parse reads them. An archive without entries still
// takes 12 bytes: the magic and a zero count.
std::vector<uint8_t> CResourceArchive::Serialize() const {
  std::vector<uint8_t> out(kArchiveMagic, kArchiveMagic + sizeof kArchiveMagic);
  PutNumber<uint32_t>(out, static_cast<uint32_t>(entries_.size()));
  for (const auto& e : entries_) {
    PutNumber<uint16_t>(out, e.type);
    PutNumber<uint16_t>(out, e.language);
    PutNumber<uint32_t>(out, e.id);
    PutNumber<uint16_t>(out, static_cast<uint16_t>(e.name.size()));
    out.insert(out.end(), e.name.begin(), e.name.end());
    PutNumber<uint32_t>(out, static_cast<uint32_t>(e.data.size()));
    out.insert(out.end(), e.data.begin(), e.data.end());
  }
  return out;
}

// Returns null when nothing matches. The pointer refers to the entry's own data, so a later Set or
// Parse on this archive may invalidate it.
const std::vector<uint8_t>* CResourceArchive::Find(uint16_t type, uint32_t id, uint16_t language) const {
  language = ResourceLanguage(language);
  for (const auto& e : entries_) {
    if (e.name.empty() && SameKey(e, type, id, {}, language)) return &e.data;
  }
  return nullptr;
}

const std::vector<uint8_t>* CResourceArchive::FindName(uint16_t type, const std::string& name,
                                                       uint16_t language) const {
  language = ResourceLanguage(language);
  for (const auto& e : entries_) {
    // Named entries carry id 0. An empty name finds nothing.
    if (!name.empty() && SameKey(e, type, 0, name, language)) return &e.data;
  }
  return nullptr;
}

// Prefers the language-neutral entry, then falls back to the first stored one with this id in
// whatever language.
const std::vector<uint8_t>* CResourceArchive::FindAny(uint16_t type, uint32_t id) const {
  if (const auto* data = Find(type, id, kLanguageNeutral)) return data;
  for (const auto& e : entries_) {
    if (e.type == type && e.name.empty() && e.id == id) return &e.data;
  }
  return nullptr;
}

// Replaces the data of an entry with the same key in place, keeping its position, or appends a new
// one. The language is mapped first, as in Find and FindName, so that both sides compare the same
// form.
void CResourceArchive::Set(ResourceEntry entry) {
  entry.language = ResourceLanguage(entry.language);
  for (auto& e : entries_) {
    if (SameKey(e, entry.type, entry.id, entry.name, entry.language)) {
      e.data = std::move(entry.data);
      return;
    }
  }
  entries_.push_back(std::move(entry));
}

// Clears the archive first, so it is empty after any failure. A file that carries no archive
// succeeds and also leaves it empty.
bool ResourceArchiveRead(const std::string& path, CResourceArchive& archive) {
  archive = CResourceArchive();
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  uint64_t offset = 0, length = 0;
  if (!LocateArchive(fd.get(), static_cast<uint64_t>(st.st_size), offset, length)) return false;
  if (length == 0) return true;
  std::vector<uint8_t> bytes(static_cast<size_t>(length));
  if (!ReadAt(fd.get(), offset, bytes.data(), bytes.size())) return false;
  return archive.Parse(bytes);
}

// Replaces the file's archive, or adds the first one. The new content is built in a temporary file
// and renamed over the original, so a failure before the rename leaves the original as it was.
bool ResourceArchiveWrite(const std::string& path, const CResourceArchive& archive) {
  Fd source(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (source.get() < 0 || fstat(source.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  uint64_t offset = 0, length = 0;
  if (!LocateArchive(source.get(), static_cast<uint64_t>(st.st_size), offset, length)) return false;

  // Placed beside the target because rename works only within one file system. mkostemp fills in
  // the X's in place, so temp then holds the real name.
  std::string temp = path + ".resXXXXXX";
  Fd target(mkostemp(temp.data(), O_CLOEXEC));
  if (target.get() < 0) return false;
  std::vector<uint8_t> bytes = archive.Serialize();
  std::vector<uint8_t> trailer;
  PutNumber<uint64_t>(trailer, offset);
  PutNumber<uint64_t>(trailer, bytes.size());
  trailer.insert(trailer.end(), kTrailerMagic, kTrailerMagic + sizeof kTrailerMagic);
  // Copying stops at the image's end, which drops an old archive and its trailer. mkostemp creates
  // the file with owner-only access, so the original's mode is restored. The data is synced before
  // the rename makes it visible.
  bool ok = CopyPrefix(source.get(), target.get(), offset) &&
            WriteAll(target.get(), bytes.data(), bytes.size()) &&
            WriteAll(target.get(), trailer.data(), trailer.size()) &&
            fchmod(target.get(), st.st_mode & 07777) == 0 && fsync(target.get()) == 0;
  // close comes first in the expression so that it runs even when an earlier step failed; its own
  // error also counts as a failed write.
  ok = close(target.release()) == 0 && ok;
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  return true;
}

// Loaded on the first call and shared from then on; C++ makes this initialization safe across
// threads. A failed read is not reported: callers then see an empty archive.
const CResourceArchive& OwnResources() {
  static const CResourceArchive archive = [] {
    CResourceArchive own;
    ResourceArchiveRead(OwnFilePath(), own);
    return own;
  }();
  return archive;
}

// Adds to whatever the archive already holds, and on failure keeps the entries set so far, so a
// caller should discard it when this returns false. Each subfolder and version.txt is optional.
bool ResourceFolderCompile(const std::string& folder, CResourceArchive& archive, std::string& error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path root(folder);
  if (!fs::is_directory(root, ec)) {
    error = folder + ": not a folder";
    return false;
  }
  // The calls below without an error code throw on failure, including the directory iteration
  // inside CompileFiles; the handler turns that into the error text.
  try {
    if (fs::is_directory(root / "strings")) {
      std::vector<fs::path> files;
      for (const auto& item : fs::directory_iterator(root / "strings")) {
        if (item.is_regular_file() && item.path().extension() == ".txt") files.push_back(item.path());
      }
      std::sort(files.begin(), files.end());
      for (const auto& file : files) {
        if (!CompileStrings(file, archive, error)) return false;
      }
    }
    // Only rcdata may hold named entries; a bitmap or icon file without a numeric stem fails the
    // compile.
    const struct {
      const char* folder;
      uint16_t type;
      bool names;
    } kinds[] = {{"bitmap", kResourceBitmap, false},
                 {"icon", kResourceIcon, false},
                 {"rcdata", kResourceRcdata, true}};
    for (const auto& kind : kinds) {
      if (fs::is_directory(root / kind.folder) &&
          !CompileFiles(root / kind.folder, kind.type, kind.names, archive, error)) {
        return false;
      }
    }
    if (fs::is_regular_file(root / "version.txt")) {
      // The version text is stored as it is, under id 1 and language-neutral.
      ResourceEntry entry{kResourceVersion, kLanguageNeutral, 1, {}, {}};
      if (!ReadWholeFile(root / "version.txt", entry.data)) {
        error = (root / "version.txt").string() + ": cannot be read";
        return false;
      }
      archive.Set(std::move(entry));
    }
  } catch (const fs::filesystem_error& e) {
    error = e.what();
    return false;
  }
  return true;
}

}  // namespace platform
