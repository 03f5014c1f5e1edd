// The host program with a stand-in taskbar process, for the service checks
// (vrnxservice): the setup, service and event-log modules installed as the
// main library installs them, and a taskbar that listens on the taskbar
// channel until it is told to close (command 2). The command text is the
// arguments, as the host program joins them.
#include <string>
#include <vector>

#include "common/base/brand.h"
#include "common/base/helper.h"
#include "common/base/trace.h"
#include "main/admin_commands.h"
#include "main/main_hooks.h"
#include "main/setup/setup.h"
#include "platform/process.h"
#include "platform/taskbar_channel.h"

namespace {

constexpr uint32_t kClose = 2;

void FakeTaskbar() {
  std::string path;
  FindTaskbarWindow(&path);
  platform::CTaskbarReceiver receiver;
  if (!receiver.Open(path)) {
    Trace("FakeTaskbar - Cannot listen on '%s'", path.c_str());
    return;
  }
  Trace("FakeTaskbar - Listening on '%s'", path.c_str());
  for (;;) {
    uint32_t code = 0;
    uint32_t parameter = 0;
    if (receiver.Receive(1000, &code, &parameter)) {
      Trace("FakeTaskbar - Command %u", code);
      if (code == kClose) break;
    }
  }
  Trace("FakeTaskbar - Closed");
}

}  // namespace

int main(int argc, char** argv) {
  BrandInitialize();
  MainHooks hooks = MainHooksGet();
  SetupInstallHooks(&hooks);
  hooks.taskbarMain = FakeTaskbar;
  MainHooksSet(hooks);
  std::vector<std::string> words(argv + 1, argv + argc);
  const std::string line = argc == 2 ? std::string(argv[1]) : platform::JoinCommandText(words);
  return EntryAdmin(nullptr, nullptr, line.c_str(), 1);
}
