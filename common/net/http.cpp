#include "common/net/http.h"

// Types and constants only: the functions are bound at the first transfer.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "common/base/brand.h"
#include "common/base/critical.h"
#include "common/base/trace.h"
#include "platform/fd.h"

namespace {

struct Settings {
  // Module-wide, so it follows the suite's lock rules like every singleton.
  CCritical lock{CCritical::kLazy};
  std::string trustFile;
  long connectSeconds = 30;
  long stallSeconds = 60;
};

Settings& TheSettings() {
  static Settings settings;
  return settings;
}

struct Prefix {
  const char* text;
  HttpService service;
  uint16_t port;
  uint32_t flags;
};

constexpr Prefix kPrefixes[] = {
    {"http://", HttpService::kHttp, 80, kHttpFlagReload},
    {"https://", HttpService::kHttp, 443, kHttpFlagReload | kHttpFlagSecure},
    {"ftp://", HttpService::kFtp, 21, kHttpFlagReload | kHttpFlagBinary},
    {"ftps://", HttpService::kFtp, 21, kHttpFlagReload | kHttpFlagSecure | kHttpFlagBinary},
};

// libcurl is bound at the first transfer, not at load: a process that loads
// the main library for a signature never maps it. Kept mapped after that,
// as its TLS back end keeps thread keys.
constexpr const char* kCurlLibrary = "libcurl-gnutls.so.4";

struct CurlLibrary {
  CURLcode (*globalInit)(long flags) = nullptr;
  CURL* (*easyInit)() = nullptr;
  void (*easyCleanup)(CURL* curl) = nullptr;
  CURLcode (*easySetopt)(CURL* curl, CURLoption option, ...) = nullptr;
  CURLcode (*easyGetinfo)(CURL* curl, CURLINFO info, ...) = nullptr;
  CURLcode (*easyPerform)(CURL* curl) = nullptr;
  const char* (*easyStrerror)(CURLcode code) = nullptr;
  curl_slist* (*slistAppend)(curl_slist* list, const char* text) = nullptr;
  void (*slistFreeAll)(curl_slist* list) = nullptr;
};

template <class T>
bool Bind(void* handle, const char* name, T* slot) {
  *slot = reinterpret_cast<T>(dlsym(handle, name));
  return *slot != nullptr;
}

// The bound library, set up once; null when it cannot be loaded.
const CurlLibrary* Curl() {
  static const CurlLibrary* bound = []() -> const CurlLibrary* {
    void* handle = dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) {
      Trace("Http - Failed to load %s", kCurlLibrary);
      return nullptr;
    }
    static CurlLibrary library;
    CurlLibrary& l = library;
    const bool all =
        Bind(handle, "curl_global_init", &l.globalInit) & Bind(handle, "curl_easy_init", &l.easyInit) &
        Bind(handle, "curl_easy_cleanup", &l.easyCleanup) & Bind(handle, "curl_easy_setopt", &l.easySetopt) &
        Bind(handle, "curl_easy_getinfo", &l.easyGetinfo) &
        Bind(handle, "curl_easy_perform", &l.easyPerform) &
        Bind(handle, "curl_easy_strerror", &l.easyStrerror) &
        Bind(handle, "curl_slist_append", &l.slistAppend) &
        Bind(handle, "curl_slist_free_all", &l.slistFreeAll);
    if (!all) {
      Trace("Http - Failed to bind the functions of %s", kCurlLibrary);
      return nullptr;
    }
    l.globalInit(CURL_GLOBAL_DEFAULT);
    return &l;
  }();
  return bound;
}

// Handles exist only once the library is bound.
struct CurlFree {
  void operator()(CURL* curl) const { Curl()->easyCleanup(curl); }
};
using CurlHandle = std::unique_ptr<CURL, CurlFree>;

