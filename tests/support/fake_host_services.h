// Host services for tests: each call is recorded as a line, the answers
// are scripted. Install() puts this fake in place; the destructor takes it
// away again.
#pragma once

#include <string>
#include <vector>

#include "common/base/host_services.h"

namespace testsupport {

class CFakeHostServices {
 public:
  CFakeHostServices();
  ~CFakeHostServices();
  CFakeHostServices(const CFakeHostServices&) = delete;
  CFakeHostServices& operator=(const CFakeHostServices&) = delete;

  // Lines such as "enterPin slot=3", "entryAdmin -help", "createFolder /x/".
  std::vector<std::string> calls;

  int pinAnswer = 1;
  std::string typedPin = "1234";  // written into the context on answer 1
  int passwordAnswer = 1;
  std::string typedPassword = "secret";
  int entryAdminAnswer = 0;
  std::string cardSerial = "0123456789";
  bool createFolderAnswer = true;
};

}  // namespace testsupport
