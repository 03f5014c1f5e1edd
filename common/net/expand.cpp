#include "common/net/expand.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <mspack.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "common/base/config.h"
#include "common/base/trace.h"
#include "platform/fd.h"

namespace {

// The cabinet facility's error codes.
enum : int {
  kExpandNone = 0,
  kExpandCabinetNotFound = 1,
  kExpandNotCabinet = 2,
  kExpandUnknownVersion = 3,
  kExpandCorrupt = 4,
  kExpandNoMemory = 5,
  kExpandBadCompression = 6,
  kExpandDecompress = 7,
  kExpandTargetFile = 8,
  kExpandReserveMismatch = 9,
  kExpandWrongCabinet = 10,
  kExpandUserAborted = 11,
};

constexpr const char* kExpandErrorTexts[] = {
    "No error",
    "Cabinet not found",
    "Not a cabinet",
    "Unknown cabinet version",
    "Corrupt cabinet",
    "Memory allocation failed",
    "Unknown compression type",
    "Failure decompressing data",
    "Failure writing to target file",
    "Cabinets in set have different RESERVE sizes",
    "Cabinet returned on fdintNEXT_CABINET is incorrect",
    "User aborted",
};

// CFFILE folder indices that mean "continued across cabinets".
constexpr uint16_t kFolderFromPrev = 0xFFFD;
constexpr uint16_t kFolderToNext = 0xFFFE;
constexpr uint16_t kFolderPrevAndNext = 0xFFFF;

constexpr int kAttributesKept = 0x27;  // read-only, hidden, system, archive

// [Install] ExpandLimit: the bytes one expansion may write in all (the
// update step's cabinets hold a few megabytes).
constexpr uint64_t kDefaultExpandLimit = 1024ull * 1024 * 1024;

uint64_t ExpandLimit() {
  int32_t limit = 0;
  if (ConfigGetInt("Install", "ExpandLimit", &limit) == kConfigOk && limit > 0)
    return static_cast<uint64_t>(limit);
  return kDefaultExpandLimit;
}

// The name the library is given for each output file; its write open of
// this name gets the file the notification opened.
constexpr char kPendingOutput[] = "(output)";

// One expansion's state; the library hands the system back to every
// callback, so nothing is module-wide and expansions may run in parallel.
struct CExpandContext {
  mspack_system system;  // first member: the library's `self`
  int targetFd = -1;     // the cabinet's folder
  // The output file the notification opened, taken by the library's next
  // write open of exactly this name; it may open nothing else for writing.
  const char* pendingName = nullptr;
  int pendingFd = -1;
  // The bound on the bytes written and what the files so far took of it.
  uint64_t limit = kDefaultExpandLimit;
  uint64_t written = 0;
};

struct CExpandFile {
  mspack_file base;
  int fd;
  bool borrowed;  // the notification's output file: closed there
};

CExpandContext* ContextOf(mspack_system* self) { return reinterpret_cast<CExpandContext*>(self); }
CExpandFile* FileOf(mspack_file* file) { return reinterpret_cast<CExpandFile*>(file); }

void* ExpandAlloc(mspack_system*, size_t bytes) { return std::malloc(bytes); }
void ExpandFree(void* ptr) { std::free(ptr); }
void ExpandCopy(void* source, void* target, size_t bytes) { std::memmove(target, source, bytes); }

mspack_file* ExpandOpen(mspack_system* self, const char* name, int mode) {
  CExpandContext* context = ContextOf(self);
  int fd = -1;
  bool borrowed = false;
  if (mode == MSPACK_SYS_OPEN_READ) {
    fd = ::open(name, O_RDONLY | O_CLOEXEC);
  } else if (mode == MSPACK_SYS_OPEN_WRITE && name == context->pendingName && context->pendingFd >= 0) {
    fd = context->pendingFd;
    borrowed = true;
  }
  if (fd < 0) return nullptr;
  auto* file = new (std::nothrow) CExpandFile{{0}, fd, borrowed};
  if (!file && !borrowed) ::close(fd);
  return file ? &file->base : nullptr;
}

void ExpandClose(mspack_file* handle) {
  CExpandFile* file = FileOf(handle);
  if (!file) return;
  if (!file->borrowed) ::close(file->fd);
  delete file;
}

int ExpandRead(mspack_file* handle, void* buffer, int bytes) {
  if (bytes < 0) return -1;
  for (;;) {
    ssize_t n = ::read(FileOf(handle)->fd, buffer, static_cast<size_t>(bytes));
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return -1;
  }
}

int ExpandWrite(mspack_file* handle, void* buffer, int bytes) {
  if (bytes < 0) return -1;
  const auto* data = static_cast<const uint8_t*>(buffer);
  size_t done = 0;
  while (done < static_cast<size_t>(bytes)) {
    ssize_t n = ::write(FileOf(handle)->fd, data + done, static_cast<size_t>(bytes) - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += static_cast<size_t>(n);
  }
  return bytes;
}

int ExpandSeek(mspack_file* handle, off_t offset, int mode) {
  int whence = mode == MSPACK_SYS_SEEK_START ? SEEK_SET : mode == MSPACK_SYS_SEEK_CUR ? SEEK_CUR : SEEK_END;
  return ::lseek(FileOf(handle)->fd, offset, whence) < 0 ? -1 : 0;
}

off_t ExpandTell(mspack_file* handle) { return ::lseek(FileOf(handle)->fd, 0, SEEK_CUR); }

void ExpandMessage(mspack_file*, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  Trace("Expand - %s", text);
}

int ErrorFromLibrary(int error) {
  switch (error) {
    case MSPACK_ERR_OK:
      return kExpandNone;
    case MSPACK_ERR_OPEN:
      return kExpandCabinetNotFound;
    case MSPACK_ERR_SIGNATURE:
      return kExpandNotCabinet;
    case MSPACK_ERR_READ:
    case MSPACK_ERR_SEEK:
    case MSPACK_ERR_DATAFORMAT:
    case MSPACK_ERR_CHECKSUM:
      return kExpandCorrupt;
    case MSPACK_ERR_NOMEMORY:
      return kExpandNoMemory;
    case MSPACK_ERR_DECRUNCH:
      return kExpandDecompress;
    case MSPACK_ERR_WRITE:
      return kExpandTargetFile;
    default:
      return -1;
  }
}

// Opens (creating or truncating) the output file for a name the cabinet
// gives, below the target folder only: '\' separates folders, and absolute
// names, drive prefixes, ".." and links anywhere on the way are refused.
int OpenTarget(int targetFd, const char* cabinetName) {
  std::string name(cabinetName);
  for (char& c : name)
    if (c == '\\') c = '/';
  if (name.empty() || name[0] == '/' || name.back() == '/' || (name.size() >= 2 && name[1] == ':')) return -1;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    if (part == "..") return -1;
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  if (parts.empty()) return -1;
  platform::CFd folder(::dup(targetFd));
  if (!folder.Valid()) return -1;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (::mkdirat(folder.get(), parts[i].c_str(), 0777) != 0 && errno != EEXIST) return -1;
    int next = ::openat(folder.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -1;
    folder.Reset(next);
  }
  return ::openat(folder.get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                  0666);
}

// The cabinet's DOS date and time are local time.
void SetFileTime(int fd, const mscabd_file* file) {
  struct tm local = {};
  local.tm_year = file->date_y - 1900;
  local.tm_mon = file->date_m - 1;
  local.tm_mday = file->date_d;
  local.tm_hour = file->time_h;
  local.tm_min = file->time_m;
  local.tm_sec = file->time_s;
  local.tm_isdst = -1;
  time_t when = std::mktime(&local);
  if (when == static_cast<time_t>(-1)) return;
  struct timespec times[2] = {{when, 0}, {when, 0}};
  ::futimens(fd, times);
}

// Read-only is the one kept attribute with a meaning here; hidden, system
// and archive have none.
void SetFileAttributes(int fd, int attributes) {
  if (!(attributes & kAttributesKept & MSCAB_ATTRIB_RDONLY)) return;
  struct stat st;
  if (::fstat(fd, &st) == 0) ::fchmod(fd, st.st_mode & 07555);
}

enum class ExpandNotification {
  kCabinetInfo,
  kPartialFile,
  kCopyFile,
  kCloseFileInfo,
  kNextCabinet,
  kEnumerate
};

struct ExpandRecord {
  CExpandContext* context;
  const mscabd_cabinet* cabinet;
  const mscabd_file* file;
  intptr_t handle;
  const char* cabinetPath;
};

intptr_t ExpandNotify(ExpandNotification type, ExpandRecord* record) {
  switch (type) {
    case ExpandNotification::kCopyFile: {
      Trace("Expand - COPY_FILE: file name = '%s', uncompressed file size = %d", record->file->filename,
            static_cast<int>(record->file->length));
      int fd = OpenTarget(record->context->targetFd, record->file->filename);
      if (fd < 0) Trace("Expand - Unable to create '%s'", record->file->filename);
      return fd;
    }
    case ExpandNotification::kCloseFileInfo: {
      Trace("Expand - CLOSE_FILE_INFO: file name = '%s'", record->file->filename);
      int fd = static_cast<int>(record->handle);
      SetFileTime(fd, record->file);
      SetFileAttributes(fd, record->file->attribs);
      ::close(fd);
      return 1;
    }
    case ExpandNotification::kNextCabinet: {
      const mscabd_cabinet* cabinet = record->cabinet;
      // Longer than a trace format may be: formatted here, so it stays whole.
      char text[1024];
      std::snprintf(
          text, sizeof(text),
          "Expand - NEXT_CABINET: name of next cabinet where file continued = %s, name of next disk "
          "where file continued = %s, cabinet path name = %s",
          cabinet->nextname ? cabinet->nextname : "", cabinet->nextinfo ? cabinet->nextinfo : "",
          record->cabinetPath);
      Trace("%s", text);
      return 0;
    }
    case ExpandNotification::kCabinetInfo:
    case ExpandNotification::kPartialFile:
    case ExpandNotification::kEnumerate:
      return 0;
  }
  return 0;
}

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) { return Le16(p) | static_cast<uint32_t>(Le16(p + 2)) << 16; }

// The folder index of each file entry in header order, which the library
// does not give: it tells files continued from or into other cabinets.
// Empty when the entries cannot be read or their number differs.
std::vector<uint16_t> ReadFolderIndices(int fd, size_t expected) {
  uint8_t header[36];
  if (::pread(fd, header, sizeof(header), 0) != static_cast<ssize_t>(sizeof(header))) return {};
  uint32_t offset = Le32(header + 16);
  size_t count = Le16(header + 28);
  if (count != expected) return {};
  std::vector<uint16_t> indices;
  indices.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    uint8_t entry[16 + 257];
    ssize_t n = ::pread(fd, entry, sizeof(entry), offset);
    if (n < 17) return {};
    const void* end = std::memchr(entry + 16, 0, static_cast<size_t>(n) - 16);
    if (!end) return {};
    indices.push_back(Le16(entry + 8));
    offset += static_cast<uint32_t>(static_cast<const uint8_t*>(end) - entry) + 1;
  }
  return indices;
}