struct SlistFree {
  void operator()(curl_slist* list) const { Curl()->slistFreeAll(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

using platform::CFd;

// One transfer's parsed URL and handle, set up the same way for both ways.
struct Transfer {
  char host[kHttpHostSize];
  char path[kHttpPathSize];
  HttpService service = HttpService::kHttp;
  uint16_t port = 0;
  uint32_t flags = 0;
  std::string url;
  CurlHandle curl;
  Slist headers;
  char error[CURL_ERROR_SIZE] = {};
};

bool IsSuccessStatus(long status) { return status >= 200 && status <= 299; }

bool Setup(Transfer* t, const char* url, const char* user, const char* password, const char* ftpMode) {
  if (!HttpParseUrl(url, t->host, t->path, &t->service, &t->port, &t->flags)) return false;
  HttpSetPassive(ftpMode, &t->flags);
  const CurlLibrary* curl = Curl();
  if (curl == nullptr) return false;
  t->curl.reset(curl->easyInit());
  if (!t->curl) return false;
  CURL* c = t->curl.get();
  bool secure = (t->flags & kHttpFlagSecure) != 0;
  const char* scheme = t->service == HttpService::kHttp ? (secure ? "https" : "http") : "ftp";
  t->url = std::string(scheme) + "://" + t->host + ":" + std::to_string(t->port) + "/" + t->path;
  Curl()->easySetopt(c, CURLOPT_URL, t->url.c_str());
  Curl()->easySetopt(c, CURLOPT_ERRORBUFFER, t->error);
  Curl()->easySetopt(c, CURLOPT_NOSIGNAL, 1L);
  Curl()->easySetopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(kHttpBlockSize));
  Curl()->easySetopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 16384L);
  Curl()->easySetopt(c, CURLOPT_PROTOCOLS_STR, "http,https,ftp");
  {
    Settings& s = TheSettings();
    CCriticalGuard hold(s.lock);
    Curl()->easySetopt(c, CURLOPT_CONNECTTIMEOUT, s.connectSeconds);
    // A peer that stops sending ends the transfer instead of holding the
    // caller's thread.
    Curl()->easySetopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    Curl()->easySetopt(c, CURLOPT_LOW_SPEED_TIME, s.stallSeconds);
    if (!s.trustFile.empty()) Curl()->easySetopt(c, CURLOPT_CAINFO, s.trustFile.c_str());
  }
  // Certificate and host checks stay on (the library's default); set them
  // anyway so no build default can turn them off.
  Curl()->easySetopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  Curl()->easySetopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (user && *user) Curl()->easySetopt(c, CURLOPT_USERNAME, user);
  if (password && *password) Curl()->easySetopt(c, CURLOPT_PASSWORD, password);
  if (t->service == HttpService::kHttp) {
    Curl()->easySetopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
    Curl()->easySetopt(c, CURLOPT_USERAGENT, Brand().productName.c_str());
    // Credentials only in answer to a challenge, never sent up front.
    Curl()->easySetopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_ANY));
    Curl()->easySetopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    Curl()->easySetopt(c, CURLOPT_MAXREDIRS, 10L);
    // A secure request is never redirected to plain http.
    Curl()->easySetopt(c, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    t->headers.reset(Curl()->slistAppend(nullptr, "Cache-Control: no-cache"));
    Curl()->easySetopt(c, CURLOPT_HTTPHEADER, t->headers.get());
  } else {
    if (secure) {
      Curl()->easySetopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
      // Over TLS 1.3 this libcurl (7.88) does not resume the control
      // connection's session on a data connection, which servers such as
      // vsftpd require, and may close an upload's data connection before
      // the server has read it all (curl issues 3002, 6149): the server
      // refuses the transfer. FTP stays on TLS 1.2, where both work.
      Curl()->easySetopt(
          c, CURLOPT_SSLVERSION,
          static_cast<long>(CURL_SSLVERSION_DEFAULT) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
    }
    if (t->flags & kHttpFlagPassive) {
      Curl()->easySetopt(c, CURLOPT_FTP_USE_EPSV, 0L);
    } else {
      Curl()->easySetopt(c, CURLOPT_FTPPORT, "-");
      Curl()->easySetopt(c, CURLOPT_FTP_USE_EPRT, 0L);
    }
  }
  return true;
}

// ---- download ----

struct DownloadState {
  CURL* curl = nullptr;
  HttpService service = HttpService::kHttp;
  int fd = -1;
  HttpProgress progress = nullptr;
  void* context = nullptr;
  std::string headers;
  uint8_t block[kHttpBlockSize];
  size_t filled = 0;
  uint64_t done = 0;
  uint64_t total = 0;
  uint64_t received = 0;
  uint64_t limit = kHttpDownloadLimit;
  bool statusChecked = false;
  bool refused = false;
  bool stopped = false;
  bool writeFailed = false;
  int writeError = 0;
  bool tooLarge = false;
};

size_t DownloadHeader(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<DownloadState*>(user);
  size_t n = size * count;
  // A new status line starts the headers of a new answer (redirects).
  if (n >= 5 && std::strncmp(data, "HTTP/", 5) == 0) s->headers.clear();
  if (s->headers.size() < 65536) s->headers.append(data, n);
  return n;
}

// One block as one read of the block loop: count, ask, then write.
bool DownloadBlock(DownloadState* s) {
  s->done += s->filled;
  if (s->progress && s->progress(s->context, s->done, s->total) != 0) {
    s->stopped = true;
    return false;
  }
  size_t written = 0;
  while (written < s->filled) {
    ssize_t w = write(s->fd, s->block + written, s->filled - written);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      s->writeFailed = true;
      s->writeError = errno;
      return false;
    }
    written += static_cast<size_t>(w);
  }
  s->filled = 0;
  return true;
}

