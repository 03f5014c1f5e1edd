// The plug-in object's encrypted-drive part: the drive module's table, the
// drive properties and the "Crypt" commands.
#pragma once

#include <cstdint>
#include <string>

#include "main/plg/crypt_driver.h"
#include "main/plg/plg_part.h"
#include "main/secret_text.h"

class CPlgCrypt : public CPlgPart {
 public:
  // Loads the drive module when [Crypt] Name is set.
  explicit CPlgCrypt(CPlgPartHost& host);
  ~CPlgCrypt() override;

  void SetProperty(const char* name, const char* value) override;
  // "CryptName" and "CryptAvailableDrives".
  const char* GetProperty(const char* name) override;
  // The drive record of [Crypt] key index + 1.
  const char* EnumProperty(const char* name, int index) override;
  // Every "Crypt" command: the driver's answer, or 6 (CKR_FUNCTION_FAILED)
  // when the drive module or the operation is not there.
  int32_t Invoke(const char* command) override;
  // The drive properties go; the module stays.
  void Clear() override;

  bool Loaded() const { return module_ != nullptr; }
  int32_t Drive() const { return drive_; }

 private:
  void LoadDriver();
  // Opens, verifies and loads the library at the path; false (traced) when
  // it is missing, unsigned or does not load.
  bool LoadLibraryAt(const std::string& path);
  void UnloadDriver();
  void UnloadLibrary();

  void* module_ = nullptr;
  CryptDriverTable table_{};
  std::string driveName_;
  std::string result_;
  int32_t drive_ = 0;
  int32_t size_ = 0;
  CSecretText password_;
  std::string path_;
  std::string name_;
  std::string keyId_;
  bool quick_ = true;
};