const char* YesNo(bool value) { return value ? "yes" : "no"; }

void TraceInformation(const char* path, const mscabd_cabinet* cabinet) {
  int folders = 0, files = 0;
  for (const mscabd_folder* f = cabinet->folders; f; f = f->next) ++folders;
  for (const mscabd_file* f = cabinet->files; f; f = f->next) ++files;
  Trace("Expand - Information '%s'", path);
  Trace("Expand -    Total length of cabinet file : %d", static_cast<int>(cabinet->length));
  Trace("Expand -    Number of folders in cabinet : %d", folders);
  Trace("Expand -    Number of files in cabinet   : %d", files);
  Trace("Expand -    Cabinet set ID               : %d", cabinet->set_id);
  Trace("Expand -    Cabinet number in set        : %d", cabinet->set_index);
  Trace("Expand -    RESERVE area in cabinet?     : %s", YesNo(cabinet->flags & MSCAB_HDR_RESV));
  Trace("Expand -    Chained to prev cabinet?     : %s", YesNo(cabinet->flags & MSCAB_HDR_PREVCAB));
  Trace("Expand -    Chained to next cabinet?     : %s", YesNo(cabinet->flags & MSCAB_HDR_NEXTCAB));
}

void TraceFailure(const char* what, int code) {
  Trace("Expand - %s, code %d [%s]", what, code, ExpandErrorText(code));
}

