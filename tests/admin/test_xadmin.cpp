// The application object against the stand-in main library: the command
// line, the [Dialog] sizes as Python's configparser reads them back, the
// locked plug-in calls and their copies, and the certificate enumeration
// against openssl's view of the same certificate.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "admin/xadmin.h"
#include "common/base/config.h"
#include "common/base/encode.h"
#include "platform/process.h"
#include "tests/admin/admin_fixture.h"

namespace {

using admintest::HasLine;
using admintest::Shell;
using admintest::StubTree;

TEST(AdminCommandLineTest, ModesAndTheirOrder) {
  const struct {
    const char* line;
    AdminMode mode;
    int operation;
    const char* file;
    int slot;
  } cases[] = {
      {"", AdminMode::kWindow, 0, "", 0},
      {"-install", AdminMode::kEndAtOnce, 0, "", 0},
      {"-admin 101 -uninstall", AdminMode::kEndAtOnce, 0, "", 0},
      {"-admin 4 -install", AdminMode::kEndAtOnce, 0, "", 0},
      {"-settings", AdminMode::kSettings, 0, "", 0},
      {"-sign \"/tmp/a b/c.txt\"", AdminMode::kFileOperation, 1, "/tmp/a b/c.txt", 0},
      {"-verify /tmp/s.p7s", AdminMode::kFileOperation, 2, "/tmp/s.p7s", 0},
      {"-encrypt x.txt", AdminMode::kFileOperation, 3, "x.txt", 0},
      {"-decrypt x.p7m", AdminMode::kFileOperation, 4, "x.p7m", 0},
      {"-sign", AdminMode::kWindow, 0, "", 0},
      {"-admin 101", AdminMode::kWindow, 0, "", 101},
      {"-admin", AdminMode::kWindow, 0, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const AdminCommandLine line = AdminParseCommandLine(c.line);
    EXPECT_EQ(line.mode, c.mode);
    EXPECT_EQ(line.operation, c.operation);
    EXPECT_EQ(line.file, c.file);
    EXPECT_EQ(line.adminSlot, c.slot);
  }
}

// The program's arguments as the shell hands them over, joined as the
// program joins them: a path the user put in quotes of its own (a Windows
// habit) is the file of its operation, as a path in one word is.
TEST(AdminCommandLineTest, APathTheUserQuotedIsTheFileOfItsOperation) {
  const struct {
    std::vector<std::string> arguments;
    int operation;
    const char* file;
  } cases[] = {
      {{"-sign", "\"a b\""}, 1, "a b"},
      {{"-sign", "a b"}, 1, "a b"},
      {{"-verify", "\"/tmp/x y.p7s\""}, 2, "/tmp/x y.p7s"},
      {{"-decrypt", "\"c.p7m\""}, 4, "c.p7m"},
  };
  for (const auto& c : cases) {
    const std::string line = platform::JoinCommandText(c.arguments);
    SCOPED_TRACE(line);
    const AdminCommandLine parsed = AdminParseCommandLine(line.c_str());
    EXPECT_EQ(parsed.mode, AdminMode::kFileOperation);
    EXPECT_EQ(parsed.operation, c.operation);
    EXPECT_EQ(parsed.file, c.file);
  }
}

// [Dialog] of the user file as configparser reads it: "key=value" lines.
std::string DialogSection(const std::string& userFile) {
  const std::string command =
      "python3 -c \"import configparser,sys; p=configparser.RawConfigParser(); "
      "p.optionxform=str; p.read(sys.argv[1]); "
      "[print(k+'='+v) for k,v in (p['Dialog'].items() if p.has_section('Dialog') "
      "else [])]\" '" +
      userFile + "'";
  return Shell(command);
}

std::string UserFile() {
  char path[512] = {};
  ConfigGetPath(ConfigFile::User, path, sizeof path);
  return path;
}

TEST(AdminSizesTest, BoundedWhenLoadedAndOnlyAboveFiftySaved) {
  StubTree tree(nullptr);
  testsupport::WriteConfigFile(false,
                               "[Dialog]\nWidthColumnComp0=700\nWidthColumnComp1=5\nWidthColumnCert0=300\n"
                               "WidthColumnData1=90\nWidth=" +
                                   std::to_string(AdminPackSize(30, 20)) + "\n");
  {
    CAdminApp app;
    app.LoadSizes();
    EXPECT_EQ(app.Size(kSizeColumnComp0), 500);
    EXPECT_EQ(app.Size(kSizeColumnComp1), 20);
    EXPECT_EQ(app.Size(kSizeColumnCert0), 300);
    EXPECT_EQ(app.Size(kSizeColumnCert1), 260);  // default
    EXPECT_EQ(app.Size(kSizeColumnToken3), 150);
    // Packed sizes are not bounded.
    EXPECT_EQ(AdminPackedWidth(app.Size(kSizeWidth)), 30);
    EXPECT_EQ(AdminPackedHeight(app.Size(kSizeWidth)), 20);
    EXPECT_EQ(AdminPackedWidth(app.Size(kSizeWidthList)), 101);
    EXPECT_EQ(AdminPackedHeight(app.Size(kSizeWidthList)), 325);
    // A column dragged to 40 pixels, one to 51; the destructor saves.
    app.SetSize(kSizeColumnData1, 40);
    app.SetSize(kSizeColumnData0, 51);
  }
  const std::string saved = DialogSection(UserFile());
  // Comp1 was bounded to 20, Data1 dragged to 40: neither is saved, the
  // stored values stay.
  for (const std::string& line : std::vector<std::string>{
           "WidthColumnComp0=500", "WidthColumnComp1=5", "WidthColumnData1=90", "WidthColumnData0=51",
           "WidthColumnCert1=260", "WidthView=" + std::to_string(AdminPackSize(480, 325))}) {
    EXPECT_NE(saved.find(line + "\n"), std::string::npos) << line << "\n" << saved;
  }
  // The window's packed 30 x 20 is above 50 as a number and so saved.
  EXPECT_NE(saved.find("Width=" + std::to_string(AdminPackSize(30, 20)) + "\n"), std::string::npos) << saved;

  // Read again: the values saved come back.
  CAdminApp again;
  again.LoadSizes();
  EXPECT_EQ(again.Size(kSizeColumnData1), 90);
  EXPECT_EQ(again.Size(kSizeColumnData0), 51);
}

TEST(AdminSizesTest, TheTraceFileComesFromTheConfiguration) {
  StubTree tree(nullptr);
  const std::string trace = tree.Path("own-trace.txt");
  testsupport::WriteConfigFile(true,
                               "[Install]\nDirectory=" + tree.Install() + "\n[Trace]\nFile=" + trace + "\n");
  CAdminApp app;
  app.LoadSizes();
  app.Invoke("About");
  EXPECT_NE(testsupport::ReadFile(trace).find("Web - Invoke About"), std::string::npos);
}

TEST(AdminAccessTest, WrappersAndTheirResults) {
  StubTree tree;
  tree.Script("get Empty=\nget LoggedIn=TRUE\nget ActiveSlot=101\ninvoke Login=5\n");
  CAdminApp app;
  ASSERT_EQ(app.Initialize(), 0);
  EXPECT_EQ(app.GetProperty("Empty"), std::nullopt);
  EXPECT_EQ(app.EnumProperty("Token", 0), std::nullopt);
  EXPECT_EQ(app.GetActiveSlot(), 101);
  // Only exactly "true" is logged in.
  EXPECT_FALSE(app.IsLoggedIn());
  tree.Script("get LoggedIn=true\ninvoke Login=5\n");
  EXPECT_TRUE(app.IsLoggedIn());
  EXPECT_EQ(app.Login(), 5);

  tree.TakeLog();
  EXPECT_FALSE(app.SetActiveSlot(0));
  EXPECT_TRUE(app.SetActiveSlot(-1));
  EXPECT_TRUE(tree.TakeLog().empty());
  EXPECT_TRUE(app.SetActiveSlot(4));
  app.SetConfig(true, "Trace", "File", "/x");
  app.SetConfigInt(false, "Smart Card Reader", "Detect", 45);
  app.GetConfig(true, "Links", "Mail");
  EXPECT_EQ(tree.TakeLog(),
            (std::vector<std::string>{
                "PlgSetProperty handle=1 name='ActiveSlot' value='4' length=1",
                "PlgSetProperty handle=1 name='ConfigLocal:Trace:File' value='/x' length=2",
                "PlgSetProperty handle=1 name='ConfigGlobal:Smart Card Reader:Detect' value='45' "
                "length=2",
                "PlgGetProperty handle=1 name='ConfigLocal:Links:Mail'",
            }));
}

TEST(AdminAccessTest, EncodedPropertiesTakeExactlyTheirLength) {
  StubTree tree;
  CAdminApp app;
  ASSERT_EQ(app.Initialize(), 0);
  // The bytes after the length are not the value's: no terminator is read.
  // (One line: the stand-in logs a call a line.)
  const std::string buffer = "-----BEGIN CERTIFICATE----- MIIB -----END CERTIFICATE-----GARBAGE";
  const size_t pemLength = buffer.size() - 7;
  const struct {
    const char* name;
    std::string data;
    size_t length;
    std::string passed;
  } cases[] = {
      {"Certificate", buffer, pemLength, buffer.substr(0, pemLength)},
      {"certificate", "MIIBxyz", 4, "MIIB"},
      {"CKA_VALUE", "MIIBxyz", 4, "TUlJQg=="},
      {"Certificate", std::string("\x30\x82\x01\x00", 4), 4, "MIIBAA=="},
      {"TokenData", "abc", 3, "YWJj"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + std::string(" ") + c.passed);
    tree.TakeLog();
    app.SetEncodedProperty(c.name, reinterpret_cast<const uint8_t*>(c.data.data()), c.length);
    const std::vector<std::string> log = tree.TakeLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "PlgSetProperty handle=1 name='" + std::string(c.name) + "' value='" + c.passed +
                          "' length=" + std::to_string(c.passed.size()));
  }
  app.SetEncodedProperty("Certificate", reinterpret_cast<const uint8_t*>("M"), 0);
  EXPECT_TRUE(tree.TakeLog().empty());
}

TEST(AdminAccessTest, CallsFromTwoThreadsNeverMeetInTheLibrary) {
  StubTree tree;
  tree.Script("slow 2\nget Name=value\n");
  CAdminApp app;
  ASSERT_EQ(app.Initialize(), 0);
  auto worker = [&app] {
    for (int i = 0; i < 25; ++i) {
      EXPECT_EQ(app.GetProperty("Name"), std::optional<std::string>("value"));
      app.EnumProperty("Certificate", i);
    }
  };
  std::thread first(worker), second(worker);
  first.join();
  second.join();
  const std::vector<std::string> log = tree.LogLines();
  EXPECT_EQ(log.size(), 1u + 100u);
  for (const std::string& line : log) EXPECT_EQ(line.rfind("OVERLAP", 0), std::string::npos) << line;
}

// A certificate made by openssl in the tree; its DER and openssl's subject.
struct Made {
  std::vector<uint8_t> der;
  std::string subject;
};

Made MakeCertificate(const StubTree& tree, const std::string& subject) {
  const std::string dir = tree.Path("");
  Shell("cd '" + dir + "' && openssl req -x509 -newkey rsa:1024 -nodes -keyout k.pem -subj '" + subject +
        "' -days 2 -outform DER -out c.der 2>/dev/null");
  Made made;
  const std::string der = testsupport::ReadFile(dir + "c.der");
  made.der.assign(der.begin(), der.end());
  made.subject = Shell("openssl x509 -inform DER -in '" + dir + "c.der' -noout -subject -nameopt multiline");
  return made;
}

TEST(AdminAccessTest, GetCertificateGivesTheItemWithItsBaseSlot) {
  StubTree tree;
  const Made made = MakeCertificate(tree, "/CN=Ada Lovelace/O=Analytical Engines");
  ASSERT_FALSE(made.der.empty());
  ASSERT_NE(made.subject.find("commonName                = Ada Lovelace"), std::string::npos) << made.subject;
  char* base64 = nullptr;
  ASSERT_GT(Base64EncodeAlloc(&base64, made.der.data(), made.der.size()), 0);
  tree.Script("enum Certificate 0=4;5;0a0b;Ada Lovelace;CN=Issuer;CN=Ada Lovelace;" + std::string(base64) +
              "\nenum Certificate 1=no separator\nenum Certificate 2=4;5;x;Bad;i;s;@@@@\n");
  std::free(base64);

  CAdminApp app;
  ASSERT_EQ(app.Initialize(), 0);
  std::string name;
  CertItemPtr item = app.GetCertificate(0, 0x40, true, &name);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(name, "Ada Lovelace");
  EXPECT_EQ(item->slot, 4u);
  char display[256] = {};
  ASSERT_TRUE(CertItemGetDisplayName(item.get(), display, sizeof display));
  // The item's own name is the subject's common name and organisation.
  EXPECT_EQ(std::string(display).rfind("Ada Lovelace", 0), 0u) << display;
  const uint8_t* der = nullptr;
  size_t length = 0;
  ASSERT_TRUE(CertItemGetEncoding(item.get(), &der, &length));
  EXPECT_EQ(std::vector<uint8_t>(der, der + length), made.der);

  EXPECT_EQ(app.GetCertificate(1, 0x40, true, nullptr), nullptr);
  EXPECT_EQ(app.GetCertificate(2, 0x40, true, nullptr), nullptr);
  EXPECT_EQ(app.GetCertificate(3, 0x40, true, nullptr), nullptr);
  // The filters are set for index 0 only.
  const std::vector<std::string> log = tree.LogLines();
  EXPECT_TRUE(HasLine(log, "PlgSetProperty handle=1 name='KeyUsage' value='64' length=2"));
  EXPECT_TRUE(HasLine(log, "PlgSetProperty handle=1 name='Other' value='1' length=1"));
  EXPECT_TRUE(HasLine(log, "PlgSetProperty handle=1 name='AllowExternalCert' value='1' length=1"));
  EXPECT_EQ(
      std::count_if(log.begin(), log.end(),
                    [](const std::string& l) { return l.find("name='KeyUsage'") != std::string::npos; }),
      1);

  // On the global object, as the search threads call it.
  ASSERT_EQ(TheAdminApp(), &app);
  EXPECT_NE(AdminGetCertificate(0, 0, false, nullptr), nullptr);
  EXPECT_TRUE(HasLine(tree.LogLines(), "PlgSetProperty handle=1 name='Other' value='0' length=1"));
}

TEST(AdminAccessTest, WithoutAnApplicationObjectTheGlobalsAnswerNothing) {
  StubTree tree(nullptr);
  EXPECT_EQ(TheAdminApp(), nullptr);
  EXPECT_FALSE(AdminSetActiveSlot(4));
  EXPECT_EQ(AdminGetActiveSlot(), 0);
  EXPECT_EQ(AdminGetCertificate(0, 0, false, nullptr), nullptr);
  // Without a main library every read is none and every command 1.
  CAdminApp app;
  EXPECT_EQ(app.Initialize(), 1);
  EXPECT_EQ(app.GetProperty("Version"), std::nullopt);
  EXPECT_EQ(app.Invoke("About"), 1);
  EXPECT_EQ(app.GetCertificate(0, 0, false, nullptr), nullptr);
}

}  // namespace
