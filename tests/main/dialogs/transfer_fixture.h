// Loopback servers for the transfer and update dialogs: the network tests'
// http(s) server and pyftpdlib (tests/net/net_servers.py), and python's
// http.server as it ships.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "common/net/http.h"
#include "tests/main/dialogs/misc_fixture.h"
#include "tests/net/net_peer.h"
#include "tests/support/support.h"

namespace misctest {

inline const std::string kNetServers = std::string(VRN_SOURCE_DIR) + "/tests/net/net_servers.py";

// A byte pattern that shows a block out of place.
inline std::string Pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 10)) & 0xff);
  return s;
}

// One server process in a folder of the tree: files under www/, its logs
// under log/.
class CServer {
 public:
  // The network tests' http server, https with a certificate and key.
  CServer(const testsupport::TempTree& tree, const std::string& name, const std::string& cert = "",
          const std::string& key = "")
      : tree_(tree), name_(name) {
    Prepare();
    std::vector<std::string> argv{"/usr/bin/python3", kNetServers, "http", Www(""), Folder("port"), Log("")};
    if (!cert.empty()) {
      argv.push_back(cert);
      argv.push_back(key);
    }
    peer_ = std::make_unique<nettest::CPeer>(argv, Folder("port"));
    port_ = peer_->Port();
    scheme_ = cert.empty() ? "http" : "https";
  }

  // python3 -m http.server as it ships, or pyftpdlib (alice/secret).
  enum class Kind { kHttpModule, kFtp };
  CServer(const testsupport::TempTree& tree, const std::string& name, Kind kind) : tree_(tree), name_(name) {
    Prepare();
    if (kind == Kind::kFtp) {
      peer_ = std::make_unique<nettest::CPeer>(
          std::vector<std::string>{"/usr/bin/python3", kNetServers, "ftp", Www(""), Folder("port"), Log("")},
          Folder("port"));
      port_ = peer_->Port();
      scheme_ = "ftp";
      return;
    }
    peer_ = std::make_unique<nettest::CPeer>(
        std::vector<std::string>{"/usr/bin/python3", "-u", "-m", "http.server", "--bind", "127.0.0.1",
                                 "--directory", Www(""), "0"},
        Folder("port"), Folder("port"));
    // "Serving HTTP on 127.0.0.1 port 41234 (http://127.0.0.1:41234/) ..."
    const std::regex announced("port ([0-9]+)");
    for (int i = 0; i < 200 && port_ == 0; ++i) {
      std::smatch match;
      std::string text = testsupport::ReadFile(Folder("port"));
      if (std::regex_search(text, match, announced)) {
        port_ = std::stoi(match[1]);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    scheme_ = "http";
  }

  int port() const { return port_; }
  std::string Url(const std::string& path) const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + "/" + path;
  }
  std::string Www(const std::string& file) const { return Folder("www/" + file); }
  std::string Log(const std::string& file) const { return Folder("log/" + file); }
  // The requests the server logged, one JSON object a line.
  std::string Requests() const { return testsupport::ReadFile(Log("requests.jsonl")); }
  // How many requests of the method asked for the path (its query included).
  int Requested(const std::string& method, const std::string& path) const {
    const std::string wanted = "{\"method\": \"" + method + "\", \"path\": \"" + path + "\"";
    const std::string log = Requests();
    int count = 0;
    for (size_t at = log.find(wanted); at != std::string::npos; at = log.find(wanted, at + 1)) ++count;
    return count;
  }
  void Put(const std::string& file, const std::string& content) const {
    testsupport::WriteFile(Www(file), content);
  }

 private:
  std::string Folder(const std::string& relative) const { return tree_.Path(name_ + "/" + relative); }
  void Prepare() { nettest::Shell("mkdir -p " + Folder("www") + " " + Folder("log")); }

  const testsupport::TempTree& tree_;
  std::string name_;
  std::string scheme_;
  std::unique_ptr<nettest::CPeer> peer_;
  int port_ = 0;
};

}  // namespace misctest
