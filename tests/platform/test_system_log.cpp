// The system log's records: the RFC 3164 header (PRI, time stamp, tag with
// the process id) and the datagram a socket standing for /dev/log under the
// test root receives.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <string>

#include "platform/system_log.h"
#include "tests/support/support.h"

namespace {

TEST(SystemLog, TheRecordHeaderIsRfc3164) {
  // Each row pairs a severity and a raw tag with the PRI and the tag text the record must begin
  // with.
  const struct {
    int severity;
    const char* tag;
    // PRI is the facility times eight plus the severity: facility 1 with severity 3 gives 11, with
    // severity 6 gives 14.
    const char* pri;
    // A blank, a colon and an opening bracket turn into underscores, a closing bracket stays, and
    // an empty tag becomes "-".
    const char* shownTag;
  } cases[] = {
      {platform::kLogSeverityError, "Varnel", "<11>", "Varnel"},
      {platform::kLogSeverityInformation, "Varnel", "<14>", "Varnel"},
      {platform::kLogSeverityError, "Test Product", "<11>", "Test_Product"},
      {platform::kLogSeverityError, "a:b[c]", "<11>", "a_b_c]"},
      {platform::kLogSeverityError, "", "<11>", "-"},
  };
  for (const auto& c : cases) {
    const std::string record =
        platform::SystemLogRecord(platform::kLogFacilityUser, c.severity, c.tag, "line 1\nline 2");
    // Brackets in the expected tag are escaped, or "a_b_c]" would be read as pattern syntax. The
    // line break inside the message must arrive unchanged.
    const std::regex form(std::string("^") + c.pri +
                          "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 1-3][0-9] " +
                          "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] " +
                          std::regex_replace(c.shownTag, std::regex(R"([\[\]])"), R"(\$&)") + "\\[" +
                          std::to_string(getpid()) + "\\]: line 1\nline 2$");
    EXPECT_TRUE(std::regex_match(record, form)) << record;
  }
}

TEST(SystemLog, OneRecordIsOneDatagramToTheLogSocket) {
  testsupport::TempTree tree;
  EXPECT_EQ(platform::SystemLogSocketPath(), tree.Path("machine/dev/log"));
  // Nothing is bound at the path yet, so sending has to report failure.
  EXPECT_FALSE(platform::SystemLogSend(1, 3, "Varnel", "nobody listens"));
  std::filesystem::create_directories(tree.Path("machine/dev"));
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, platform::SystemLogSocketPath().c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_TRUE(platform::SystemLogSend(1, 3, "Varnel", "the message"));
  // The two second limit turns a lost datagram into a failed test instead of a hang in recv.
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  char buffer[512];
  ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  ASSERT_GT(n, 0);
  const std::string got(buffer, static_cast<size_t>(n));
  EXPECT_EQ(got.substr(0, 4), "<11>");
  // The last 13 characters are compared because the time stamp and process id before them vary
  // from run to run.
  EXPECT_EQ(got.substr(got.size() - 13), ": the message");
  close(fd);
}

}  // namespace
