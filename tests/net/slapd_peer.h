// A private slapd on 127.0.0.1 for the directory look-ups: an mdb database
// under "dc=test" in a folder of the test's, loaded by ldapadd. The
// client library is kept from reading the machine's ldap.conf.
#pragma once

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/net/net_peer.h"
#include "tests/support/support.h"

namespace nettest {

inline std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// True once something accepts connections on the port (ten seconds at most).
inline bool WaitForPort(int port) {
  for (int i = 0; i < 200; ++i) {
    if (Shell("bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + "' 2>/dev/null")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class CSlapd {
 public:
  // Starts slapd with its database in dir and adds the LDIF text; Started()
  // tells whether both worked, Log() what slapd said (at the debug level:
  // "256" logs each operation). With tls it also listens for "ldaps://"
  // with a self-signed certificate for 127.0.0.1 that no one trusts.
  CSlapd(const std::string& dir, const std::string& ldif, const std::string& debugLevel = "0", bool tls = false)
      : dir_(dir) {
    setenv("LDAPNOINIT", "1", 1);
    std::string config = ReplaceAll(kConfig, "DIR", dir_);
    if (!Shell("mkdir -p " + dir_ + "/db")) return;
    port_ = ClosedPort();
    std::string listen = Address() + "/";
    if (tls) {
      if (!Shell("openssl req -x509 -new -newkey rsa:2048 -nodes -keyout " + dir_ + "/tls.key -subj /CN=127.0.0.1 "
                 "-addext subjectAltName=IP:127.0.0.1 -days 2 -out " + dir_ + "/tls.pem 2>/dev/null"))
        return;
      // Global settings come before the database.
      config = "TLSCertificateFile " + dir_ + "/tls.pem\nTLSCertificateKeyFile " + dir_ + "/tls.key\n" + config;
      securePort_ = ClosedPort();
      listen += " " + SecureAddress() + "/";
    }
    testsupport::WriteFile(dir_ + "/slapd.conf", config);
    testsupport::WriteFile(dir_ + "/entries.ldif", ldif);
    peer_ = std::make_unique<CPeer>(std::vector<std::string>{"/usr/sbin/slapd", "-f", dir_ + "/slapd.conf",
                                                             "-h", listen, "-d", debugLevel},
                                    "", dir_ + "/slapd.log");
    started_ = WaitForPort(port_) && Shell("ldapadd -x -H " + Address() + " -D cn=admin,dc=test -w x -f " +
                                           dir_ + "/entries.ldif >/dev/null");
  }

  bool Started() const { return started_; }
  int Port() const { return port_; }
  std::string Address() const { return "ldap://127.0.0.1:" + std::to_string(port_); }
  std::string SecureAddress() const { return "ldaps://127.0.0.1:" + std::to_string(securePort_); }
  std::string Log() const { return testsupport::ReadFile(dir_ + "/slapd.log"); }

 private:
  static constexpr const char* kConfig =
      "include /etc/ldap/schema/core.schema\n"
      "include /etc/ldap/schema/cosine.schema\n"
      "include /etc/ldap/schema/inetorgperson.schema\n"
      "pidfile DIR/slapd.pid\n"
      "modulepath /usr/lib/ldap\n"
      "moduleload back_mdb\n"
      "database mdb\n"
      "suffix \"dc=test\"\n"
      "rootdn \"cn=admin,dc=test\"\n"
      "rootpw x\n"
      "directory DIR/db\n"
      "maxsize 10485760\n";

  std::string dir_;
  int port_ = 0;
  int securePort_ = 0;
  bool started_ = false;
  std::unique_ptr<CPeer> peer_;
};

}  // namespace nettest
