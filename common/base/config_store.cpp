#include "common/base/config_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>

namespace configstore {
namespace {

// Larger files are not configuration; refusing them bounds the memory used.
constexpr off_t kFileLimit = 64 * 1024 * 1024;
constexpr size_t kBlock = 164096;

bool IsUtf16(std::string_view bytes) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    return true;
  }
  // Without a byte-order mark only a file whose odd bytes are nearly all
  // NUL is taken as UTF-16; a stray NUL in 8-bit text is not.
  size_t pairs = bytes.size() / 2;
  if (pairs < 2) return false;
  size_t oddNuls = 0;
  for (size_t i = 1; i < bytes.size(); i += 2) oddNuls += bytes[i] == '\0' ? 1 : 0;
  return oddNuls * 4 >= pairs * 3;
}

void AppendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string Utf16ToUtf8(std::string_view bytes) {
  constexpr uint32_t kReplacement = 0xFFFD;
  std::string out;
  out.reserve(bytes.size() / 2);
  size_t count = bytes.size() / 2;
  auto unit = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * i])) |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * i + 1])) << 8;
  };
  size_t i = (count > 0 && unit(0) == 0xFEFF) ? 1 : 0;
  for (; i < count; ++i) {
    uint32_t c = unit(i);
    // A NUL character is dropped like a stray NUL byte of 8-bit text: the
    // text after it is kept and written back.
    if (c == 0) continue;
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    AppendUtf8(out, c);
  }
  return out;
}

// The engine works on LF line ends only, so removing a line through its
// line end never leaves half a CR LF pair behind.
std::string FoldLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\0') continue;
    if (c == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string DecodeText(std::string_view bytes) {
  if (IsUtf16(bytes)) return FoldLineEnds(Utf16ToUtf8(bytes));
  return FoldLineEnds(bytes);
}

bool ReadDescriptor(int fd, std::string* bytes, platform::FileState* state) {
  *state = platform::FileState{};
  bytes->clear();
  struct stat info {};
  bool ok = fstat(fd, &info) == 0 && info.st_size <= kFileLimit;
  if (ok) {
    state->existed = true;
    state->mode = info.st_mode & 07777;
    state->owner = info.st_uid;
    state->group = info.st_gid;
    bytes->reserve(static_cast<size_t>(info.st_size));
  }
  while (ok) {
    size_t old = bytes->size();
    bytes->resize(old + kBlock);
    ssize_t n = read(fd, bytes->data() + old, kBlock);
    bytes->resize(old + static_cast<size_t>(n < 0 ? 0 : n));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || bytes->size() > static_cast<size_t>(kFileLimit)) ok = false;
    if (n <= 0) break;
  }
  if (!ok) bytes->clear();
  return ok;
}

bool ReadWhole(const std::string& path, bool writable, std::string* bytes, platform::FileState* state) {
  *state = platform::FileState{};
  bytes->clear();
  int fd = platform::OpenRegularFile(path, writable ? O_RDWR : O_RDONLY, 0, false);
  if (fd < 0) return writable && errno == ENOENT;
  bool ok = ReadDescriptor(fd, bytes, state);
  close(fd);
  return ok;
}

namespace {

struct KeptText {
  bool ok = false;
  std::string text;
  platform::FileState state;
};

void WipeText(std::string& text) {
  if (!text.empty()) explicit_bzero(text.data(), text.size());
  text = std::string();
}

// Per thread, so a scope never hands another thread's reads around; the
// write count is shared, so a write on any thread ends what was kept.
struct ReadOnce {
  int depth = 0;
  uint64_t writes = 0;
  std::map<std::string, KeptText> kept;
  void Clear() {
    for (auto& entry : kept) WipeText(entry.second.text);
    kept.clear();
  }
  ~ReadOnce() { Clear(); }
};

std::atomic<uint64_t> g_writes{0};

ReadOnce& ThreadReadOnce() {
  thread_local ReadOnce readOnce;
  return readOnce;
}

bool ReadDecoded(const std::string& path, std::string* text, platform::FileState* state) {
  std::string bytes;
  bool ok = ReadWhole(path, false, &bytes, state);
  *text = ok ? DecodeText(bytes) : std::string();
  WipeText(bytes);
  return ok;
}

}  // namespace

bool ReadText(const std::string& path, std::string* text, platform::FileState* state) {
  ReadOnce& once = ThreadReadOnce();
  if (once.depth == 0) return ReadDecoded(path, text, state);
  const uint64_t writes = g_writes.load(std::memory_order_acquire);
  if (writes != once.writes) {
    once.Clear();
    once.writes = writes;
  }
  auto found = once.kept.find(path);
  if (found == once.kept.end()) {
    KeptText fresh;
    fresh.ok = ReadDecoded(path, &fresh.text, &fresh.state);
    found = once.kept.emplace(path, std::move(fresh)).first;
  }
  *text = found->second.text;
  *state = found->second.state;
  return found->second.ok;
}

void BeginReadOnce() {
  ReadOnce& once = ThreadReadOnce();
  if (once.depth++ == 0) {
    once.Clear();
    once.writes = g_writes.load(std::memory_order_acquire);
  }
}

void EndReadOnce() {
  ReadOnce& once = ThreadReadOnce();
  if (once.depth > 0 && --once.depth == 0) once.Clear();
}

void Forget() { g_writes.fetch_add(1, std::memory_order_acq_rel); }

}  // namespace configstore
