/*
 * Points the process's environment at a fresh temporary folder and writes test files below it.
 * TempTree saves the variables it is about to change, redirects or clears them, and on destruction
 * puts them back and deletes the folder. The environment is the state these functions share:
 * RegisterSoftTokens works out the test's root from VRN_ROOT. WriteConfigFile asks ConfigGetPath
 * for the target, writes it and hands the same text on to RegisterSoftTokens. A TempTree should
 * therefore exist before a configuration is written.
 */
#include "tests/support/support.h"

#include <strings.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/base/config.h"

namespace testsupport {
namespace {

// The destructor restores just these names, so a variable that the constructor sets or clears has
// to be listed here too.
constexpr const char* kVariables[] = {"VRN_ROOT",        "HOME",   "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                      "XDG_RUNTIME_DIR", "TMPDIR", "configvrn"};

}  // namespace

TempTree::TempTree() {
  // Read before TMPDIR is changed below. mkdtemp replaces the X's in place, hence the writable
  // string.
  std::string pattern = (std::filesystem::temp_directory_path() / "vrntest-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  for (const char* name : kVariables) {
    const char* value = std::getenv(name);
    // The one-byte text \x01 marks a variable that was not set, so the destructor can tell it from
    // one set to an empty value.
    saved_.emplace_back(name, value != nullptr ? std::string(value) : std::string("\x01"));
  }
  std::filesystem::create_directories(root_ + "/machine");
  std::filesystem::create_directories(root_ + "/home");
  std::filesystem::create_directories(root_ + "/tmp");
  // RegisterSoftTokens takes the parent of VRN_ROOT as the root, so this folder must stay directly
  // below root_.
  setenv("VRN_ROOT", (root_ + "/machine").c_str(), 1);
  setenv("HOME", (root_ + "/home").c_str(), 1);
  setenv("TMPDIR", (root_ + "/tmp").c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_RUNTIME_DIR");
  unsetenv("configvrn");
}

TempTree::~TempTree() {
  for (const auto& [name, value] : saved_) {
    if (value == "\x01") {
      unsetenv(name.c_str());
    } else {
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

void RegisterSoftTokens(const std::string& content) {
  const char* machine = std::getenv("VRN_ROOT");
  if (machine == nullptr) return;
  // The closing slash keeps a sibling folder whose name merely begins like the root from matching.
  const std::string root = std::filesystem::path(machine).parent_path().string() + "/";
  std::istringstream lines(content);
  std::string line;
  bool inside = false;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '[') {
      inside = strcasecmp(line.c_str(), "[Soft Tokens]") == 0;
      continue;
    }
    const size_t equals = line.find('=');
    // The first non-digit must be the equals sign itself: "12=/x" finds both at 2 and passes,
    // while "a1=/x" finds 0 against 2 and is skipped.
    if (!inside || equals == 0 || equals == std::string::npos ||
        line.find_first_not_of("0123456789") != equals) {
      continue;
    }
    const std::string path = line.substr(equals + 1);
    if (path.rfind(root, 0) != 0 || std::filesystem::exists(path)) continue;
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    // Only a folder made here gets owner-only rights; one that exists keeps its own.
    if (!std::filesystem::exists(folder)) {
      std::filesystem::create_directories(folder);
      std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    }
    WriteFile(path, "");
    std::filesystem::permissions(path,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
}

void WriteConfigFile(bool machine, const std::string& content) {
  char path[1024] = {};
  if (ConfigGetPath(machine ? ConfigFile::Machine : ConfigFile::User, path, sizeof(path)) != kConfigOk) {
    throw std::runtime_error("no configuration path");
  }
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  WriteFile(path, content);
  RegisterSoftTokens(content);
}

}  // namespace testsupport
