// A card for profile tests: the files of a card image (as
// tests/card/pkcs15_oracle.py lists them), read as a driver reads them, and
// a record of the PIN commands and application selections it was sent.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "p11/card/card.h"
#include "tests/card/pkcs15_describe.h"
#include "tests/common/crypto_oracle.h"

// Answers a driver's calls from memory. A test fills the public members, usually files from
// Files(), runs the code under test and then looks at selectedAids, reads and verified.
// SetApplicationPath changes how later reads find their file, because Resolve puts that path
// before short file ids.
class CImageCard : public CCard {
 public:
  explicit CImageCard(CReader* reader = nullptr) : CCard(reader) {}

  // "files <image>" or "files two-pin" of the oracle.
  static std::map<std::string, std::vector<uint8_t>> Files(const std::string& image) {
    std::string text =
        oracle::Run({"/usr/bin/python3", VRN_SOURCE_DIR "/tests/card/pkcs15_oracle.py", "files", image});
    std::map<std::string, std::vector<uint8_t>> files;
    size_t position = 0;
    // Each line is a file name, a space and the contents in hex. Lines without a space are
    // skipped, a repeated name keeps its last contents, and a last line without a newline is still
    // taken.
    while (position < text.size()) {
      size_t end = text.find('\n', position);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(position, end - position);
      size_t space = line.find(' ');
      if (space != std::string::npos)
        files[line.substr(0, space)] = pkcs15test::Bytes(line.substr(space + 1));
      position = end + 1;
    }
    return files;
  }

  std::map<std::string, std::vector<uint8_t>> files;
  std::vector<std::string> selectedAids;
  // Resolved names in call order, including those of files that don't exist.
  std::vector<std::string> reads;
  std::vector<std::string> verified;  // the formatted PIN bytes in hex
  // Keyed by PIN reference; a reference not listed reports 3 tries.
  std::map<uint8_t, uint32_t> triesLeft;
  std::string serial = "000000000000000";
  // Lower-case hex, since SelectAid compares with the output of Hex. While the list is empty,
  // every selection is refused.
  std::vector<std::string> acceptedAids;

  CK_RV SetApplicationPath(const uint8_t* path, size_t length) override {
    application_ = pkcs15test::Hex(DerValue{path, length});
    return CKR_OK;
  }
  CK_RV SelectAid(const uint8_t* aid, size_t length) override {
    std::string hex = pkcs15test::Hex(DerValue{aid, length});
    // Recorded before the check, so refused selections are listed too.
    selectedAids.push_back(hex);
    for (const std::string& accepted : acceptedAids) {
      if (accepted == hex) return CKR_OK;
    }
    return CKR_DEVICE_ERROR;
  }
  // data.count is the buffer's capacity on entry and the number of bytes copied on return. The
  // smallest limit wins: with a 100-byte file, index 20, TLVs of 34 bytes and room for 32, n goes
  // from 80 to 34 to 32.
  CK_RV Read(const CardPath& path, DataBlob& data, PinRecord&, uint32_t tlvCount) override {
    std::string name = Resolve(path);
    reads.push_back(name);
    auto file = files.find(name);
    if (file == files.end()) return CKR_DEVICE_ERROR;
    const std::vector<uint8_t>& bytes = file->second;
    // An index at or past the end is clamped, so the read succeeds with zero bytes.
    size_t offset = path.index < bytes.size() ? path.index : bytes.size();
    size_t n = bytes.size() - offset;
    if (tlvCount > 0) {
      size_t tlvs = GetTlvLength(bytes.data() + offset, n, tlvCount);
      if (tlvs < n) n = tlvs;
    }
    if (n > data.count) n = data.count;
    std::memcpy(data.data, bytes.data() + offset, n);
    data.count = static_cast<uint32_t>(n);
    return CKR_OK;
  }
  uint32_t GetPinTriesLeft(const PinRecord& pin) override {
    auto found = triesLeft.find(pin.reference);
    return found == triesLeft.end() ? 3 : found->second;
  }
  // Accepts any PIN and leaves triesLeft as it is; a test judges the PIN by the recorded bytes.
  CK_RV VerifyPin(PinRecord& pin) override {
    verified.push_back(pkcs15test::Hex(DerValue{pin.pin, pin.length}));
    return CKR_OK;
  }
  // Writes no terminating zero, so the caller has to go by *length.
  CK_RV GetSerialNumber(char* text, size_t* length) override {
    if (*length < serial.size()) return CKR_BUFFER_TOO_SMALL;
    std::memcpy(text, serial.data(), serial.size());
    *length = serial.size();
    return CKR_OK;
  }

 private:
  // Gives the key into files, in upper case as the lookup needs. Four digits are a two-byte file
  // id and are taken relative to the application: with 3F005015 set, 4401 becomes 3F0050154401.
  // Longer paths, and short ones while no application is set, are used as they are.
  std::string Resolve(const CardPath& path) const {
    std::string hex = pkcs15test::Hex(DerValue{path.bytes(), path.size()});
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (hex.size() == 4 && !application_.empty()) {
      std::string app = application_;
      for (char& c : app) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return app + hex;
    }
    return hex;
  }

  // Hex of the last path given to SetApplicationPath; while empty, Resolve adds no prefix.
  std::string application_;
};
