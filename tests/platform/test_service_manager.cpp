// The service manager's forms: the ExecStart quoting (read back as the
// manager's own rules read it), the unit text, the enable link, the client
// under the test root, and the readiness datagrams on a socket of the test
// (a path or an abstract name in $NOTIFY_SOCKET).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/folders.h"
#include "platform/service_manager.h"
#include "tests/support/support.h"

namespace {

// The manager's reading of a command line: words in double quotes with
// C-style escapes, "%%" a percent sign, "$$" a dollar sign in an argument
// (the program's path is not expanded).
std::vector<std::string> ReadExec(const std::string& value) {
  // Words come back unescaped, so a value that UnitExecValue wrote should yield the very list it
  // was given. The first word is the program's path: while words is still empty, a dollar sign is
  // taken as it stands.
  std::vector<std::string> words;
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && value[i] == ' ') ++i;
    if (i == value.size()) break;
    // EXPECT notes a word without its opening quote and reading goes on, so one run shows every
    // mismatch in the value.
    EXPECT_EQ(value[i], '"') << value;
    std::string word;
    for (++i; i < value.size() && value[i] != '"'; ++i) {
      char c = value[i];
      if (c == '\\') {
        // The escaped character is taken as it is, which is enough for \" and \\; neither ends the
        // word.
        c = value[++i];
      } else if ((c == '%' || (c == '$' && !words.empty())) && i + 1 < value.size() && value[i + 1] == c) {
        // Skips one of the pair and keeps the other: an argument written as a$$$$b reads back as
        // a$$b.
        ++i;
      } else if (c == '$' && !words.empty()) {
        // A single dollar sign in an argument would be expanded by the manager, so the program
        // would not get the word it was meant to have.
        ADD_FAILURE() << "a variable in " << value;
      }
      word += c;
    }
    ++i;
    words.push_back(word);
  }
  return words;
}

TEST(ServiceManager, ExecStartWordsAreQuotedAsTheUnitFormatReadsThem) {
  const std::vector<std::vector<std::string>> cases = {
      {"/opt/vrn/vrn", "ServiceMain"},           {"/opt/my vrn/vrn", "ServiceMain"},
      {"/opt/100% sure/vrn", "ServiceMain"},     {"/opt/$HOME/${USER}/vrn", "$HOME", "a$$b"},
      {"/opt/quote\"and\\back/vrn", "a;b", ";"}, {"/opt/tab\there/vrn", "x"},
  };
  for (const auto& words : cases) {
    const std::string value = platform::UnitExecValue(words);
    // The tab case has to leave the loop here, since the empty value would read back as no words
    // at all and fail the comparison below.
    if (words[0].find('\t') != std::string::npos) {
      EXPECT_EQ(value, "") << "a control character cannot be written";
      continue;
    }
    EXPECT_EQ(ReadExec(value), words) << value;
    // A unit file is read line by line, so a line break would end the ExecStart value early.
    EXPECT_EQ(value.find_first_of("\n\r"), std::string::npos);
  }
  // The percent sign is doubled even in the path, the dollar sign only in the argument: $x stays,
  // $y becomes $$y.
  EXPECT_EQ(platform::UnitExecValue({"/opt/100% $x/vrn", "$y"}), "\"/opt/100%% $x/vrn\" \"$$y\"");
}

TEST(ServiceManager, TheUnitIsOfTypeNotifyInTheGraphicalSession) {
  const std::string text = platform::UserUnitText("Varnel 100%", {"/opt/my vrn/vrn", "ServiceMain"});
  EXPECT_EQ(
      text,
      "[Unit]\nDescription=Varnel 100%%\nPartOf=graphical-session.target\nAfter=graphical-session.target\n\n"
      "[Service]\nType=notify\nExecStart=\"/opt/my vrn/vrn\" \"ServiceMain\"\n\n"
      "[Install]\nWantedBy=graphical-session.target\n");
  // A line break in the description or in a word gives no text at all, not a unit with that part
  // left out.
  EXPECT_EQ(platform::UserUnitText("two\nlines", {"/x"}), "");
  EXPECT_EQ(platform::UserUnitText("ok", {"/x\ny"}), "");
}

