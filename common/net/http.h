// Whole-file transfer between a local path and an http, https, ftp or ftps
// URL, in 1,024-byte blocks with a progress callback that can stop it.
#pragma once

#include <cstddef>
#include <cstdint>

enum class HttpService { kHttp, kFtp };

// Request and connection flags.
inline constexpr uint32_t kHttpFlagReload = 0x80000000u;
inline constexpr uint32_t kHttpFlagSecure = 0x00800000u;
inline constexpr uint32_t kHttpFlagBinary = 0x00000002u;
inline constexpr uint32_t kHttpFlagPassive = 0x08000000u;

inline constexpr size_t kHttpHostSize = 260;
inline constexpr size_t kHttpPathSize = 260;
inline constexpr size_t kHttpBlockSize = 1024;
// The most a download may bring when the caller knows no better bound.
inline constexpr uint64_t kHttpDownloadLimit = uint64_t{64} << 20;

// (context, bytes so far, total or 0 when unknown) -> non-zero stops.
using HttpProgress = int (*)(void* context, uint64_t done, uint64_t total);

// Host and path of at most 259 bytes each; the path without its leading '/'.
bool HttpParseUrl(const char* url, char* host, char* path, HttpService* service, uint16_t* port,
                  uint32_t* flags);
// Adds the passive flag when the mode reads "passive" in any case.
bool HttpSetPassive(const char* ftpMode, uint32_t* flags);
// The Content-length of raw response headers with status 200, else 0.
uint64_t HttpGetContentLength(const char* headers, size_t length);

// The target is replaced only by a complete transfer: a success status,
// every byte the server announced and no more than limit bytes. Anything
// else keeps the old target and traces why. A stop by the callback answers
// true and keeps the blocks written before it.
bool HttpDownload(const char* url, const char* path, const char* user, const char* password,
                  const char* ftpMode, HttpProgress progress, void* context,
                  uint64_t limit = kHttpDownloadLimit);
// An empty path only makes and tests the connection.
bool HttpUpload(const char* url, const char* path, const char* user, const char* password,
                const char* ftpMode, HttpProgress progress, void* context);

// Extra trusted certificates (PEM file) for tests with a private CA; null
// for the system's list only.
void HttpSetTrustFile(const char* path);
// Bounds for connecting and for a stalled transfer, in seconds; tests
// shorten them.
void HttpSetTimeouts(long connectSeconds, long stallSeconds);
