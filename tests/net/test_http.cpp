// Transfers against real loopback peers: python http.server with a POST and
// challenge handler, pyftpdlib (plain and explicit TLS), vsftpd (explicit
// TLS) and openssl s_server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base/trace.h"
#include "common/net/http.h"
#include "tests/net/net_peer.h"
#include "tests/support/support.h"

namespace {

using nettest::ClosedPort;
using nettest::CPeer;
using nettest::Shell;
using testsupport::ReadFile;
using testsupport::WriteFile;

// VRN_SOURCE_DIR has to be a string literal set by the build. The script then starts from the
// source tree, whatever folder the test runs in.
const std::string kScript = std::string(VRN_SOURCE_DIR) + "/tests/net/net_servers.py";

// Gives the same bytes for the same size and seed, so a test can rebuild the expected content
// instead of keeping it. The i * 131 term alone would repeat after 256 bytes. Adding i >> 8 moves
// each following run of 256 by one, so two neighbouring 1024-byte blocks differ by 4 in each byte
// and a block that is swapped or sent twice shows up.
std::string Pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xff);
  return s;
}

// Collects the progress reports of one transfer and can ask for a stop. The object goes in as the
// context pointer and has to outlive the transfer call.
struct Progress {
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  size_t stopAt = 0;  // answer non-zero at this call (1-based), 0 never
  // Static, so that it fits a plain function pointer; the object comes back through context. The
  // call is recorded before the stop is decided, so with stopAt at 2 the second call is in the
  // list and is the first to answer 1.
  static int Callback(void* context, uint64_t done, uint64_t total) {
    auto* p = static_cast<Progress*>(context);
    p->calls.emplace_back(done, total);
    return p->stopAt != 0 && p->calls.size() >= p->stopAt;
  }
};

// Starts a fresh HTTP peer for each test, with a folder to serve, a folder for its logs and one
// for downloads. Because out/ starts empty, tests can count its entries to prove that no side file
// remains.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(
        Shell("mkdir -p " + tree_.Path("www/auth") + " " + tree_.Path("log") + " " + tree_.Path("out")));
    // The port file path is given twice, to the script as an argument and to CPeer. That is how
    // the port the script ends up with gets back to the test.
    peer_ = std::make_unique<CPeer>(
        std::vector<std::string>{"/usr/bin/python3", kScript, "http", tree_.Path("www"), tree_.Path("port"),
                                 tree_.Path("log")},
        tree_.Path("port"));
    port_ = peer_->Port();
    ASSERT_GT(port_, 0);
    // The timeouts are settings of the HTTP module and not of one call, so each fixture sets its
    // own before its first transfer.
    HttpSetTimeouts(5, 10);
  }
  std::string Url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
  }
  // The peer's request log, read anew at each call because it grows while the test runs.
  std::string Requests() { return ReadFile(tree_.Path("log/requests.jsonl")); }

  // Declared before peer_ and therefore destroyed after it: the peer goes first, while the folder
  // it works in still exists.
  testsupport::TempTree tree_;
  std::unique_ptr<CPeer> peer_;
  int port_ = 0;
};

