// The system log: RFC 3164 datagrams to the local syslog socket, /dev/log
// (under the test root), which journald or a syslog daemon reads.
#pragma once

#include <string>
#include <string_view>

namespace platform {

inline constexpr int kLogFacilityUser = 1;
inline constexpr int kLogSeverityError = 3;
inline constexpr int kLogSeverityInformation = 6;

std::string SystemLogSocketPath();

// "<PRI>Mmm dd hh:mm:ss TAG[PID]: MESSAGE" with PRI = facility * 8 +
// severity and the local time; characters of the tag that would end it
// early (blanks, '[', ':') become '_'.
std::string SystemLogRecord(int facility, int severity, std::string_view tag, std::string_view message);

// Sends one record; false when nothing listens or it cannot be sent.
bool SystemLogSend(int facility, int severity, std::string_view tag, std::string_view message);

}  // namespace platform