TEST(ServiceManager, TheEnableLinkIsMadeOnceAndRemoved) {
  testsupport::TempTree tree;
  EXPECT_EQ(platform::UserUnitFolder(), tree.Path("machine/etc/systemd/user/"));
  const std::string link = platform::UserUnitWantsLink("vrn.service");
  EXPECT_EQ(link, tree.Path("machine/etc/systemd/user/graphical-session.target.wants/vrn.service"));
  // ASSERT, because read_symlink below throws when there is no link.
  ASSERT_TRUE(platform::UserUnitEnable("vrn.service"));
  // The target is relative to the link's own folder: one step up from
  // graphical-session.target.wants is systemd/user, where the unit belongs.
  EXPECT_EQ(std::filesystem::read_symlink(link), "../vrn.service");
  struct stat first {};
  // lstat looks at the link itself; stat would follow it to the unit.
  lstat(link.c_str(), &first);
  ASSERT_TRUE(platform::UserUnitEnable("vrn.service"));
  struct stat again {};
  lstat(link.c_str(), &again);
  EXPECT_EQ(again.st_ino, first.st_ino) << "an enabled unit is left as it is";
  // A link elsewhere or a file in its place is replaced.
  std::filesystem::remove(link);
  // The link now exists but points to the wrong place, so a check for mere existence would not be
  // enough to pass.
  std::filesystem::create_symlink("/etc/passwd", link);
  ASSERT_TRUE(platform::UserUnitEnable("vrn.service"));
  EXPECT_EQ(std::filesystem::read_symlink(link), "../vrn.service");
  ASSERT_TRUE(platform::UserUnitDisable("vrn.service"));
  // is_symlink does not follow the link, so a link left behind is noticed even if its target is
  // missing.
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(platform::UserUnitDisable("vrn.service")) << "gone already";
}

TEST(ServiceManager, TheClientIsTheOneUnderTheTestRoot) {
  testsupport::TempTree tree;
  EXPECT_EQ(platform::SystemctlPath(), tree.Path("machine/usr/bin/systemctl"));
  int code = 0;
  // The return value tells whether the client ran; its own exit status goes to code.
  EXPECT_FALSE(platform::SystemctlRun({"is-active", "vrn.service"}, &code)) << "no client there";
  testsupport::WriteFile(platform::SystemctlPath(),
                         "#!/bin/sh\necho \"$*\" > '" + tree.Path("args") + "'\nexit 3\n");
  // Without the execute bit the script could not be started.
  chmod(platform::SystemctlPath().c_str(), 0755);
  ASSERT_TRUE(platform::SystemctlRun({"is-active", "vrn.service"}, &code));
  // A client that ran and exited with a status other than 0 still counts as a successful call.
  EXPECT_EQ(code, 3);
  // The caller passes only the last two words; --user and --quiet are put before them.
  EXPECT_EQ(testsupport::ReadFile(tree.Path("args")), "--user --quiet is-active vrn.service\n");
}

// Plays the manager's end of the notify socket. The address is bound in the constructor, so a
// receiver must exist before a state is sent, and it is given up in the destructor.
class NotifyReceiver {
 public:
  // path: a file path, or "@name" for the abstract namespace.
  explicit NotifyReceiver(const std::string& name) {
    // Datagrams keep their bounds: each recv returns one state, even when several are waiting.
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The name must fit in sun_path. The terminating zero is not copied; the rest of the address
    // was zeroed above.
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    // In the abstract namespace each byte within the length is part of the name, so the length
    // ends with the name: 19 bytes for "@vrn-test-notify-42" after the offset. The full size of
    // the struct would bind another name.
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())),
              0);
  }
  ~NotifyReceiver() { close(fd_); }
  std::string Receive() {
    pollfd p{fd_, POLLIN, 0};
    // Waits two seconds at most, so a state that never arrives fails the test instead of hanging
    // it.
    if (poll(&p, 1, 2000) != 1) return "<none>";
    char buffer[256];
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    return n < 0 ? "<error>" : std::string(buffer, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
};

TEST(ServiceManager, StatesGoToTheManagersSocket) {
  testsupport::TempTree tree;
  // The tests may themselves run under a manager that has set the variable.
  unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(platform::ServiceNotifyAvailable());
  EXPECT_FALSE(platform::ServiceNotify("READY=1"));
  // Abstract names are not kept apart by the test's folder, so the process id keeps parallel runs
  // from binding the same one.
  for (const std::string& name : {tree.Path("notify"), "@vrn-test-notify-" + std::to_string(getpid())}) {
    NotifyReceiver manager(name);
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
    EXPECT_TRUE(platform::ServiceNotifyAvailable()) << name;
    // Both states are sent before either is read, which shows that they arrive separately and in
    // order.
    ASSERT_TRUE(platform::ServiceNotify("READY=1")) << name;
    ASSERT_TRUE(platform::ServiceNotify("STOPPING=1")) << name;
    EXPECT_EQ(manager.Receive(), "READY=1") << name;
    EXPECT_EQ(manager.Receive(), "STOPPING=1") << name;
  }
  // Neither an absolute path nor an abstract name: a relative path, an "@" with nothing after it,
  // and an empty value.
  for (const char* bad : {"relative", "@", ""}) {
    setenv("NOTIFY_SOCKET", bad, 1);
    EXPECT_FALSE(platform::ServiceNotifyAvailable()) << bad;
  }
  // The form is right, but no socket is bound there, so it is the sending that fails.
  setenv("NOTIFY_SOCKET", tree.Path("nobody-listens").c_str(), 1);
  EXPECT_FALSE(platform::ServiceNotify("READY=1"));
  // The environment belongs to the whole process and would carry over into later tests.
  unsetenv("NOTIFY_SOCKET");
}

}  // namespace
