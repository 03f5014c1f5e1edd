// The folder layer: where the suite keeps its machine files, user files,
// installed deliverables and private temporary files on this system.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The environment variable that moves every machine path under a test root.
inline constexpr const char* kRootVariable = "VRN_ROOT";

// The prefix of the machine's shared files (registry hives, certificate
// stores) for the programs that have no brand of their own, as on a system
// where every program shares one registry and one set of stores.
inline constexpr const char* kSharedPrefix = "vrn";

// The path separator the suite uses in every path it builds.
inline constexpr char kSeparator = '/';

// An absolute machine path, moved under $VRN_ROOT when that is set.
std::string MachinePath(std::string_view absolutePath);

// The user's home folder: $HOME when it is an absolute path, else the
// password database's entry, else "/".
std::string UserHomeFolder();

// Whether the machine's files of this process are the user's own: it is
// not root, and the machine configuration folder /etc/<prefix>/ neither
// exists (no install for all users) nor can be made by it. A user's own
// install then keeps what an install for all users keeps in the machine's
// folders in the user's folders.
bool MachineFolderIsUsers(std::string_view prefix);

// Whether this process may write the machine's files: root, or the machine
// configuration folder is writable, or can be made, by it.
bool MayWriteMachineFolder(std::string_view prefix);

// Machine configuration folder: /etc/<prefix>/ (stands for the Windows
// folder); for a user without an install for all users
// (MachineFolderIsUsers) the user's stand-in, <user folder>/machine/.
std::string MachineConfigFolder(std::string_view prefix);

// User configuration folder: $XDG_CONFIG_HOME/<prefix>/, default
// ~/.config/<prefix>/. Not created here.
std::string UserConfigFolder(std::string_view prefix);

// The folder the deliverables were installed to (the build's install
// folder); for a user without an install for all users the user's own,
// UserInstallFolder().
std::string DefaultInstallFolder(std::string_view prefix = kSharedPrefix);

// A user's own install folder: ~/.local/lib/ and the install folder's name.
std::string UserInstallFolder();

// The user's runtime folder: $XDG_RUNTIME_DIR when it is a private folder
// of this user, else /run/user/<uid> (a machine path) when that is one;
// empty otherwise.
std::string UserRuntimeFolder();

// The per-user private folder for temporary files, mode 0700, owned by the
// caller: $XDG_RUNTIME_DIR/<prefix>/ when that exists, else
// $TMPDIR (or /tmp)/<prefix>-<uid>/. Created when missing. When it cannot
// be created or is not a private folder of this user (another user's
// folder or a link planted at its path), *refused, when given, names the
// path refused so the caller can say so, and the folder is
// <runtime folder>/<prefix>-<uid>/ instead; without a runtime folder it is
// $TMPDIR/<prefix>-<uid>-<key>/, the key a secret of the user kept in
// "temp-folder.key" of the user's configuration folder, so every process
// of the user finds the same one. When that folder is found taken (a
// cleaner removed it and another user made the name first), the first
// process of the user that sees it writes a new key and every process
// follows that one. Empty when that fails too.
std::string PrivateTempFolder(std::string_view prefix, std::string* refused = nullptr);

// Told, once installed, each time this process found the folder under the
// secret name taken and wrote the new key: the path found taken and the
// folder that takes its place. The suite's trace installs it.
using NewTempKeyReport = void (*)(const std::string& taken, const std::string& instead);
void PrivateTempFolderOnNewKey(NewTempKeyReport report);

// Where p11-kit finds the module files of the PKCS #11 modules it loads:
// the machine's /etc/pkcs11/modules/ (under the test root) or the user's
// $XDG_CONFIG_HOME/pkcs11/modules/ (default ~/.config/pkcs11/modules/),
// which p11-kit reads in programs that are neither root nor setuid.
std::string P11KitModuleFolder(bool allUsers);

// Creates a folder and its missing parents with the given mode.
bool CreateFolders(const std::string& path, unsigned mode);

// Ensures the text ends with the separator.
std::string WithSeparator(std::string path);
// The text without its trailing separators ("/" stays "/").
std::string WithoutSeparator(std::string path);

// The folder part of a path, with its trailing separator; empty when the
// path holds no separator.
std::string FolderOf(std::string_view path);

// The file-name part of a path.
std::string_view FileNameOf(std::string_view path);

bool PathExists(const std::string& path);

}  // namespace platform
