/*
 * Builds a syslog text record and sends it as one datagram to the local log socket. SystemLogSend
 * resolves the path and formats the record first, then opens a socket for this one send and closes
 * it again, so no state is kept between calls.
 */
#include "platform/system_log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/folders.h"

namespace platform {

std::string SystemLogSocketPath() { return MachinePath("/dev/log"); }

std::string SystemLogRecord(int facility, int severity, std::string_view tag, std::string_view message) {
  std::string name;
  // A newline is replaced too, so the tag cannot split the record: "my app:" becomes "my_app_".
  for (char c : tag) name += (c == ' ' || c == '\t' || c == '[' || c == ':' || c == '\n') ? '_' : c;
  if (name.empty()) name = "-";
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char header[64];
  // Facility 1 with severity 6 gives 1 * 8 + 6, so the record starts "<14>"; day 5 is padded with
  // a blank.
  std::snprintf(header, sizeof header, "<%d>%s %2d %02d:%02d:%02d ", facility * 8 + severity,
                kMonths[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return header + name + "[" + std::to_string(getpid()) + "]: " + std::string(message);
}

bool SystemLogSend(int facility, int severity, std::string_view tag, std::string_view message) {
  const std::string path = SystemLogSocketPath();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // One byte must stay free for the terminating zero, which the cleared address supplies.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  const std::string record = SystemLogRecord(facility, severity, tag, message);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ssize_t sent;
  while ((sent = sendto(fd, record.data(), record.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
                        sizeof address)) < 0 &&
         errno == EINTR) {
  }
  // close may overwrite errno, and the caller should still see why sendto failed.
  const int saved = errno;
  close(fd);
  errno = saved;
  return sent == static_cast<ssize_t>(record.size());
}

}  // namespace platform
