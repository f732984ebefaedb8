#pragma once
// Security: SIDs, access lists of files and registry keys, file owners and administrator
// rights, in the shape of the Win32 security functions, on POSIX ACLs (libacl).
//
// How the Windows trustees map onto the host:
//   Everyone            S-1-1-0        the ACL's "other" entry
//   Authenticated Users S-1-5-11       a group: the one KESTROVAN_AUTHENTICATED_GROUP names (a
//                                      group name or a numeric gid), else "users"
//   Administrators      S-1-5-32-544   root (uid 0); a file owned by root is owned by them
//   Local System        S-1-5-18       root
//   Unix user / group   S-1-22-1-<uid>, S-1-22-2-<gid> (the form Samba uses for host accounts)
// "Running with administrator rights" means an effective user id of 0.
//
// Access lists. A grant (GRANT_ACCESS) merges: the rights the trustee already holds stay and
// the new ones are added. An inheritable grant also goes into the folder's default ACL and, as
// Windows does when it writes a list, is carried down to the folders and files that exist
// below it already. A write follows no symbolic link and no second hard link of a file, neither
// on the way to the object nor the object itself nor below it, and reaches nothing outside the
// machine root (ERROR_ACCESS_DENIED). Where a named entry is added, the ACL mask is recomputed
// from the effective rights of every entry it limits, so the new entry takes effect and nobody
// else gains or loses a right.
//
// The functions return Win32 status codes and never throw.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/win32.h"
#include "platform/registry/registry.h"

namespace plat::security {

// --- SIDs ---------------------------------------------------------------------------------

// A security identifier: revision, 48-bit identifier authority, sub-authorities.
struct Sid {
    std::uint8_t revision = 1;
    std::uint64_t authority = 0;
    std::vector<std::uint32_t> subAuthorities;

    // Builds a SID in place, as AllocateAndInitializeSid does (revision 1).
    static Sid Make(std::uint64_t authority, std::initializer_list<std::uint32_t> subs);
    bool operator==(const Sid&) const = default;
};

inline constexpr std::uint64_t SECURITY_WORLD_SID_AUTHORITY = 1;
inline constexpr std::uint64_t SECURITY_NT_AUTHORITY = 5;
inline constexpr std::uint32_t SECURITY_WORLD_RID = 0;
inline constexpr std::uint32_t SECURITY_AUTHENTICATED_USER_RID = 11;
inline constexpr std::uint32_t SECURITY_LOCAL_SYSTEM_RID = 18;
inline constexpr std::uint32_t SECURITY_BUILTIN_DOMAIN_RID = 32;
inline constexpr std::uint32_t DOMAIN_ALIAS_RID_ADMINS = 544;

inline constexpr std::string_view kEveryoneSid = "S-1-1-0";
inline constexpr std::string_view kAuthenticatedUsersSid = "S-1-5-11";
inline constexpr std::string_view kLocalSystemSid = "S-1-5-18";
inline constexpr std::string_view kAdministratorsSid = "S-1-5-32-544";

// ConvertStringSidToSid: "S-1-5-11" -> SID; false for a malformed text.
bool ConvertStringSidToSid(std::string_view text, Sid* sid);
// ConvertSidToStringSid: "S-R-A-S1-S2...".
std::string ConvertSidToStringSid(const Sid& sid);

// The SID of a host account: uid 0 -> Administrators, any other uid -> S-1-22-1-<uid>.
Sid SidFromUid(uid_t uid);

// The host trustee a SID stands for in an ACL.
struct PosixTrustee {
    enum class Kind { User, Group, Other } kind = Kind::Other;
    std::uint32_t id = 0;  // uid or gid; unused for Other
};
// ERROR_NONE_MAPPED when the SID stands for no host account (or the authenticated-users group
// does not exist on this host), ERROR_INVALID_SID for a SID that is not valid.
LONG LookupTrustee(const Sid& sid, PosixTrustee* trustee);

// The group that stands for the authenticated users (see the table above); nothing when the
// setting names a group that does not exist.
std::optional<gid_t> AuthenticatedUsersGroup();

// --- access lists ---------------------------------------------------------------------------

inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD GENERIC_EXECUTE = 0x20000000u;
inline constexpr DWORD GENERIC_ALL = 0x10000000u;

enum ACCESS_MODE {
    NOT_USED_ACCESS = 0,
    GRANT_ACCESS = 1,
    SET_ACCESS = 2,
    DENY_ACCESS = 3,
    REVOKE_ACCESS = 4
};

inline constexpr DWORD NO_INHERITANCE = 0x0;
inline constexpr DWORD OBJECT_INHERIT_ACE = 0x1;
inline constexpr DWORD CONTAINER_INHERIT_ACE = 0x2;
inline constexpr DWORD SUB_CONTAINERS_AND_OBJECTS_INHERIT = 0x3;

enum SE_OBJECT_TYPE { SE_UNKNOWN_OBJECT_TYPE = 0, SE_FILE_OBJECT = 1, SE_REGISTRY_KEY = 4 };

inline constexpr DWORD OWNER_SECURITY_INFORMATION = 0x1;
inline constexpr DWORD GROUP_SECURITY_INFORMATION = 0x2;
inline constexpr DWORD DACL_SECURITY_INFORMATION = 0x4;

// Host permission bits of one ACL entry.
inline constexpr unsigned kRead = 4, kWrite = 2, kExecute = 1;

struct AclEntry {
    enum class Tag { UserObj, User, GroupObj, Group, Mask, Other } tag = Tag::Other;
    std::uint32_t id = 0;  // uid or gid for User and Group
    unsigned perms = 0;    // kRead | kWrite | kExecute
    bool operator==(const AclEntry&) const = default;
};

// A grant that is to be carried down to what exists below a folder when the list is written.
struct InheritedGrant {
    PosixTrustee trustee;
    unsigned perms = 0;
    DWORD inheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;  // which children: folders, files
};

// Which object on disk a list was read from.
struct ObjectId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const ObjectId&) const = default;
};