size_t DownloadBody(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<DownloadState*>(user);
  size_t n = size * count;
  if (!s->statusChecked) {
    s->statusChecked = true;
    if (s->service == HttpService::kHttp) {
      long status = 0;
      Curl()->easyGetinfo(s->curl, CURLINFO_RESPONSE_CODE, &status);
      s->refused = !IsSuccessStatus(status);
      s->total = HttpGetContentLength(s->headers.data(), s->headers.size());
    } else {
      curl_off_t length = -1;
      Curl()->easyGetinfo(s->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      s->total = length > 0 ? static_cast<uint64_t>(length) : 0;
    }
  }
  // An error page never takes the place of the file, and is not read on.
  if (s->refused) return 0;
  // A body without end (or longer than any file we want) ends here.
  if (n > s->limit - s->received) {
    s->tooLarge = true;
    return 0;
  }
  s->received += n;
  size_t used = 0;
  while (used < n) {
    size_t take = std::min(n - used, kHttpBlockSize - s->filled);
    std::memcpy(s->block + s->filled, data + used, take);
    s->filled += take;
    used += take;
    if (s->filled == kHttpBlockSize && !DownloadBlock(s)) return 0;
  }
  return n;
}

}  // namespace

bool HttpParseUrl(const char* url, char* host, char* path, HttpService* service, uint16_t* port,
                  uint32_t* flags) {
  if (!url) return false;
  const Prefix* prefix = nullptr;
  for (const Prefix& p : kPrefixes) {
    if (strncasecmp(url, p.text, std::strlen(p.text)) == 0) prefix = &p;
  }
  if (!prefix) return false;
  const char* rest = url + std::strlen(prefix->text);
  const char* slash = std::strchr(rest, '/');
  size_t hostLength = slash ? static_cast<size_t>(slash - rest) : std::strlen(rest);
  const char* pathText = slash ? slash + 1 : "";
  if (hostLength == 0 || hostLength >= kHttpHostSize || std::strlen(pathText) >= kHttpPathSize) {
    return false;
  }
  std::string hostText(rest, hostLength);
  unsigned long portValue = prefix->port;
  size_t colon = hostText.rfind(':');
  if (colon != std::string::npos) {
    std::string digits = hostText.substr(colon + 1);
    char* end = nullptr;
    portValue = std::strtoul(digits.c_str(), &end, 10);
    if (digits.empty() || *end != '\0' || portValue == 0 || portValue > 65535) return false;
    hostText.resize(colon);
    if (hostText.empty()) return false;
  }
  // Control characters and blanks would change the request line.
  for (const char* c = pathText; *c; ++c) {
    if (static_cast<unsigned char>(*c) <= ' ' || *c == 0x7f) return false;
  }
  for (char c : hostText) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f || c == '@' || c == '?' || c == '#') {
      return false;
    }
  }
  std::memcpy(host, hostText.c_str(), hostText.size() + 1);
  std::memcpy(path, pathText, std::strlen(pathText) + 1);
  *service = prefix->service;
  *port = static_cast<uint16_t>(portValue);
  *flags = prefix->flags;
  return true;
}

bool HttpSetPassive(const char* ftpMode, uint32_t* flags) {
  if (ftpMode && strcasecmp(ftpMode, "passive") == 0) *flags |= kHttpFlagPassive;
  return true;
}

