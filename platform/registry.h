// The suite's own registry: one text file per root ("hive") in the registry
// editor's REGEDIT4 syntax, machine roots in the machine folder and user
// roots in the user folder. Keys and value names compare without regard to
// case (ASCII). Every change is a locked read-modify-write that replaces the
// file atomically, so concurrent writers lose nothing and a failed write
// leaves the old file in place.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class RegistryRoot { ClassesRoot, CurrentUser, LocalMachine, Users };

// Results: the Windows error numbers callers of a registry expect.
inline constexpr int32_t kRegistryOk = 0;
inline constexpr int32_t kRegistryNotFound = 2;           // key or value missing
inline constexpr int32_t kRegistryAccessDenied = 5;       // hive or its folder not writable
inline constexpr int32_t kRegistryInvalidData = 13;       // hive file unreadable as a hive
inline constexpr int32_t kRegistryInvalidParameter = 87;  // bad key path, name or value
inline constexpr int32_t kRegistryMoreData = 234;         // caller's buffer too small
inline constexpr int32_t kRegistryCantRead = 1012;
inline constexpr int32_t kRegistryCantWrite = 1013;

// Value types (the numbers of REG_NONE, REG_SZ, REG_EXPAND_SZ, REG_BINARY,
// REG_DWORD). Other type numbers are kept as they are, stored as hex(n).
inline constexpr uint32_t kRegNone = 0;
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegExpandSz = 2;
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegDword = 4;

// "HKEY_LOCAL_MACHINE" and so on.
const char* RegistryRootName(RegistryRoot root);

// One change of a batch (CRegistry::Apply).
struct RegistryChange {
  enum class Kind { SetValue, DeleteValue, DeleteKey, DeleteTree };
  Kind kind;
  RegistryRoot root;
  std::string path;
  std::string name;   // SetValue, DeleteValue
  uint32_t type = 0;  // SetValue
  std::vector<uint8_t> data;
};

// A key path is a '\'-separated list of key names below the root; the empty
// path is the root itself. Names hold no control characters and no empty
// component. A value name may be empty: the key's default value. Outside
// files are bounded: a path of at most 512 levels and 2,048 characters, a
// value of at most 1 MiB, a hive file of at most 64 MiB.
class CRegistry {
 public:
  // prefix names the machine and user folders (platform/folders.h). With
  // trustedMachineHives the machine roots are read only from a hive file
  // that root owns and neither its group nor others may write (no link);
  // another file reads as kRegistryAccessDenied. For values that grant
  // rights or name code to load.
  explicit CRegistry(std::string prefix, bool trustedMachineHives = false);

  std::string HivePath(RegistryRoot root) const;

  // Creates the key and its missing parents.
  int32_t CreateKey(RegistryRoot root, std::string_view path) const;
  // kRegistryOk when the key exists, kRegistryNotFound when not.
  int32_t OpenKey(RegistryRoot root, std::string_view path) const;
  // Sets a value, creating the key as needed.
  int32_t SetValue(RegistryRoot root, std::string_view path, std::string_view name, uint32_t type,
                   std::span<const uint8_t> data) const;
  int32_t QueryValue(RegistryRoot root, std::string_view path, std::string_view name, uint32_t* type,
                     std::vector<uint8_t>* data) const;
  int32_t DeleteValue(RegistryRoot root, std::string_view path, std::string_view name) const;
  // Deletes a key that has no subkeys (kRegistryAccessDenied when it has);
  // the root itself cannot be deleted.
  int32_t DeleteKey(RegistryRoot root, std::string_view path) const;
  // Deletes the key with all its subkeys.
  int32_t DeleteTree(RegistryRoot root, std::string_view path) const;
  // Applies the changes in order, each hive read and written once. Every
  // change is checked before any hive is touched, and a hive whose change
  // fails is left as it was; deleting what is missing is no failure here.
  int32_t Apply(std::span<const RegistryChange> changes) const;
  // Names of the key's direct subkeys and of its values, in stored order.
  int32_t EnumSubkeys(RegistryRoot root, std::string_view path, std::vector<std::string>* names) const;
  int32_t EnumValues(RegistryRoot root, std::string_view path, std::vector<std::string>* names) const;

 private:
  int32_t ApplyOne(const RegistryChange& change) const;
  bool Trusted(RegistryRoot root) const;

  std::string prefix_;
  bool trustedMachineHives_;
};

}  // namespace platform