TEST_F(HttpTest, DownloadEqualsTheSourceAtBlockEdges) {
  // The sizes lie around a 1024-byte block: nothing, one byte short, exactly one, one byte over,
  // and 1024 whole blocks.
  for (size_t size : {size_t{0}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    std::string name = "f" + std::to_string(size);
    // The size doubles as the seed, so files of neighbouring sizes also differ in content and not
    // just in length.
    WriteFile(tree_.Path("www/" + name), Pattern(size, static_cast<unsigned>(size)));
    Progress p;
    std::string target = tree_.Path("out/" + name);
    ASSERT_TRUE(
        HttpDownload(Url(name).c_str(), target.c_str(), nullptr, nullptr, nullptr, Progress::Callback, &p));
    // cmp reads both files from disk and stops at the first difference in content or length, so a
    // surplus byte at the end fails too.
    EXPECT_TRUE(Shell("cmp -s " + tree_.Path("www/" + name) + " " + target));
    // One call a block, each with the announced total.
    EXPECT_EQ(p.calls.size(), (size + kHttpBlockSize - 1) / kHttpBlockSize);
    // With 1024-byte blocks the rounding up expects 0, 1, 1, 2 and 1024 calls for the five sizes.
    // An empty file therefore reports nothing, which is why the look at the last call is guarded.
    for (auto& [done, total] : p.calls) EXPECT_EQ(total, size);
    if (!p.calls.empty()) {
      EXPECT_EQ(p.calls.back().first, size);
    }
  }
  EXPECT_NE(Requests().find("\"user-agent\": \"Varnel\""), std::string::npos);
}

// A stop asked for by the callback is not a failure: the answer is true and the shortened file
// takes the target's place.
TEST_F(HttpTest, StopAfterTheFirstBlockKeepsOneBlockAndAnswersTrue) {
  WriteFile(tree_.Path("www/big"), Pattern(100000, 3));
  Progress p;
  // The second call answers non-zero, and the block it reports must not reach the file. Of 100000
  // bytes just the first 1024 are expected.
  p.stopAt = 2;
  std::string target = tree_.Path("out/big");
  EXPECT_TRUE(
      HttpDownload(Url("big").c_str(), target.c_str(), nullptr, nullptr, nullptr, Progress::Callback, &p));
  EXPECT_EQ(ReadFile(target), Pattern(100000, 3).substr(0, 1024));
}

TEST_F(HttpTest, ErrorAnswersAndDeadPortsKeepAGoodFile) {
  // The same target serves all three failures, an error status, a refused connection and an
  // unknown scheme, so one of them truncating or deleting it shows in the next comparison.
  std::string target = tree_.Path("out/kept");
  WriteFile(target, "good");
  EXPECT_FALSE(
      HttpDownload(Url("nothing-here").c_str(), target.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(ReadFile(target), "good");
  std::string dead = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x";
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(HttpDownload(dead.c_str(), target.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  // A refused connection has to be reported promptly; the limit catches a client that waits or
  // retries instead.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(ReadFile(target), "good");
  EXPECT_FALSE(
      HttpDownload("gopher://127.0.0.1/x", target.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(ReadFile(target), "good");
  // No side file is left behind.
  EXPECT_TRUE(Shell("test $(ls " + tree_.Path("out") + " | wc -l) -eq 1"));
}

// A download ends with an error at its bound, a body cut short after a good
// status is no file either, and in both cases the old target stays byte
// for byte and no side file is left.
TEST_F(HttpTest, OnlyACompleteTransferWithinTheBoundReplacesTheTarget) {
  // 100000 bytes, the number the limits and the remaining counts in the table are worked out from:
  // 100000 - 70 = 99930 and 100000 - 99999 = 1.
  const std::string file = Pattern(100000, 5);
  WriteFile(tree_.Path("www/cab"), file);
  const std::string trace = tree_.Path("trace.txt");
  TraceSetFile(trace.c_str());
  // The bound is inclusive: a limit of 100000 takes the file and 99999 refuses it. Both are tried
  // with and without an announced length, because a length can be refused up front while a body
  // without one has to be counted as it arrives. The default bound of 67108864 bytes is 64 * 1024
  // * 1024.
  const struct {
    const char* what;
    // The query part tells the peer how to misbehave: endless=1 goes on sending, short=N ends
    // after N bytes, nolength=1 leaves out the length.
    std::string path;
    uint64_t limit;
    bool ok;
    // Null for the cases that succeed. For the others it makes sure the transfer failed for the
    // intended reason and not, say, because the peer was gone.
    const char* cause;  // the trace line that names it
  } cases[] = {
      {"an endless body, the default bound", "cab?endless=1", kHttpDownloadLimit, false,
       "Http - Download larger than 67108864 bytes refused"},
      {"an endless body, a bound of its own", "cab?endless=1", 300000, false,
       "Http - Download larger than 300000 bytes refused"},
      {"70 bytes of 100000 announced, then the end", "cab?short=70", kHttpDownloadLimit, false,
       "Http - Failed to read response, 18 [transfer closed with 99930 bytes remaining to read]"},
      {"all but the last byte", "cab?short=99999", kHttpDownloadLimit, false,
       "Http - Failed to read response, 18 [transfer closed with 1 bytes remaining to read]"},
      {"more than the bound announced", "cab", 99999, false,
       "Http - Download larger than 99999 bytes refused"},
      {"more than the bound sent without a length", "cab?nolength=1", 99999, false,
       "Http - Download larger than 99999 bytes refused"},
      {"exactly the bound", "cab", 100000, true, nullptr},
      {"exactly the bound without a length", "cab?nolength=1", 100000, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case runs twice, first without a target and then with an old one. A failure must
    // neither create the file nor touch the one that is there.
    for (bool existed : {false, true}) {
      // Removed before each run, so a cause found afterwards comes from this run. The trace has to
      // create its file again under the same name for that.
      std::remove(trace.c_str());
      const std::string target = tree_.Path("out/target");
      std::remove(target.c_str());
      if (existed) WriteFile(target, "the good old file");
      auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(HttpDownload(Url(c.path).c_str(), target.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                             c.limit),
                c.ok);
      // Mainly for the endless bodies: the transfer has to end at its bound and not at some much
      // later timeout.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
      if (c.cause != nullptr) {
        EXPECT_NE(ReadFile(trace).find(c.cause), std::string::npos) << ReadFile(trace);
      }
      // There are three outcomes to tell apart: the new content, the old content, or no file at
      // all.
      if (c.ok) {
        EXPECT_EQ(ReadFile(target), file);
      } else if (existed) {
        EXPECT_EQ(ReadFile(target), "the good old file");
      } else {
        EXPECT_NE(access(target.c_str(), F_OK), 0);
      }
      // Nothing else in the folder: the partial side file went too.
      EXPECT_TRUE(Shell("test $(ls -A " + tree_.Path("out") + " | wc -l) -eq " +
                        std::to_string(existed || c.ok ? 1 : 0)));
    }
  }
  // The trace file is a setting of the whole process and lies in this test's folder, so it is
  // switched off before the folder goes.
  TraceSetFile(nullptr);
}

TEST_F(HttpTest, CredentialsGoOnlyInAnswerToAChallenge) {
  WriteFile(tree_.Path("www/auth/secret.txt"), "inside");
  std::string target = tree_.Path("out/secret.txt");
  // The wrong password comes first, so the later success cannot rest on a file or a login left by
  // an earlier good transfer.
  EXPECT_FALSE(HttpDownload(Url("auth/secret.txt").c_str(), target.c_str(), "alice", "wrong", nullptr,
                            nullptr, nullptr));
  EXPECT_TRUE(HttpDownload(Url("auth/secret.txt").c_str(), target.c_str(), "alice", "secret", nullptr,
                           nullptr, nullptr));
  EXPECT_EQ(ReadFile(target), "inside");
  // Every first request of a transfer went without credentials.
  std::string log = Requests();
  size_t first = log.find("secret.txt");
  ASSERT_NE(first, std::string::npos);
  // Takes the log from its start to the end of the line where the file is first named. That is the
  // request before any challenge was answered, so an authorization header in it would mean the
  // password was sent unasked.
  std::string line = log.substr(0, log.find('\n', first));
  EXPECT_EQ(line.find("authorization"), std::string::npos);
}

// The file goes out as the raw request body, with its exact length in the header, also when it is
// empty.
TEST_F(HttpTest, UploadPostsTheFileAsBodyWithItsLength) {
  for (size_t size : {size_t{0}, size_t{1025}, size_t{300000}}) {
    SCOPED_TRACE(size);
    std::string source = tree_.Path("up.bin");
    WriteFile(source, Pattern(size, 9));
    // The peer's copy of the previous body is dropped, so that cmp cannot succeed on an old one
    // when a request brings no body.
    unlink(tree_.Path("log/post.body").c_str());
    Progress p;
    ASSERT_TRUE(HttpUpload(Url("drop/up.bin").c_str(), source.c_str(), nullptr, nullptr, nullptr,
                           Progress::Callback, &p));
    EXPECT_TRUE(Shell("cmp -s " + source + " " + tree_.Path("log/post.body")));
    std::string log = Requests();
    // Starts at the last opening brace of the log, which lies in the newest request. Earlier
    // rounds have logged other lengths, and a search through the whole log could match one of
    // those.
    std::string last = log.substr(log.rfind('{'));
    EXPECT_NE(last.find("\"content-length\": \"" + std::to_string(size) + "\""), std::string::npos) << last;
    // libcurl labels a POST as form data unless told otherwise, and that would be wrong for a
    // plain file.
    EXPECT_EQ(last.find("x-www-form-urlencoded"), std::string::npos);
    // An empty upload has no promised progress call, and back() on an empty vector is undefined.
    if (size) {
      EXPECT_EQ(p.calls.back(), std::make_pair(uint64_t{size}, uint64_t{size}));
    }
  }
  // The file still exists with the 300000 bytes of the last round, so the refusal that follows
  // comes from the server and not from a missing source.
  std::string source = tree_.Path("up.bin");
  EXPECT_FALSE(
      HttpUpload(Url("drop/missing").c_str(), source.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_TRUE(
      HttpUpload(Url("auth/up").c_str(), source.c_str(), "alice", "secret", nullptr, nullptr, nullptr));
  // Here it is the local file that is missing. The answer is the same false that a refusing server
  // gives.
  EXPECT_FALSE(HttpUpload(Url("x").c_str(), tree_.Path("no-such-file").c_str(), nullptr, nullptr, nullptr,
                          nullptr, nullptr));
}

// An empty file name turns the upload into a connection check. A listening server is enough for
// true, and the peer's log stays empty because no HTTP request is sent; a closed port gives false.
TEST_F(HttpTest, UploadWithoutAFileOnlyTestsTheConnection) {
  EXPECT_TRUE(HttpUpload(Url("").c_str(), "", nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(Requests(), "");
  std::string dead = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
  EXPECT_FALSE(HttpUpload(dead.c_str(), "", nullptr, nullptr, nullptr, nullptr, nullptr));
}

// A test CA and a server certificate for 127.0.0.1 it signed, plus a
// self-signed one nobody trusts.
void MakeCertificates(const testsupport::TempTree& tree) {
  std::string d = tree.Path("pki");
  // With set -e the shell stops at the first openssl call that fails, so the final status speaks
  // for the whole chain. Clients match a numeric host against the IP entry of subjectAltName, so
  // both server certificates carry one. bad.pem has the right address too, which leaves the
  // missing CA signature as the reason to refuse it.
  std::string cmd = "set -e; mkdir -p " + d + "; cd " + d +
                    "; openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2"
                    " -subj /CN=TestCA 2>/dev/null"
                    "; openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr"
                    " -subj /CN=127.0.0.1 2>/dev/null"
                    "; printf 'subjectAltName=IP:127.0.0.1\\n' > ext"
                    "; openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                    " -out srv.pem -days 2 -extfile ext 2>/dev/null"
                    "; openssl req -x509 -newkey rsa:2048 -nodes -keyout bad.key -out bad.pem"
                    " -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null";
  // The ASSERT needs a function that returns void. It leaves just this function, while the caller
  // goes on with the failure recorded.
  ASSERT_TRUE(Shell(cmd));
}

// Runs each test against the Python FTP peer twice: the parameter false means plain FTP, true
// means FTP with TLS.
class FtpTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Shell("mkdir -p " + tree_.Path("ftp") + " " + tree_.Path("log")));
    HttpSetTimeouts(5, 10);
  }
  // The trust file is a setting of the whole process. Left in place, it would carry this test's CA
  // into the tests that follow.
  void TearDown() override { HttpSetTrustFile(nullptr); }
  // Called from the test body and not from SetUp, because the peer's arguments depend on the
  // parameter. Url() needs the port found here, so it comes after.
  void Start(bool tls) {
    std::vector<std::string> argv{"/usr/bin/python3", kScript,          "ftp", tree_.Path("ftp"),
                                  tree_.Path("port"), tree_.Path("log")};
    // Two further arguments, certificate and key, are what the script gets for TLS. The files have
    // to exist before the peer starts, so they are made first.
    if (tls) {
      MakeCertificates(tree_);
      argv.push_back(tree_.Path("pki/srv.pem"));
      argv.push_back(tree_.Path("pki/srv.key"));
      HttpSetTrustFile(tree_.Path("pki/ca.pem").c_str());
    }
    peer_ = std::make_unique<CPeer>(argv, tree_.Path("port"));
    port_ = peer_->Port();
    ASSERT_GT(port_, 0);
  }
  std::string Url(bool tls, const std::string& name) {
    return std::string(tls ? "ftps" : "ftp") + "://127.0.0.1:" + std::to_string(port_) + "/" + name;
  }
  testsupport::TempTree tree_;
  std::unique_ptr<CPeer> peer_;
  int port_ = 0;
};

TEST_P(FtpTest, RetrAndStorActiveAndPassive) {
  bool tls = GetParam();
  Start(tls);
  for (const char* mode : {"active", "PASSIVE"}) {
    SCOPED_TRACE(mode);
    // Debian 12's libcurl 7.88.1 breaks active data connections under TLS
    // (curl issue 10666, fixed upstream in 8.0); plain active FTP is covered.
    if (tls && std::string(mode) == "active") continue;
    // Each mode begins with an empty command log; otherwise the PORT of the active round would
    // count against the passive one.
    unlink(tree_.Path("log/ftp.log").c_str());
    std::string source = Pattern(5000, 4);
    WriteFile(tree_.Path("ftp/get.bin"), source);
    Progress p;
    std::string target = tree_.Path("got.bin");
    ASSERT_TRUE(HttpDownload(Url(tls, "get.bin").c_str(), target.c_str(), "alice", "secret", mode,
                             Progress::Callback, &p));
    EXPECT_EQ(ReadFile(target), source);
    ASSERT_FALSE(p.calls.empty());
    // 5000 bytes are four blocks of 1024 and a rest of 904. The last report has to include that
    // rest and not stop at 4096.
    EXPECT_EQ(p.calls.back(), std::make_pair(uint64_t{5000}, uint64_t{5000}));
    WriteFile(tree_.Path("put.bin"), Pattern(3000, 5));
    ASSERT_TRUE(HttpUpload(Url(tls, "put.bin").c_str(), tree_.Path("put.bin").c_str(), "alice", "secret",
                           mode, nullptr, nullptr));
    // Read straight from the server's folder, so the upload is judged without relying on the
    // download code.
    EXPECT_EQ(ReadFile(tree_.Path("ftp/put.bin")), Pattern(3000, 5));
    std::string log = ReadFile(tree_.Path("log/ftp.log"));
    bool passive = std::string(mode) == "PASSIVE";
    // The mode is proved by the commands the server saw: one of the pair must be there and the
    // other must not. Extended commands such as EPSV or EPRT would not satisfy the second check,
    // as their names contain neither word.
    EXPECT_EQ(log.find(passive ? "PORT" : "PASV"), std::string::npos) << log;
    EXPECT_NE(log.find(passive ? "PASV" : "PORT"), std::string::npos) << log;
  }
  std::string target = tree_.Path("kept");
  WriteFile(target, "good");
  // From here on the mode is null, which leaves the choice to the client. A missing file and a
  // wrong password must both keep the old target.
  EXPECT_FALSE(HttpDownload(Url(tls, "missing").c_str(), target.c_str(), "alice", "secret", nullptr, nullptr,
                            nullptr));
  EXPECT_FALSE(
      HttpDownload(Url(tls, "get.bin").c_str(), target.c_str(), "alice", "wrong", nullptr, nullptr, nullptr));
  EXPECT_EQ(ReadFile(target), "good");
  // For FTP the check without a file includes the login: the same call is true with the right
  // password and false with the wrong one. The HTTP check sends no request at all.
  EXPECT_TRUE(HttpUpload(Url(tls, "").c_str(), "", "alice", "secret", nullptr, nullptr, nullptr));
  EXPECT_FALSE(HttpUpload(Url(tls, "").c_str(), "", "alice", "wrong", nullptr, nullptr, nullptr));
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, FtpTest, ::testing::Values(false, true));

// FTPS against Debian's vsftpd, started here on loopback with ssl_enable:
// logins and data connections are protected (AUTH TLS, PROT P), the
// server's certificate is checked against the test CA. Anonymous only (no
// system users): get.bin in the root, uploads into up/. vsftpd's own
// defaults stand, so every data connection resumes the control
// connection's TLS session (require_ssl_reuse).
class VsftpdTest : public ::testing::Test {
 protected:
  static constexpr const char* kProgram = "/usr/sbin/vsftpd";

  void SetUp() override {
    // A skip in SetUp returns at once and the test body does not run, but TearDown still does.
    if (access(kProgram, X_OK) != 0) GTEST_SKIP() << "vsftpd is not installed (scripts/install-deps.sh)";
    MakeCertificates(tree_);
    ASSERT_TRUE(Shell("mkdir -p " + tree_.Path("root/up") + " " + tree_.Path("empty") + " && chmod 777 " +
                      tree_.Path("root/up")));
    // Written before the root folder loses its write permission; afterwards an ordinary user could
    // no longer create it. Uploads then have just up/ to go to.
    WriteFile(tree_.Path("root/get.bin"), Pattern(70000, 8));
    ASSERT_TRUE(Shell("chmod 555 " + tree_.Path("root")));
    HttpSetTimeouts(5, 10);
    HttpSetTrustFile(tree_.Path("pki/ca.pem").c_str());
    Start("srv");
  }
  // Also runs after a skip, when root/ was never made, so the result of the chmod is ignored.
  // Otherwise it gives back the write permission without which the folder's entries cannot be
  // deleted.
  void TearDown() override {
    HttpSetTrustFile(nullptr);
    peer_.reset();
    (void)Shell("chmod 755 " + tree_.Path("root") + " 2>/dev/null");
  }
  // (Re)starts the server with the certificate pair `name` of pki/.
  void Start(const std::string& name) {
    // The old server ends before its configuration and log are replaced and a new port is chosen.
    peer_.reset();
    // The port is picked beforehand and written into the configuration, as vsftpd gets no port
    // file to report one through. Url() uses the new value from here on, so addresses built before
    // a restart are stale.
    port_ = ClosedPort();
    const std::string config = tree_.Path("vsftpd.conf");
    // background=NO keeps the server in the process that CPeer started, so ending that process
    // ends the server. The two force_ options make it refuse an unprotected login or data
    // connection, and log_ftp_protocol puts the commands that the tests look for into the log.
    WriteFile(config,
              "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" + std::to_string(port_) +
                  "\nbackground=NO\nrun_as_launching_user=YES\nseccomp_sandbox=NO\n"
                  "anonymous_enable=YES\nlocal_enable=NO\nno_anon_password=YES\nanon_root=" +
                  tree_.Path("root") +
                  "\nwrite_enable=YES\nanon_upload_enable=YES\nanon_umask=022\n"
                  "ssl_enable=YES\nallow_anon_ssl=YES\nforce_anon_logins_ssl=YES\n"
                  "force_anon_data_ssl=YES\nrsa_cert_file=" +
                  tree_.Path("pki/" + name + ".pem") +
                  "\nrsa_private_key_file=" + tree_.Path("pki/" + name + ".key") +
                  "\npasv_enable=YES\npasv_address=127.0.0.1\nport_enable=YES\n"
                  "connect_from_port_20=NO\nsecure_chroot_dir=" +
                  tree_.Path("empty") +
                  "\nsyslog_enable=NO\nxferlog_enable=YES\nlog_ftp_protocol=YES\nvsftpd_log_file=" +
                  tree_.Path("vsftpd.log") + "\n");
    // What Log() returns later then belongs to this server alone, which the check for a missing
    // USER command relies on.
    unlink(tree_.Path("vsftpd.log").c_str());
    peer_ = std::make_unique<CPeer>(std::vector<std::string>{kProgram, config}, "", tree_.Path("out.txt"));
    ASSERT_TRUE(Listening()) << ReadFile(tree_.Path("out.txt"));
  }
  // Waits until the server accepts a connection, for up to 200 pauses of 50 ms, about 10 seconds.
  // Each try takes a new socket, because the state of one whose connect failed is unspecified.
  bool Listening() {
    for (int i = 0; i < 200; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port_));
      const bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(fd);
      if (up) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::string Url(const std::string& name) {
    return "ftps://127.0.0.1:" + std::to_string(port_) + "/" + name;
  }
  std::string Log() { return ReadFile(tree_.Path("vsftpd.log")); }

  testsupport::TempTree tree_;
  std::unique_ptr<CPeer> peer_;
  int port_ = 0;
};

// Sends each file up and fetches the same one back. The server's own copy is compared in between,
// so two errors that cancel each other out would still be seen.
TEST_F(VsftpdTest, ProtectedDownloadAndUploadInPassiveMode) {
  struct Case {
    const char* name;
    size_t size;
  } cases[] = {{"empty.bin", 0}, {"small.bin", 1023}, {"blocks.bin", 3 * 1024}, {"large.bin", 1 << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = tree_.Path(c.name);
    WriteFile(source, Pattern(c.size, 11));
    Progress up;
    ASSERT_TRUE(HttpUpload(Url(std::string("up/") + c.name).c_str(), source.c_str(), "anonymous", "",
                           "PASSIVE", Progress::Callback, &up));
    EXPECT_EQ(ReadFile(tree_.Path(std::string("root/up/") + c.name)), Pattern(c.size, 11));
    Progress down;
    const std::string target = tree_.Path(std::string("got-") + c.name);
    ASSERT_TRUE(HttpDownload(Url(std::string("up/") + c.name).c_str(), target.c_str(), "anonymous", "",
                             "PASSIVE", Progress::Callback, &down));
    EXPECT_EQ(ReadFile(target), Pattern(c.size, 11));
    // The empty file has no last progress call to look at.
    if (c.size > 0) {
      ASSERT_FALSE(down.calls.empty());
      EXPECT_EQ(down.calls.back(), std::make_pair(uint64_t{c.size}, uint64_t{c.size}));
    }
  }
  Progress p;
  const std::string target = tree_.Path("got.bin");
  ASSERT_TRUE(HttpDownload(Url("get.bin").c_str(), target.c_str(), "anonymous", "", "PASSIVE",
                           Progress::Callback, &p));
  EXPECT_EQ(ReadFile(target), Pattern(70000, 8));
  // The login went under TLS and every data connection was protected.
  const std::string log = Log();
  // The patterns start with the quotation mark that opens a logged command, so the same word
  // inside a reply or a path does not match.
  EXPECT_NE(log.find("\"AUTH "), std::string::npos) << log;
  EXPECT_NE(log.find("\"PROT P\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"PASV\""), std::string::npos) << log;
  EXPECT_EQ(log.find("\"PORT "), std::string::npos) << log;
  EXPECT_NE(log.find("OK UPLOAD"), std::string::npos) << log;
  EXPECT_NE(log.find("OK DOWNLOAD"), std::string::npos) << log;
  // A connection check without a file.
  EXPECT_TRUE(HttpUpload(Url("").c_str(), "", "anonymous", "", "PASSIVE", nullptr, nullptr));
}

// Each case must answer false and leave the local target alone, whether the server refuses the
// file, the folder or the user.
TEST_F(VsftpdTest, RefusalsKeepTheTargetAndWriteNothing) {
  const std::string target = tree_.Path("kept");
  struct Case {
    const char* name;
    // Built from the port of the running server, which is why the table stands in the test and not
    // outside it.
    std::string url;
    const char* user;
    bool upload;
  } cases[] = {
      {"a missing file", Url("missing.bin"), "anonymous", false},
      {"a user the server does not take", Url("get.bin"), "alice", false},
      {"an upload into a folder that is not there", Url("none/put.bin"), "anonymous", true},
      {"a connection check as a refused user", Url(""), "alice", true},
  };
  const std::string source = tree_.Path("source.bin");
  WriteFile(source, Pattern(2000, 12));
  for (const Case& c : cases) {
    // Written again for each case, so damage done by one does not show up as a failure of the
    // next.
    WriteFile(target, "good");
    if (c.upload) {
      // The bare address marks the connection check, which takes an empty file name; the other
      // upload sends the real source.
      EXPECT_FALSE(HttpUpload(c.url.c_str(), std::string(c.url == Url("") ? "" : source).c_str(), c.user,
                              "secret", "PASSIVE", nullptr, nullptr))
          << c.name;
    } else {
      EXPECT_FALSE(HttpDownload(c.url.c_str(), target.c_str(), c.user, "secret", "PASSIVE", nullptr, nullptr))
          << c.name;
    }
    EXPECT_EQ(ReadFile(target), "good") << c.name;
  }
  // The refused upload must not have created the missing folder on the server either.
  EXPECT_FALSE(Shell("test -e " + tree_.Path("root/none")));
}

TEST_F(VsftpdTest, AServerTheTestCaDidNotSignIsRefused) {
  // Replaces the server that SetUp started. Its certificate names the right address but signs
  // itself, while the trusted file is still the test CA.
  Start("bad");
  const std::string target = tree_.Path("kept");
  WriteFile(target, "good");
  EXPECT_FALSE(
      HttpDownload(Url("get.bin").c_str(), target.c_str(), "anonymous", "", "PASSIVE", nullptr, nullptr));
  EXPECT_EQ(ReadFile(target), "good");
  EXPECT_FALSE(HttpUpload(Url("").c_str(), "", "anonymous", "", "PASSIVE", nullptr, nullptr));
  // TLS failed before the login.
  EXPECT_EQ(Log().find("\"USER "), std::string::npos) << Log();
}

class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeCertificates(tree_);
    // Put beside the certificates because s_server with -WWW serves files from its current folder,
    // and the command changes to pki/.
    WriteFile(tree_.Path("pki/page.bin"), Pattern(4000, 6));
    HttpSetTimeouts(5, 10);
  }
  void TearDown() override { HttpSetTrustFile(nullptr); }
  int Serve(const char* cert, const char* key) {
    // exec replaces the shell with openssl, so the process that CPeer holds is the server itself.
    // Port 0 lets the system choose.
    std::vector<std::string> argv{"/bin/sh", "-c",
                                  "cd " + tree_.Path("pki") +
                                      " && exec openssl s_server -accept 127.0.0.1:0 -cert " + cert +
                                      " -key " + key + " -WWW 2>&1"};
    // One file is both the captured output and the place to look for the port, as s_server
    // announces the address it accepts on there.
    peer_ = std::make_unique<CPeer>(argv, tree_.Path("out.txt"), tree_.Path("out.txt"));
    return peer_->Port(true);
  }
  testsupport::TempTree tree_;
  std::unique_ptr<CPeer> peer_;
};

TEST_F(HttpsTest, ATrustedServerAnswersAndAnUntrustedOneDoesNot) {
  HttpSetTrustFile(tree_.Path("pki/ca.pem").c_str());
  int port = Serve("srv.pem", "srv.key");
  ASSERT_GT(port, 0);
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/page.bin";
  std::string target = tree_.Path("got.bin");
  // Must succeed first: it shows that server and page are fine, so the refusal below can be put
  // down to the missing CA.
  ASSERT_TRUE(HttpDownload(url.c_str(), target.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(ReadFile(target), Pattern(4000, 6));
  // Without the test CA the same server is a stranger.
  HttpSetTrustFile(nullptr);
  EXPECT_FALSE(
      HttpDownload(url.c_str(), tree_.Path("no.bin").c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
}

TEST_F(HttpsTest, ASelfSignedServerIsRefused) {
  HttpSetTrustFile(tree_.Path("pki/ca.pem").c_str());
  int port = Serve("bad.pem", "bad.key");
  ASSERT_GT(port, 0);
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/page.bin";
  std::string target = tree_.Path("kept");
  WriteFile(target, "good");
  EXPECT_FALSE(HttpDownload(url.c_str(), target.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(ReadFile(target), "good");
  // For https the check without a file includes the handshake, so a server that is not trusted
  // fails it although its port is open.
  EXPECT_FALSE(HttpUpload(url.c_str(), "", nullptr, nullptr, nullptr, nullptr, nullptr));
}

// Taken apart, a URL gives host, path without its leading slash, service, port and flags. The
// prefix may be in upper or lower case. The secure forms keep the service of the plain ones and
// add a flag, and a missing port is filled in, as 443 for https or 21 for ftp.
TEST(HttpParseUrl, PrefixesPortsAndPaths) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    const char* path;
    HttpService service;
    uint16_t port;
    uint32_t flags;
  };
  const uint32_t r = kHttpFlagReload, s = kHttpFlagSecure, b = kHttpFlagBinary;
  // The refused ones have an unknown scheme, a port above 65535, a colon without a port, no host,
  // a user name before the host, and a blank in the path.
  const Case cases[] = {
      {"HTTP://example.org:8080/dir/file.txt", true, "example.org", "dir/file.txt", HttpService::kHttp, 8080,
       r},
      {"https://h/", true, "h", "", HttpService::kHttp, 443, r | s},
      {"ftp://h/a", true, "h", "a", HttpService::kFtp, 21, r | b},
      {"FtPs://h:2121", true, "h", "", HttpService::kFtp, 2121, r | s | b},
      {"gopher://h/", false, "", "", HttpService::kHttp, 0, 0},
      {"http://h:99999/", false, "", "", HttpService::kHttp, 0, 0},
      {"http://h:/", false, "", "", HttpService::kHttp, 0, 0},
      {"http:///x", false, "", "", HttpService::kHttp, 0, 0},
      {"http://user@h/x", false, "", "", HttpService::kHttp, 0, 0},
      {"http://h/a b", false, "", "", HttpService::kHttp, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    char host[kHttpHostSize] = "", path[kHttpPathSize] = "";
    HttpService service = HttpService::kHttp;
    uint16_t port = 0;
    uint32_t flags = 0;
    ASSERT_EQ(HttpParseUrl(c.url, host, path, &service, &port, &flags), c.ok);
    // After a refusal the outputs carry no promise, so they are not compared.
    if (!c.ok) continue;
    EXPECT_STREQ(host, c.host);
    EXPECT_STREQ(path, c.path);
    EXPECT_EQ(service, c.service);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(flags, c.flags);
  }
  // A host of 260 characters has to be refused and not cut short, as a cut name would be a
  // different host.
  std::string longHost = "http://" + std::string(260, 'h') + "/";
  char host[kHttpHostSize], path[kHttpPathSize];
  HttpService service;
  uint16_t port;
  uint32_t flags = 0;
  EXPECT_FALSE(HttpParseUrl(longHost.c_str(), host, path, &service, &port, &flags));
  EXPECT_TRUE(HttpSetPassive("PASSIVE", &flags));
  // Compares the whole value, so it also shows that the refused parse just before has set no flag.
  EXPECT_EQ(flags, kHttpFlagPassive);
  flags = 0;
  HttpSetPassive("active", &flags);
  EXPECT_EQ(flags, 0u);
}

// The header name is matched in either case, and a tab after the colon is accepted. Zero stands
// for another status, a missing length or a line that cannot be read, so a caller cannot tell
// these from an announced length of 0.
TEST(HttpGetContentLength, OnlyA200AnswerCounts) {
  const std::pair<const char*, uint64_t> cases[] = {
      {"HTTP/1.0 200 OK\r\nContent-Length: 1025\r\n\r\n", 1025},
      {"HTTP/1.1 200 OK\r\ncontent-length:\t7\r\n\r\n", 7},
      {"HTTP/1.0 404 Not Found\r\nContent-Length: 9\r\n\r\n", 0},
      {"HTTP/1.0 200 OK\r\n\r\n", 0},
      {"HTTP/2 200\r\nContent-Length: 5\r\n", 0},
      {"HTTP/1.0 200", 0},
  };
  for (auto& [text, want] : cases) EXPECT_EQ(HttpGetContentLength(text, strlen(text)), want) << text;
}

}  // namespace