uint64_t HttpGetContentLength(const char* headers, size_t length) {
  if (!headers || length < 15 || std::strncmp(headers, "HTTP/1.", 7) != 0 ||
      std::strncmp(headers + 9, "200", 3) != 0) {
    return 0;
  }
  static constexpr char kKey[] = "Content-length:";
  constexpr size_t kKeyLength = sizeof kKey - 1;
  for (size_t i = 0; i + kKeyLength <= length; ++i) {
    if (strncasecmp(headers + i, kKey, kKeyLength) != 0) continue;
    size_t at = i + kKeyLength;
    while (at < length && (headers[at] == ' ' || headers[at] == '\t')) ++at;
    uint64_t value = 0;
    while (at < length && headers[at] >= '0' && headers[at] <= '9') {
      if (value > (UINT64_MAX - 9) / 10) return 0;
      value = value * 10 + static_cast<uint64_t>(headers[at] - '0');
      ++at;
    }
    return value;
  }
  return 0;
}

bool HttpDownload(const char* url, const char* path, const char* user, const char* password,
                  const char* ftpMode, HttpProgress progress, void* context, uint64_t limit) {
  Transfer t;
  if (!path || !*path || !Setup(&t, url, user, password, ftpMode)) return false;
  // The bytes go to a side file in the target's folder, which replaces the
  // target only after a complete transfer: a failed one keeps a good file.
  std::string side = std::string(path) + ".XXXXXX";
  CFd fd(mkostemp(side.data(), O_CLOEXEC));
  if (fd.get() < 0) {
    Trace("Http - Failed to create file '%s'", path);
    return false;
  }
  DownloadState s;
  s.curl = t.curl.get();
  s.service = t.service;
  s.fd = fd.get();
  s.progress = progress;
  s.context = context;
  s.limit = limit;
  CURL* c = t.curl.get();
  Curl()->easySetopt(c, CURLOPT_HEADERFUNCTION, DownloadHeader);
  Curl()->easySetopt(c, CURLOPT_HEADERDATA, &s);
  Curl()->easySetopt(c, CURLOPT_WRITEFUNCTION, DownloadBody);
  Curl()->easySetopt(c, CURLOPT_WRITEDATA, &s);
  // An announced length past the bound is refused before the body.
  if (limit < static_cast<uint64_t>(INT64_MAX))
    Curl()->easySetopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
  CURLcode rc = Curl()->easyPerform(c);
  if (rc == CURLE_OK && !s.refused && s.filled > 0) DownloadBlock(&s);
  long status = 0;
  Curl()->easyGetinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // An empty body still answers: the status of the reply decides.
  const bool answered = !s.refused && (t.service == HttpService::kFtp || IsSuccessStatus(status));
  // Every byte the server promised, counted by us too.
  curl_off_t promised = -1;
  Curl()->easyGetinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &promised);
  const bool whole = s.stopped || promised < 0 || s.done == static_cast<uint64_t>(promised);
  bool ok = answered && whole && !s.writeFailed && !s.tooLarge && (rc == CURLE_OK || s.stopped);
  if (s.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
    Trace("Http - Download larger than %llu bytes refused", static_cast<unsigned long long>(limit));
  } else if (!answered && (status != 0 || rc == CURLE_OK)) {
    Trace("Http - Request answered with status %ld", status);
  } else if (s.writeFailed) {
    Trace("Http - Failed to write file '%s' (%s)", path, std::strerror(s.writeError));
  } else if (rc != CURLE_OK && !s.stopped) {
    Trace("Http - Failed to read response, %d [%s]", static_cast<int>(rc),
          t.error[0] ? t.error : Curl()->easyStrerror(rc));
  } else if (!whole) {
    Trace("Http - Received %llu of %lld bytes", static_cast<unsigned long long>(s.done),
          static_cast<long long>(promised));
  }
  // On the disk before it takes the old file's place.
  if (ok && fsync(fd.get()) != 0) {
    Trace("Http - Failed to write file '%s' (%s)", path, std::strerror(errno));
    ok = false;
  }
  if (!fd.Close() && ok) {
    Trace("Http - Failed to write file '%s' (%s)", path, std::strerror(errno));
    ok = false;
  }
  if (ok && rename(side.c_str(), path) == 0) return true;
  if (ok) Trace("Http - Failed to replace '%s' (%s)", path, std::strerror(errno));
  unlink(side.c_str());
  return false;
}

