// Test support: a private file tree that stands for the machine and the
// user, so no test touches the real /etc or home folder.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

class TempTree {
 public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  std::string Path(const std::string& relative) const { return root_ + "/" + relative; }

 private:
  std::string root_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
// Writes the running program's machine (or user) configuration file, which
// is named after the program's prefix, with its folders.
void WriteConfigFile(bool machine, const std::string& content);

}  // namespace testsupport