// libmspack is bound at the first expansion, not at load, and stays mapped.
constexpr const char* kMspackLibrary = "libmspack.so.0";

struct MspackLibrary {
  int (*selftest)(int offsetSize) = nullptr;
  mscab_decompressor* (*createCab)(mspack_system* system) = nullptr;
  void (*destroyCab)(mscab_decompressor* decompressor) = nullptr;
};

// The bound library, or null when it cannot be loaded.
const MspackLibrary* Mspack() {
  static const MspackLibrary* bound = []() -> const MspackLibrary* {
    void* handle = dlopen(kMspackLibrary, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    static MspackLibrary library;
    if (handle != nullptr) {
      library.selftest = reinterpret_cast<int (*)(int)>(dlsym(handle, "mspack_sys_selftest_internal"));
      library.createCab = reinterpret_cast<mscab_decompressor* (*)(mspack_system*)>(
          dlsym(handle, "mspack_create_cab_decompressor"));
      library.destroyCab =
          reinterpret_cast<void (*)(mscab_decompressor*)>(dlsym(handle, "mspack_destroy_cab_decompressor"));
    }
    if (library.selftest == nullptr || library.createCab == nullptr || library.destroyCab == nullptr) {
      Trace("Expand - Failed to load %s", kMspackLibrary);
      return nullptr;
    }
    return &library;
  }();
  return bound;
}

struct CDecompressor {
  mscab_decompressor* cabd = nullptr;
  ~CDecompressor() {
    if (cabd) Mspack()->destroyCab(cabd);
  }
};

// Extracts every file; returns the error code of the first failure.
int CopyFiles(CExpandContext* context, mscab_decompressor* cabd, mscabd_cabinet* cabinet,
              const std::vector<uint16_t>& folders, const char* path) {
  size_t index = 0;
  for (mscabd_file* file = cabinet->files; file; file = file->next, ++index) {
    ExpandRecord record{context, cabinet, file, -1, path};
    uint16_t folder = index < folders.size() ? folders[index] : 0;
    if (folder == kFolderFromPrev || folder == kFolderPrevAndNext) {
      ExpandNotify(ExpandNotification::kPartialFile, &record);
      continue;
    }
    if (folder == kFolderToNext) {
      // Sets are not followed: the rest of the file is in a cabinet we do
      // not open.
      ExpandNotify(ExpandNotification::kNextCabinet, &record);
      return kExpandCabinetNotFound;
    }
    if (file->folder && (file->folder->comp_type & 0x0F) > MSCAB_COMP_LZX) return kExpandBadCompression;
    // The library writes exactly the length the entry gives: a file that
    // would cross the bound is not begun, and the ones before it stay whole.
    if (file->length > context->limit - context->written) {
      Trace("Expand - Bound of %llu bytes reached at '%s' (%u bytes, %llu written)",
            static_cast<unsigned long long>(context->limit), file->filename, file->length,
            static_cast<unsigned long long>(context->written));
      return kExpandUserAborted;
    }
    intptr_t handle = ExpandNotify(ExpandNotification::kCopyFile, &record);
    if (handle < 0) return kExpandUserAborted;
    context->pendingName = kPendingOutput;
    context->pendingFd = static_cast<int>(handle);
    int rc = cabd->extract(cabd, file, kPendingOutput);
    context->pendingName = nullptr;
    context->pendingFd = -1;
    if (rc != MSPACK_ERR_OK) {
      ::close(static_cast<int>(handle));
      int code = ErrorFromLibrary(rc);
      return code == kExpandNone ? kExpandDecompress : code;
    }
    context->written += file->length;
    record.handle = handle;
    ExpandNotify(ExpandNotification::kCloseFileInfo, &record);
  }
  return kExpandNone;
}

}  // namespace