namespace {

struct UploadState {
  int fd = -1;
  uint64_t size = 0;
  uint64_t done = 0;
  HttpProgress progress = nullptr;
  void* context = nullptr;
  bool stopped = false;
  bool readFailed = false;
};

size_t UploadRead(char* buffer, size_t size, size_t count, void* user) {
  auto* s = static_cast<UploadState*>(user);
  if (s->stopped) return CURL_READFUNC_ABORT;
  if (s->done >= s->size) return 0;
  size_t want = std::min<uint64_t>({size * count, kHttpBlockSize, s->size - s->done});
  ssize_t got = read(s->fd, buffer, want);
  if (got < 0) {
    Trace("Http - Failed to read file");
    s->readFailed = true;
    return CURL_READFUNC_ABORT;
  }
  if (got == 0) {
    // The file shrank under us: the announced length can no longer be met.
    s->readFailed = true;
    return CURL_READFUNC_ABORT;
  }
  s->done += static_cast<uint64_t>(got);
  if (s->progress && s->progress(s->context, s->done, s->size) != 0) s->stopped = true;
  return static_cast<size_t>(got);
}

// An authentication round sends the body again from its start.
int UploadSeek(void* user, curl_off_t offset, int origin) {
  auto* s = static_cast<UploadState*>(user);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  if (lseek(s->fd, offset, SEEK_SET) < 0) return CURL_SEEKFUNC_FAIL;
  s->done = static_cast<uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

bool HttpUpload(const char* url, const char* path, const char* user, const char* password,
                const char* ftpMode, HttpProgress progress, void* context) {
  // The address stays out of the trace: it may carry a user and password.
  Trace("Upload ...");
  Transfer t;
  if (!Setup(&t, url, user, password, ftpMode)) return false;
  CURL* c = t.curl.get();
  UploadState s;
  s.progress = progress;
  s.context = context;
  int code = 0;
  const char* text = "OK";
  bool withFile = path && *path;
  CFd fd(withFile ? open(path, O_RDONLY | O_CLOEXEC) : -1);
  if (withFile) {
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      code = errno ? errno : EINVAL;
      text = std::strerror(code);
      Trace("Upload ... %s (%d)", text, code);
      return false;
    }
    s.fd = fd.get();
    s.size = static_cast<uint64_t>(st.st_size);
    Curl()->easySetopt(c, CURLOPT_READFUNCTION, UploadRead);
    Curl()->easySetopt(c, CURLOPT_READDATA, &s);
    Curl()->easySetopt(c, CURLOPT_SEEKFUNCTION, UploadSeek);
    Curl()->easySetopt(c, CURLOPT_SEEKDATA, &s);
    if (t.service == HttpService::kHttp) {
      // The file is the request body, announced with its length.
      Curl()->easySetopt(c, CURLOPT_POST, 1L);
      Curl()->easySetopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s.size));
      t.headers.reset(Curl()->slistAppend(t.headers.release(), "Content-Type:"));
      Curl()->easySetopt(c, CURLOPT_HTTPHEADER, t.headers.get());
    } else {
      Curl()->easySetopt(c, CURLOPT_UPLOAD, 1L);
      Curl()->easySetopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(s.size));
    }
  } else if (t.service == HttpService::kHttp) {
    Curl()->easySetopt(c, CURLOPT_CONNECT_ONLY, 1L);
  } else {
    // Logging in is the connection test.
    Curl()->easySetopt(c, CURLOPT_NOBODY, 1L);
  }
  Curl()->easySetopt(c, CURLOPT_WRITEFUNCTION, DiscardBody);
  CURLcode rc = Curl()->easyPerform(c);
  long status = 0;
  if (rc == CURLE_ABORTED_BY_CALLBACK && s.stopped && !s.readFailed) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    code = static_cast<int>(rc);
    text = t.error[0] ? t.error : Curl()->easyStrerror(rc);
    if (withFile && (rc == CURLE_SEND_ERROR || rc == CURLE_UPLOAD_FAILED))
      Trace("Http - Failed to write file");
  } else if (withFile && t.service == HttpService::kHttp && !s.stopped) {
    Curl()->easyGetinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (!IsSuccessStatus(status)) {
      code = static_cast<int>(status);
      text = "The server refused the upload";
    }
  }
  Trace("Upload ... %s (%d)", text, code);
  return code == 0;
}

void HttpSetTrustFile(const char* path) {
  Settings& s = TheSettings();
  CCriticalGuard hold(s.lock);
  s.trustFile = path ? path : "";
}

void HttpSetTimeouts(long connectSeconds, long stallSeconds) {
  Settings& s = TheSettings();
  CCriticalGuard hold(s.lock);
  s.connectSeconds = connectSeconds;
  s.stallSeconds = stallSeconds;
}
