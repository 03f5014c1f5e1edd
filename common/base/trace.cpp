#include "common/base/trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "common/base/strings.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace {

constexpr size_t kFormatLimit = 127;
constexpr int kArgumentLimit = 10;
constexpr off_t kSizeLimit = 1048576;
constexpr int64_t kSizeCheckInterval = 3600;
constexpr const char* kTooManyArguments = "INTERNAL BUG, TOO MANY ARGUMENTS";

// Tracing off costs one test of this flag.
std::atomic<bool> traceOn{false};

struct TraceState {
  std::mutex lock;
  std::string path;
  int64_t nextSizeCheck = 0;
  bool haveBase = false;
  platform::WallTime base{0, 0};
};

// Never destroyed: the modules' exit handlers trace after the static
// destructors of this file may have run.
TraceState& State() {
  static TraceState* state = new TraceState;
  return *state;
}

// A new name for the private temporary folder is worth a line: another
// user took the old one.
void TraceNewTempKey(const std::string& taken, const std::string& instead) {
  Trace("Helper - Private temporary folder '%s' taken, a new key chosen: '%s' used", taken.c_str(),
        instead.c_str());
}

bool IsConversionEnd(char c) { return c != '\0' && std::strchr("diouxXeEfFgGaAcspnm", c) != nullptr; }

// Cuts the format to its limit, on a character boundary, and drops a
// conversion that the cut left unfinished.
std::string CutFormat(const char* format) {
  std::string cut(format, Utf8CutLength(format, kFormatLimit));
  size_t lastOpen = std::string::npos;
  for (size_t i = 0; i < cut.size(); ++i) {
    if (cut[i] != '%') continue;
    if (i + 1 < cut.size() && cut[i + 1] == '%') {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < cut.size() && !IsConversionEnd(cut[j])) ++j;
    if (j >= cut.size()) {
      lastOpen = i;
      break;
    }
    i = j;
  }
  if (lastOpen != std::string::npos) cut.resize(lastOpen);
  return cut;
}

// The format's argument count by the suite's own rule: more than ten means
// the line is a bug report, not a message.
bool TakesTooManyArguments(const std::string& format) {
  int counted = 0;
  size_t position = 0;
  while ((position = format.find('%', position)) != std::string::npos) {
    if (counted >= kArgumentLimit) return true;
    char next = position + 1 < format.size() ? format[position + 1] : '\0';
    if (next == '%') {
      position += 2;
      continue;
    }
    counted += next == '*' ? 2 : 1;
    position += 1;
  }
  return false;
}

// The trace file and dumps are opened without blocking (a FIFO planted at
// the path) and without following links, and written only when they are
// regular files of this user that others cannot write: a file another
// user made at the path never receives our lines.
int OpenTraceFile(const std::string& path, int flags) {
  return platform::OpenRegularFile(path, O_WRONLY | O_NOFOLLOW | flags, 0600, true);
}

void CheckSize(TraceState& state, const std::string& path) {
  int64_t now = platform::WallNow().seconds;
  if (now <= state.nextSizeCheck) return;
  state.nextSizeCheck = now + kSizeCheckInterval;
  struct stat info {};
  if (stat(path.c_str(), &info) == 0 && info.st_size > kSizeLimit) {
    int fd = OpenTraceFile(path, O_TRUNC);
    if (fd >= 0) close(fd);
  }
}

// Control characters in a message become visible escapes, so a traced
// value holding CR or LF cannot forge a line.
void AppendEscaped(std::string& line, std::string_view message) {
  for (char c : message) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) {
      line.push_back(c);
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\t') {
      line += "\\t";
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", u);
      line += escape;
    }
  }
}

std::string TimeText(TraceState& state) {
  platform::WallTime now = platform::WallNow();
  if (!state.haveBase) {
    state.base = now;
    state.haveBase = true;
  }
  int64_t elapsed = (now.seconds - state.base.seconds) * 1000 - state.base.milliseconds + now.milliseconds;
  if (elapsed < 0) elapsed = 0;
  char text[32];
  std::snprintf(text, sizeof text, " %.3d.%.3d ", static_cast<int>((elapsed / 1000) % 1000),
                static_cast<int>(elapsed % 1000));
  return text;
}

void AppendLine(const std::string& path, const std::string& line) {
  int fd = OpenTraceFile(path, O_APPEND | O_CREAT);
  if (fd < 0) return;
  // One write per line keeps lines of several processes whole.
  ssize_t written = write(fd, line.data(), line.size());
  (void)written;
  close(fd);
}

}  // namespace

void TraceSetFile(const char* path) {
  TraceState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  size_t length = path == nullptr ? 0 : std::strlen(path);
  if (length == 0 || length >= PATH_MAX) {
    state.path.clear();
    traceOn.store(false, std::memory_order_release);
    return;
  }
  state.path.assign(path, length);
  traceOn.store(true, std::memory_order_release);
  platform::PrivateTempFolderOnNewKey(&TraceNewTempKey);
}

void TraceResetForTest() {
  TraceState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  state.nextSizeCheck = 0;
  state.haveBase = false;
  state.base = {0, 0};
}

bool TraceIsOn() { return traceOn.load(std::memory_order_acquire); }

void Trace(const char* format, ...) {
  if (!traceOn.load(std::memory_order_acquire) || format == nullptr) return;
  TraceState& state = State();
  std::string path;
  std::string line;
  {
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.path.empty()) return;
    path = state.path;
    CheckSize(state, path);
    char head[96];
    std::snprintf(head, sizeof head, "[%.4d:%.4d]%s", static_cast<int>(getpid()), static_cast<int>(gettid()),
                  TimeText(state).c_str());
    line = head;
  }
  std::string cut = CutFormat(format);
  if (TakesTooManyArguments(cut)) {
    line += kTooManyArguments;
  } else {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int needed = std::vsnprintf(nullptr, 0, cut.c_str(), args);
    va_end(args);
    if (needed > 0) {
      std::string message(static_cast<size_t>(needed) + 1, '\0');
      std::vsnprintf(message.data(), message.size(), cut.c_str(), again);
      message.resize(static_cast<size_t>(needed));
      AppendEscaped(line, message);
    }
    va_end(again);
  }
  line += '\n';
  AppendLine(path, line);
}

void TraceDump(const char* name, const void* data, size_t length) {
  if (!traceOn.load(std::memory_order_acquire) || name == nullptr || (data == nullptr && length > 0)) return;
  // Dumps go beside the trace file, never elsewhere.
  if (name[0] == '\0' || std::strchr(name, platform::kSeparator) != nullptr || std::strcmp(name, "..") == 0 ||
      std::strcmp(name, ".") == 0) {
    return;
  }
  std::string folder;
  {
    TraceState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    folder = platform::FolderOf(state.path);
  }
  if (folder.empty()) return;
  std::string target = folder + name;
  // A new file each time, so it is always 0600: only an earlier dump of
  // ours is removed first; anything planted under the name stays, and the
  // exclusive create then drops the dump.
  struct stat info {};
  if (lstat(target.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
      (info.st_mode & S_IWOTH) == 0) {
    unlink(target.c_str());
  }
  int fd = OpenTraceFile(target, O_CREAT | O_EXCL);
  if (fd < 0) return;
  // A dump that cannot be written whole is dropped silently, like a line.
  platform::WriteAll(fd, std::string_view(static_cast<const char*>(data), length));
  close(fd);
}