const char* ExpandErrorText(int code) {
  if (code < 0 || code >= static_cast<int>(sizeof(kExpandErrorTexts) / sizeof(kExpandErrorTexts[0])))
    return "Unknown error";
  return kExpandErrorTexts[code];
}

int ExpandCabinet(const char* path) {
  if (!path) path = "";
  std::string cabinetPath(path);
  size_t slash = cabinetPath.rfind('/');
  std::string folder = slash == std::string::npos ? "." : cabinetPath.substr(0, slash + 1);

  CExpandContext context;
  context.limit = ExpandLimit();
  context.system = {ExpandOpen,    ExpandClose, ExpandRead, ExpandWrite, ExpandSeek, ExpandTell,
                    ExpandMessage, ExpandAlloc, ExpandFree, ExpandCopy,  nullptr};
  const MspackLibrary* mspack = Mspack();
  // The library's own check that it was built with this off_t.
  const int selftest = mspack != nullptr ? mspack->selftest(sizeof(off_t)) : MSPACK_ERR_NOMEMORY;
  CDecompressor decompressor;
  if (selftest == MSPACK_ERR_OK) decompressor.cabd = mspack->createCab(&context.system);
  if (!decompressor.cabd) {
    TraceFailure("Failed to create FDI expand", kExpandNoMemory);
    return 0;
  }
  mscab_decompressor* cabd = decompressor.cabd;

  platform::CFd input(::open(path, O_RDONLY | O_CLOEXEC));
  if (!input.Valid()) {
    Trace("Expand - Unable to open '%s' for input", path);
    return 0;
  }
  mscabd_cabinet* cabinet = cabd->open(cabd, path);
  if (!cabinet) {
    Trace("Expand - File '%s' is not a cabinet", path);
    return 0;
  }
  size_t files = 0;
  for (const mscabd_file* f = cabinet->files; f; f = f->next) ++files;
  std::vector<uint16_t> folders = ReadFolderIndices(input.get(), files);
  input.Reset();
  TraceInformation(path, cabinet);

  platform::CFd target(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int code = kExpandTargetFile;
  if (target.Valid()) {
    context.targetFd = target.get();
    code = CopyFiles(&context, cabd, cabinet, folders, path);
  }
  cabd->close(cabd, cabinet);
  if (code != kExpandNone) {
    TraceFailure("Failed to copy", code);
    return 0;
  }
  return 1;
}