// An object's access list: the POSIX access ACL and, for a folder (or registry key), its
// default ACL, which is what new children inherit (empty: the folder has none).
struct Acl {
    std::vector<AclEntry> access;
    std::vector<AclEntry> defaults;
    bool container = false;
    uid_t owner = 0;  // a grant to the owner goes to the owner's own entry
    std::vector<InheritedGrant> carryDown;
    // The object the list was read from, when it was read from one: the list is written back
    // onto that object only, never onto another that has taken its name in the meantime.
    std::optional<ObjectId> readFrom;
};

// What GetNamedSecurityInfo gives back, each part only when asked for.
struct SecurityDescriptor {
    Sid owner;
    Sid group;
    Acl dacl;
};

// One entry for SetEntriesInAcl, the trustee given by its SID.
struct EXPLICIT_ACCESS {
    DWORD grfAccessPermissions = 0;
    ACCESS_MODE grfAccessMode = NOT_USED_ACCESS;
    DWORD grfInheritance = NO_INHERITANCE;
    Sid trustee;
};

// GetNamedSecurityInfo: the owner, group and/or access list of a file or folder (a Windows
// path) or of a registry key ("MACHINE\SOFTWARE\...", "CURRENT_USER\...", "USERS\...",
// "CLASSES_ROOT\..."). The owner of a symbolic link is the link's own, so a link planted in a
// shared folder cannot borrow the owner of what it points to.
LONG GetNamedSecurityInfo(std::string_view objectName, SE_OBJECT_TYPE type, DWORD info,
                          SecurityDescriptor* descriptor);
// GetSecurityInfo of an open registry key.
LONG GetSecurityInfo(plat::reg::HKEY key, SE_OBJECT_TYPE type, DWORD info,
                     SecurityDescriptor* descriptor);

// SetEntriesInAcl: a new list made of the old one and the entries. Only GRANT_ACCESS is
// supported (ERROR_INVALID_PARAMETER otherwise); ERROR_NONE_MAPPED for a trustee that stands
// for no host account.
LONG SetEntriesInAcl(std::span<const EXPLICIT_ACCESS> entries, const Acl& oldAcl, Acl* newAcl);

