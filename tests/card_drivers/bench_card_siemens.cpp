// The CardOS driver on the bench's real stack with the simulated CardOS
// card: after the officer's challenge-response, a key generated on the card
// and then read back is the key the simulator holds, and it signs. Runs
// inside tests/sim/harness with cards/cardos.json.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/base/brand.h"
#include "p11/card/card_settings.h"
#include "p11/card/drivers/card_siemens.h"
#include "p11/card/reader_pcsc.h"
#include "tests/support/scripted_reader.h"

using testsupport::CScriptedReader;

namespace {

std::string RunCommand(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The modulus and public exponent of the key file 5015/fid as the simulator
// holds it, in hexadecimal ("n e").
std::string SimulatorKey(const std::string& fid) {
  return RunCommand(
      "simctl dump | /usr/bin/python3 -c \"import json,sys\n"
      "from Cryptodome.PublicKey import RSA\n"
      "d=json.load(sys.stdin)\n"
      "app=[c for c in d['mf']['children'] if c['fid']=='5015'][0]\n"
      "k=RSA.import_key([c for c in app['children'] if c['fid']=='" +
      fid +
      "'][0]['pem'])\n"
      "print('%X %X' % (k.n, k.e))\"");
}

TEST(CardOsBench, AKeyGeneratedOnTheCardIsReadBackAndSigns) {
  const char* name = std::getenv("SIM_READER0");
  ASSERT_NE(name, nullptr) << "run through tests/sim/harness";
  BrandInitializeFrom("/usr/lib/vrn/vrn.so");
  CardSettingsGet().ResetDefaults();
  CReaderPCSC reader(name);
  ASSERT_TRUE(reader.Initialize());
  ASSERT_TRUE(reader.CheckCardPresent());
  reader.BeginUse(true);
  uint8_t atr[36];
  size_t atrLength = sizeof atr;
  ASSERT_EQ(reader.ConnectAndOpenCard(atr, &atrLength), CKR_OK);
  CCardSiemens card(&reader, atr, atrLength);
  EXPECT_EQ(card.versionMinor(), 30);

  // Files are created after the officer's key only.
  PinRecord so;
  const std::vector<uint8_t> soKey = CScriptedReader::Bytes("00112233445566778899AABBCCDDEEFF");
  so.Set(kPinBitSo, soKey.data(), soKey.size());
  const uint8_t app[] = {0x3F, 0x00, 0x50, 0x15};
  ASSERT_EQ(card.Select(CardPath(app, sizeof app)), CKR_OK);
  ASSERT_EQ(card.VerifyPin(so), CKR_OK);

  CardKeyRecord key;
  key.generateOnCard = 1;
  key.modulusBits = 1024;
  const uint8_t e[] = {0x01, 0x00, 0x01};
  key.publicExponent.Set(e, sizeof e);
  const uint8_t access[kFileAccessCount] = {0xFF, 0xFF, 0x01, 0x80, 0x80};
  const uint8_t keyPath[] = {0x3F, 0x00, 0x50, 0x15, 0x4B, 0x02};
  const CardPath path(keyPath, sizeof keyPath);
  PinRecord none;
  ASSERT_EQ(card.CreateKey(key, access, none, path), CKR_OK);
  const std::string generated = CScriptedReader::Hex(key.modulus.value, key.modulus.length) + " " +
                                CScriptedReader::Hex(key.publicExponent.value, key.publicExponent.length);
  const std::string held = SimulatorKey("4B02");
  EXPECT_EQ(key.modulusBits, 1024u);
  EXPECT_EQ(generated, held.substr(0, held.find(' ')) + " 010001");

  // Read again on its own, it is the same key.
  CardKeyRecord again;
  ASSERT_EQ(card.ReadKey(path, again), CKR_OK);
  EXPECT_EQ(CScriptedReader::Hex(again.modulus.value, again.modulus.length),
            CScriptedReader::Hex(key.modulus.value, key.modulus.length));

  // The new key signs a PKCS #1 block after the user's PIN (its use rule).
  PinRecord user;
  const uint8_t pin[8] = {'1', '2', '3', '4', 0, 0, 0, 0};
  user.Set(kPinBitUser1, pin, sizeof pin);
  user.reference = 1;
  std::vector<uint8_t> block =
      CScriptedReader::Bytes("0001" + std::string(180, 'F') + "00" + std::string(70, 'A'));
  ASSERT_EQ(block.size(), 128u);
  uint8_t out[128];
  DataBlob in{static_cast<uint32_t>(block.size()), block.data()};
  DataBlob signature{sizeof out, out};
  ASSERT_EQ(card.Sign(CKM_RSA_X_509, path, user, in, signature), CKR_OK);
  ASSERT_EQ(signature.count, 128u);
  // Raw RSA with the simulator's public key gives the block back.
  const std::string check =
      RunCommand("/usr/bin/python3 -c \"print('%0256X' % pow(0x" + CScriptedReader::Hex(out, 128) +
                 ", 65537, 0x" + held.substr(0, held.find(' ')) + "))\"");
  EXPECT_EQ(check, CScriptedReader::Hex(block.data(), block.size()));
  reader.EndUse();
}

}  // namespace