// SetNamedSecurityInfo / SetSecurityInfo with DACL_SECURITY_INFORMATION: writes the list to
// the object and carries its inheritable grants down. The status of the object's own write,
// else the first failure met below it (the rest is still done). ERROR_ACCESS_DENIED, and nothing
// written, when the list was read from another object than the one now under the name.
LONG SetNamedSecurityInfo(std::string_view objectName, SE_OBJECT_TYPE type, DWORD info,
                          const Acl& dacl);
LONG SetSecurityInfo(plat::reg::HKEY key, SE_OBJECT_TYPE type, DWORD info, const Acl& dacl);

// The permissions an entry list grants a trustee, after the mask (what the trustee's own entry
// gives; Other for everybody else). For tests and diagnostics.
unsigned EffectivePermissions(const std::vector<AclEntry>& entries, const PosixTrustee& who);

// --- administrator rights -------------------------------------------------------------------

// CheckTokenMembership of the Administrators group: the effective user id is 0.
bool IsAdministratorsMember();

// The setting that names the system-wide machine root, written by the administrator who lays
// it out (scripts/install run as root): the one machine root a run on a user's behalf accepts.
// It and every folder above it must be root's alone and no link.
inline constexpr const char* kSystemRootSetting = "/etc/kestrovan/machine-root";
// The configured system-wide root; nothing (with `why`) when none is configured soundly.
std::optional<std::filesystem::path> ConfiguredSystemRoot(std::string* why = nullptr);

// Writes what the run as root reads on its standard input to `fd` (a pipe; closed afterwards).
using InputWriter = std::function<void(int fd)>;
// What the run as root wrote to its standard output and its exit code, given to the caller's
// run to show.
using HandBack = std::function<void(const std::string& output, int exitCode)>;

// For a program that requires administrator rights. A machine root is either a user's own or
// a system-wide one that an administrator made:
// - Run by a user who owns the machine root, it returns at once: the caller holds every right
//   there already and the program does its work directly.
// - Run by another user on a system-wide root, it asks for the rights by running the program
//   again through pkexec with its own absolute path, what `input` writes on that run's standard
//   input, and
//   ends with that run's exit code after `handBack` got what the run wrote to its standard
//   output (without one, it goes to standard output). Without pkexec, or when the rights are
//   refused, it writes a message to standard error and ends with a non-zero code: the program
//   does not run and changes nothing.
// - Run as root on a user's behalf (by pkexec), it returns only for the system-wide root that
//   the administrator configured (ConfiguredSystemRoot), laid out already and changeable by
//   root alone; the root a caller asked for must be that one. It lays nothing out (see
//   plat::KeepMachineAsItIs), takes no setting, group, display or Qt option of the caller's,
//   and anything it refuses with goes back to the caller's run too.
// - Run as root directly, it returns for a machine root that only root can change.
void RequireAdministrator(int argc, char** argv, const InputWriter& input = {},
                          const HandBack& handBack = {});

// Whether the calling user owns the machine root (the folder itself, not a link to it).
bool CallerOwnsMachineRoot();

// Whether only root can change the machine root at `root`: every folder on the way to it is
// root's and writable by nobody else (or sticky, like /tmp), the root folder, its "registry"
// and "registry/machine" are root's and writable by nobody else, and none of them is a link.
// A root that is not laid out yet fails. On false, `why` says what failed.
bool OnlyAdministratorsCanChange(const std::filesystem::path& root, std::string* why = nullptr);

// The pkexec argument list for a re-run of `program`: the machine root travels as
// "--kestrovan-env=KESTROVAN_ROOT=<path>", for the run as root to compare with its setting.
std::vector<std::string> ElevationArguments(const std::string& program,
                                            std::span<char* const> originalArgs);

// Exit codes of RequireAdministrator when the program cannot run.
inline constexpr int kExitNoElevation = 126;

}  // namespace plat::security
