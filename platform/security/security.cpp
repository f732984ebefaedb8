/*
 * Gives Windows-style security calls a POSIX ACL meaning. SIDs are parsed, formatted and mapped to
 * Unix users, groups or "others" (LookupTrustee, SidFromUid, SidFromGid). SetEntriesInAcl merges
 * grants into an in-memory Acl: its access list with mask, its default list, and the inheritable
 * grants to carry below. Reads go through descriptors that record the object's device and inode.
 * Writes reopen the object from the machine root without following links, refuse an object other
 * than the one read, and then carry inheritable grants into the folder's contents. Registry keys
 * are handled as the folders that store them.
 */
#include "platform/security/security.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>

#include "platform/files/floor.h"
#include "platform/machine/machine.h"
#include "platform/machine/names.h"
#include "platform/machine/roots.h"

namespace plat::security {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// SIDs

Sid Sid::Make(std::uint64_t authority, std::initializer_list<std::uint32_t> subs) {
    // Every SID made here has revision 1.
    Sid sid;
    sid.revision = 1;
    sid.authority = authority;
    sid.subAuthorities.assign(subs);
    return sid;
}

namespace {

// The largest identifier authority (48 bits) and the most sub-authorities a SID may hold.
constexpr std::uint64_t kMaxAuthority = 0xFFFFFFFFFFFFull;
constexpr std::size_t kMaxSubAuthorities = 15;

// Reads decimal, or hexadecimal after "0x"/"0X". All of the text must be used and the value must
// not exceed `max`: "0x1F" gives 31, and "0x" alone is read as decimal and fails at the 'x'. Signs
// and overflow fail.
bool ParseNumber(std::string_view text, std::uint64_t max, std::uint64_t* value) {
    if (text.empty()) return false;
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value, base);
    return ec == std::errc{} && end == text.data() + text.size() && *value <= max;
}

// The account that stands for Unix users and groups (the form Samba uses).
constexpr std::uint64_t kUnixAuthority = 22;
// The first sub-authority says user or group and the second holds the id: uid 1000 becomes
// S-1-22-1-1000, gid 100 becomes S-1-22-2-100.
constexpr std::uint32_t kUnixUserRid = 1;
constexpr std::uint32_t kUnixGroupRid = 2;

}  // namespace

// Accepts "S-" or "s-", then revision 1, an authority, and up to 15 sub-authorities. For example,
// "S-1-5-32-544" gives authority 5 and sub-authorities {32, 544}. An empty part, as in "S-1--5",
// fails. `sid` is changed only on success.
bool ConvertStringSidToSid(std::string_view text, Sid* sid) {
    if (text.size() < 2 || (text[0] != 'S' && text[0] != 's') || text[1] != '-') return false;
    text.remove_prefix(2);
    std::vector<std::string_view> parts;
    while (true) {
        auto dash = text.find('-');
        parts.push_back(text.substr(0, dash));
        if (dash == std::string_view::npos) break;
        text.remove_prefix(dash + 1);
    }
    // The subtraction cannot wrap, since the first test has ruled out fewer than two parts.
    if (parts.size() < 2 || parts.size() - 2 > kMaxSubAuthorities) return false;
    Sid result;
    std::uint64_t n = 0;
    if (!ParseNumber(parts[0], 0xFF, &n) || n != 1) return false;
    result.revision = static_cast<std::uint8_t>(n);
    if (!ParseNumber(parts[1], kMaxAuthority, &result.authority)) return false;
    for (std::size_t i = 2; i < parts.size(); ++i) {
        if (!ParseNumber(parts[i], 0xFFFFFFFFu, &n)) return false;
        result.subAuthorities.push_back(static_cast<std::uint32_t>(n));
    }
    *sid = std::move(result);
    return true;
}

// For example, authority 5 is written "5", while authority 0x100000000 becomes "0x000100000000":
// uppercase, padded to 12 digits. Twenty bytes hold the 16 hex digits a 64-bit value can need.
std::string ConvertSidToStringSid(const Sid& sid) {
    std::string text = "S-" + std::to_string(sid.revision) + "-";
    // Windows writes authorities that do not fit 32 bits in hexadecimal.
    if (sid.authority > 0xFFFFFFFFull) {
        char buf[20];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, sid.authority, 16);
        (void)ec;
        std::string hex(buf, end);
        std::transform(hex.begin(), hex.end(), hex.begin(), ::toupper);
        text += "0x" + std::string(12 - std::min<std::size_t>(12, hex.size()), '0') + hex;
    } else {
        text += std::to_string(sid.authority);
    }
    for (std::uint32_t s : sid.subAuthorities) text += "-" + std::to_string(s);
    return text;
}

// The group comes from KESTROVAN_AUTHENTICATED_GROUP, or "users" when that is unset or empty.
// All-digit text is taken as a gid up to 0xFFFFFFFE, while "0x10" fails the digits test and is
// looked up as a name. An unknown group, or one too large for the 16 KiB buffer, gives nullopt.
std::optional<gid_t> AuthenticatedUsersGroup() {
    const char* setting = std::getenv("KESTROVAN_AUTHENTICATED_GROUP");
    std::string name = (setting && *setting) ? setting : "users";
    std::uint64_t number = 0;
    if (ParseNumber(name, 0xFFFFFFFEu, &number) &&
        name.find_first_not_of("0123456789") == std::string::npos)
        return static_cast<gid_t>(number);
    std::vector<char> buf(16384);
    group grp{};
    group* found = nullptr;
    if (::getgrnam_r(name.c_str(), &grp, buf.data(), buf.size(), &found) != 0 || !found)
        return std::nullopt;
    return found->gr_gid;
}

// Root becomes the builtin Administrators alias, which LookupTrustee maps back to uid 0; every
// other uid takes the Unix user form.
Sid SidFromUid(uid_t uid) {
    if (uid == 0)
        return Sid::Make(SECURITY_NT_AUTHORITY,
                         {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
    return Sid::Make(kUnixAuthority, {kUnixUserRid, static_cast<std::uint32_t>(uid)});
}

namespace {

// Asks for the group anew on each call; only a gid equal to it becomes Authenticated Users.
Sid SidFromGid(gid_t gid) {
    if (auto users = AuthenticatedUsersGroup(); users && *users == gid)
        return Sid::Make(SECURITY_NT_AUTHORITY, {SECURITY_AUTHENTICATED_USER_RID});
    return Sid::Make(kUnixAuthority, {kUnixGroupRid, static_cast<std::uint32_t>(gid)});
}

}  // namespace

// Everyone maps to "others" and Authenticated Users to the configured group. LocalSystem and
// Administrators both map to uid 0. A Unix-form SID maps to its id, except the all-ones id, which
// is refused. Anything else, or a group that cannot be found, gives ERROR_NONE_MAPPED.
LONG LookupTrustee(const Sid& sid, PosixTrustee* trustee) {
    if (sid.revision != 1 || sid.subAuthorities.size() > kMaxSubAuthorities)
        return ERROR_INVALID_SID;
    const auto& subs = sid.subAuthorities;
    if (sid == Sid::Make(SECURITY_WORLD_SID_AUTHORITY, {SECURITY_WORLD_RID})) {
        *trustee = {PosixTrustee::Kind::Other, 0};
        return ERROR_SUCCESS;
    }
    if (sid == Sid::Make(SECURITY_NT_AUTHORITY, {SECURITY_AUTHENTICATED_USER_RID})) {
        auto gid = AuthenticatedUsersGroup();
        if (!gid) return ERROR_NONE_MAPPED;
        *trustee = {PosixTrustee::Kind::Group, *gid};
        return ERROR_SUCCESS;
    }
    if (sid == Sid::Make(SECURITY_NT_AUTHORITY, {SECURITY_LOCAL_SYSTEM_RID}) ||
        sid == Sid::Make(SECURITY_NT_AUTHORITY,
                         {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS})) {
        *trustee = {PosixTrustee::Kind::User, 0};
        return ERROR_SUCCESS;
    }
    if (sid.authority == kUnixAuthority && subs.size() == 2 &&
        (subs[0] == kUnixUserRid || subs[0] == kUnixGroupRid) && subs[1] != 0xFFFFFFFFu) {
        *trustee = {subs[0] == kUnixUserRid ? PosixTrustee::Kind::User : PosixTrustee::Kind::Group,
                    subs[1]};
        return ERROR_SUCCESS;
    }
    return ERROR_NONE_MAPPED;
}

// ---------------------------------------------------------------------------------------------
// Entry lists

namespace {

using Tag = AclEntry::Tag;

// Named user and group entries must also match the id; the other tags occur once per list, so the
// id is ignored for them. The first match wins.
AclEntry* Find(std::vector<AclEntry>& v, Tag tag, std::uint32_t id = 0) {
    for (auto& e : v)
        if (e.tag == tag && ((tag != Tag::User && tag != Tag::Group) || e.id == id)) return &e;
    return nullptr;
}

// The const_cast only reuses the lookup above; nothing is changed through it.
const AclEntry* Find(const std::vector<AclEntry>& v, Tag tag, std::uint32_t id = 0) {
    return Find(const_cast<std::vector<AclEntry>&>(v), tag, id);
}

// The mask caps named users, the owning group and named groups, never the owner or others.
bool LimitedByMask(Tag t) { return t == Tag::User || t == Tag::GroupObj || t == Tag::Group; }

// Adds `perms` to what the trustee holds. Before the mask is recomputed, every entry it limits
// is cut to what it really gave, so that widening the mask for the new entry gives nobody else
// a right they did not have.
void MergeGrant(std::vector<AclEntry>& v, const PosixTrustee& who, unsigned perms, uid_t owner) {
    // Others are not capped by the mask, so the bits are added directly.
    if (who.kind == PosixTrustee::Kind::Other) {
        if (AclEntry* other = Find(v, Tag::Other)) other->perms |= perms;
        return;
    }
    // A grant to the owner's own uid goes onto the owner entry, not onto a named user entry.
    if (who.kind == PosixTrustee::Kind::User && who.id == owner) {
        if (AclEntry* self = Find(v, Tag::UserObj)) self->perms |= perms;
        return;
    }
    AclEntry* mask = Find(v, Tag::Mask);
    if (mask)
        for (auto& e : v)
            if (LimitedByMask(e.tag)) e.perms &= mask->perms;
    const Tag tag = who.kind == PosixTrustee::Kind::User ? Tag::User : Tag::Group;
    if (AclEntry* e = Find(v, tag, who.id)) {
        e->perms |= perms;
    } else {
        v.push_back({tag, who.id, perms});
    }
    // The mask becomes the union of the capped entries. For example, a named user rw- under mask
    // r-- is first cut to r--; granting a group --x then gives mask r-x, not rwx.
    unsigned union_ = 0;
    for (const auto& e : v)
        if (LimitedByMask(e.tag)) union_ |= e.perms;
    if (AclEntry* m = Find(v, Tag::Mask)) {
        m->perms = union_;
    } else {
        // A list without a mask gets one, since a named entry has just been added.
        v.push_back({Tag::Mask, 0, union_});
    }
}

// The start of a default list for a folder that has none: what its own list gives the owner,
// the owning group and the others, as new files would get from a umask.
std::vector<AclEntry> BaseDefaults(const std::vector<AclEntry>& access) {
    std::vector<AclEntry> base;
    const AclEntry* mask = Find(access, Tag::Mask);
    for (const auto& e : access) {
        if (e.tag == Tag::UserObj || e.tag == Tag::Other) base.push_back(e);
        // The default list has no mask yet, so the owning group takes its effective bits: rwx
        // under mask r-x gives r-x.
        if (e.tag == Tag::GroupObj)
            base.push_back({Tag::GroupObj, 0, mask ? (e.perms & mask->perms) : e.perms});
    }
    return base;
}

// GENERIC_ALL gives rwx. Specific rights give nothing, so a mask made only of them yields 0, which
// SetEntriesInAcl refuses.
unsigned PermsFromAccessMask(DWORD mask) {
    unsigned perms = 0;
    if (mask & GENERIC_ALL) perms |= kRead | kWrite | kExecute;
    if (mask & GENERIC_READ) perms |= kRead;
    if (mask & GENERIC_WRITE) perms |= kWrite;
    if (mask & GENERIC_EXECUTE) perms |= kExecute;
    return perms;
}

}  // namespace

// Only named user and group entries are looked up. A trustee without one gets the others' bits,
// and a named entry is cut by the mask.
unsigned EffectivePermissions(const std::vector<AclEntry>& entries, const PosixTrustee& who) {
    const AclEntry* other = Find(entries, Tag::Other);
    if (who.kind == PosixTrustee::Kind::Other) return other ? other->perms : 0;
    const Tag tag = who.kind == PosixTrustee::Kind::User ? Tag::User : Tag::Group;
    const AclEntry* e = Find(entries, tag, who.id);
    if (!e) return other ? other->perms : 0;
    const AclEntry* mask = Find(entries, Tag::Mask);
    return mask ? (e->perms & mask->perms) : e->perms;
}

// Works on a copy, so `newAcl` is untouched when any entry fails. Each grant goes into the access
// list. For a folder with container or object inheritance, the grant also goes into the default
// list and into carryDown, which WriteObject applies to what lies below.
LONG SetEntriesInAcl(std::span<const EXPLICIT_ACCESS> entries, const Acl& oldAcl, Acl* newAcl) {
    if (!newAcl) return ERROR_INVALID_PARAMETER;
    Acl result = oldAcl;
    for (const auto& entry : entries) {
        if (entry.grfAccessMode != GRANT_ACCESS) return ERROR_INVALID_PARAMETER;
        const unsigned perms = PermsFromAccessMask(entry.grfAccessPermissions);
        if (perms == 0) return ERROR_INVALID_PARAMETER;
        PosixTrustee who;
        if (LONG rc = LookupTrustee(entry.trustee, &who); rc != ERROR_SUCCESS) return rc;
        // An empty access list means an Acl that was never read from an object.
        if (result.access.empty()) return ERROR_INVALID_PARAMETER;
        MergeGrant(result.access, who, perms, result.owner);
        // Only the container and object inheritance bits are kept; other inheritance flags are
        // dropped.
        const DWORD inherit = entry.grfInheritance & SUB_CONTAINERS_AND_OBJECTS_INHERIT;
        if (result.container && inherit != 0) {
            // Seeded from the access list, so the new default list has the owner, group and others
            // entries it needs.
            if (result.defaults.empty()) result.defaults = BaseDefaults(result.access);
            MergeGrant(result.defaults, who, perms, result.owner);
            result.carryDown.push_back({who, perms, inherit});
        }
    }
    *newAcl = std::move(result);
    return ERROR_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Reading and writing POSIX ACLs

namespace {

struct AclFree {
    void operator()(void* p) const { acl_free(p); }
};
using AclPtr = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;

// `out` is cleared only once the list was read. Tags other than the six POSIX ones give
// ERROR_INVALID_DATA.
LONG ReadEntries(const std::string& path, acl_type_t type, std::vector<AclEntry>* out) {
    AclPtr acl(acl_get_file(path.c_str(), type));
    if (!acl) return Win32FromErrno(errno);
    out->clear();
    acl_entry_t entry;
    for (int r = acl_get_entry(acl.get(), ACL_FIRST_ENTRY, &entry); r == 1;
         r = acl_get_entry(acl.get(), ACL_NEXT_ENTRY, &entry)) {
        acl_tag_t tag;
        acl_permset_t permset;
        if (acl_get_tag_type(entry, &tag) != 0 || acl_get_permset(entry, &permset) != 0)
            return Win32FromErrno(errno);
        AclEntry e;
        switch (tag) {
            case ACL_USER_OBJ:
                e.tag = Tag::UserObj;
                break;
            case ACL_USER:
                e.tag = Tag::User;
                break;
            case ACL_GROUP_OBJ:
                e.tag = Tag::GroupObj;
                break;
            case ACL_GROUP:
                e.tag = Tag::Group;
                break;
            case ACL_MASK:
                e.tag = Tag::Mask;
                break;
            case ACL_OTHER:
                e.tag = Tag::Other;
                break;
            default:
                return ERROR_INVALID_DATA;
        }
        if (tag == ACL_USER || tag == ACL_GROUP) {
            void* q = acl_get_qualifier(entry);
            if (!q) return Win32FromErrno(errno);
            // The qualifier is a copy made by libacl, freed right after its id is taken.
            e.id = tag == ACL_USER ? *static_cast<uid_t*>(q) : *static_cast<gid_t*>(q);
            acl_free(q);
        }
        e.perms = (acl_get_perm(permset, ACL_READ) == 1 ? kRead : 0) |
                  (acl_get_perm(permset, ACL_WRITE) == 1 ? kWrite : 0) |
                  (acl_get_perm(permset, ACL_EXECUTE) == 1 ? kExecute : 0);
        out->push_back(e);
    }
    return ERROR_SUCCESS;
}

LONG WriteEntries(const std::string& path, acl_type_t type, const std::vector<AclEntry>& entries) {
    // An empty default list removes the file's default ACL, while an empty access list is refused.
    if (entries.empty()) {
        if (type == ACL_TYPE_DEFAULT && acl_delete_def_file(path.c_str()) != 0)
            return Win32FromErrno(errno);
        return type == ACL_TYPE_DEFAULT ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
    }
    AclPtr acl(acl_init(static_cast<int>(entries.size())));
    if (!acl) return Win32FromErrno(errno);
    acl_t raw = acl.get();
    for (const auto& e : entries) {
        acl_entry_t entry;
        // acl_create_entry may move the ACL, updating `raw`. The pointer is released before the
        // reset, because resetting to the same pointer would free the ACL still in use.
        if (acl_create_entry(&raw, &entry) != 0) return Win32FromErrno(errno);
        acl.release();
        acl.reset(raw);
        acl_tag_t tag = ACL_OTHER;
        switch (e.tag) {
            case Tag::UserObj:
                tag = ACL_USER_OBJ;
                break;
            case Tag::User:
                tag = ACL_USER;
                break;
            case Tag::GroupObj:
                tag = ACL_GROUP_OBJ;
                break;
            case Tag::Group:
                tag = ACL_GROUP;
                break;
            case Tag::Mask:
                tag = ACL_MASK;
                break;
            case Tag::Other:
                tag = ACL_OTHER;
                break;
        }
        if (acl_set_tag_type(entry, tag) != 0) return Win32FromErrno(errno);
        if (tag == ACL_USER || tag == ACL_GROUP) {
            // Copied to a local so the qualifier can be passed by address.
            id_t id = e.id;
            if (acl_set_qualifier(entry, &id) != 0) return Win32FromErrno(errno);
        }
        acl_permset_t permset;
        if (acl_get_permset(entry, &permset) != 0 || acl_clear_perms(permset) != 0)
            return Win32FromErrno(errno);
        if ((e.perms & kRead) && acl_add_perm(permset, ACL_READ) != 0) return Win32FromErrno(errno);
        if ((e.perms & kWrite) && acl_add_perm(permset, ACL_WRITE) != 0)
            return Win32FromErrno(errno);
        if ((e.perms & kExecute) && acl_add_perm(permset, ACL_EXECUTE) != 0)
            return Win32FromErrno(errno);
        if (acl_set_permset(entry, permset) != 0) return Win32FromErrno(errno);
    }
    // Lists that POSIX rejects, for example named entries without a mask, never reach the file.
    if (acl_valid(raw) != 0) return ERROR_INVALID_PARAMETER;
    if (acl_set_file(path.c_str(), type, raw) != 0) return Win32FromErrno(errno);
    return ERROR_SUCCESS;
}

using files::UniqueFd;

// The name through which the ACL functions reach an object held open by descriptor: what the
// descriptor names cannot be swapped for a link between the check and the change.
std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Reads what was asked for through descriptors, so that the owner, the lists and the object
// they are recorded for are all of one object, whatever takes its name meanwhile. The owner and
// group of a link are the link's own; its list is what it points to, as Windows reads it.
LONG ReadObject(const fs::path& host, DWORD info, SecurityDescriptor* sd) {
    // With O_NOFOLLOW and O_PATH, a link is opened as itself, so its own owner and group are read.
    UniqueFd own(::open(host.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!own) return Win32FromErrno(errno);
    struct stat ownSt {};
    if (::fstat(own.get(), &ownSt) != 0) return Win32FromErrno(errno);
    if (info & OWNER_SECURITY_INFORMATION) sd->owner = SidFromUid(ownSt.st_uid);
    if (info & GROUP_SECURITY_INFORMATION) sd->group = SidFromGid(ownSt.st_gid);
    if (info & DACL_SECURITY_INFORMATION) {
        // A link is followed here for its list; anything else reuses the same object through dup.
        UniqueFd target(S_ISLNK(ownSt.st_mode) ? ::open(host.c_str(), O_PATH | O_CLOEXEC)
                                               : ::dup(own.get()));
        if (!target) return Win32FromErrno(errno);
        struct stat st {};
        if (::fstat(target.get(), &st) != 0) return Win32FromErrno(errno);
        const std::string path = FdPath(target.get());
        Acl acl;
        acl.container = S_ISDIR(st.st_mode);
        acl.owner = st.st_uid;
        // The device and inode let WriteObject refuse to write this list onto another object.
        acl.readFrom = ObjectId{st.st_dev, st.st_ino};
        if (LONG rc = ReadEntries(path, ACL_TYPE_ACCESS, &acl.access); rc != ERROR_SUCCESS)
            return rc;
        if (acl.container) {
            if (LONG rc = ReadEntries(path, ACL_TYPE_DEFAULT, &acl.defaults); rc != ERROR_SUCCESS)
                return rc;
        }
        sd->dacl = std::move(acl);
    }
    return ERROR_SUCCESS;
}

// Carries the inheritable grants into everything below an open folder, without following
// links. Returns the first failure; the walk goes on after it.
LONG CarryDown(int dirFd, const std::vector<InheritedGrant>& grants) {
    // Only the first failure is kept; each later one is noted and skipped.
    LONG first = ERROR_SUCCESS;
    auto note = [&first](LONG rc) {
        if (first == ERROR_SUCCESS) first = rc;
    };
    for (const auto& name : files::FolderEntries(dirFd)) {
        const UniqueFd child(files::OpenName(dirFd, name, O_PATH));
        if (!child) {
            // A link is held as itself or refused: either way it is left alone.
            if (errno != ENOENT && errno != ELOOP) note(Win32FromErrno(errno));
            continue;
        }
        struct stat st {};
        if (::fstat(child.get(), &st) != 0) {
            note(Win32FromErrno(errno));
            continue;
        }
        const bool folder = S_ISDIR(st.st_mode);
        if (!folder && !S_ISREG(st.st_mode)) continue;  // links, devices, pipes: left alone
        // A file with a second name may be one from elsewhere, linked in by whoever can write
        // here; what the grant opens must be what lies below the folder.
        if (!folder && st.st_nlink > 1) continue;
        const std::string path = FdPath(child.get());
        std::vector<AclEntry> access;
        if (LONG rc = ReadEntries(path, ACL_TYPE_ACCESS, &access); rc != ERROR_SUCCESS) {
            note(rc);
            continue;
        }
        std::vector<AclEntry> defaults;
        if (folder) {
            if (LONG rc = ReadEntries(path, ACL_TYPE_DEFAULT, &defaults); rc != ERROR_SUCCESS) {
                note(rc);
                continue;
            }
        }
        bool any = false;
        const std::vector<AclEntry> baseDefaults = BaseDefaults(access);
        // Folders take grants with container inheritance, files those with object inheritance.
        for (const auto& g : grants) {
            if (folder ? !(g.inheritance & CONTAINER_INHERIT_ACE)
                       : !(g.inheritance & OBJECT_INHERIT_ACE))
                continue;
            any = true;
            unsigned perms = g.perms;
            // Full control of a data file means reading and writing it; it becomes runnable
            // only when it was a program already.
            if (!folder && !(st.st_mode & S_IXUSR)) perms &= ~kExecute;
            MergeGrant(access, g.trustee, perms, st.st_uid);
            if (folder) {
                // A folder without a default list gets one seeded from its own access list before
                // the grant is added.
                if (defaults.empty()) defaults = baseDefaults;
                MergeGrant(defaults, g.trustee, perms, st.st_uid);
            }
        }
        // An entry that takes no grant is left as it was.
        if (!any) continue;
        // A failed access write does not stop the default write or the walk below.
        if (LONG rc = WriteEntries(path, ACL_TYPE_ACCESS, access); rc != ERROR_SUCCESS) note(rc);
        if (folder) {
            if (LONG rc = WriteEntries(path, ACL_TYPE_DEFAULT, defaults); rc != ERROR_SUCCESS)
                note(rc);
            // The folder held open, not the name again: the folder whose list was written is
            // the folder that is walked, whatever has taken its name meanwhile.
            UniqueFd sub(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!sub) {
                note(Win32FromErrno(errno));
                continue;
            }
            if (LONG rc = CarryDown(sub.get(), grants); rc != ERROR_SUCCESS) note(rc);
        }
    }
    return first;
}

// Where an open descriptor really is.
std::string RealPath(int fd) {
    std::error_code ec;
    return fs::read_symlink(FdPath(fd), ec).string();
}

// Opens what a grant is for, one component at a time from the machine root, following no
// link: a symbolic link, or a second name of a file, anywhere on the way (the object itself
// too) could hand the grant something that is not the machine's, say a host folder another
// drive links to or a file linked in from elsewhere. What was reached is checked to lie below
// the machine root. The descriptor is an O_PATH one.
LONG OpenGrantTarget(const fs::path& host, int* result) {
    const fs::path root = MachineRoot();
    // A path that climbs out of the root with "..", or has no relation to the root, is refused
    // before anything is opened.
    const fs::path relative = host.lexically_normal().lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") return ERROR_ACCESS_DENIED;
    std::vector<std::string> names;
    for (const auto& part : relative)
        if (!part.empty() && part != ".") names.push_back(part.string());

    const UniqueFd rootFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd) return Win32FromErrno(errno);
    files::Walk how;
    how.access = O_PATH;
    how.folder = true;
    how.eitherKind = true;
    how.singleName = true;
    UniqueFd obj;
    if (const int err = files::WalkBelow(rootFd.get(), names, how, &obj)) {
        // A link, a second name or anything but a folder or a file: not the machine's to grant.
        if (err == ELOOP || err == EMLINK || err == EINVAL) return ERROR_ACCESS_DENIED;
        return Win32FromErrno(err);
    }
    // The reached path must be the root or lie under it at a separator. With base "/m", the path
    // "/m/a" passes and "/mx/a" is refused; base "/" accepts all.
    const std::string base = RealPath(rootFd.get());
    const std::string reached = RealPath(obj.get());
    if (base.empty() || reached.compare(0, base.size(), base) != 0 ||
        (reached.size() > base.size() && reached[base.size()] != '/' && base != "/"))
        return ERROR_ACCESS_DENIED;
    *result = obj.release();
    return ERROR_SUCCESS;
}

LONG WriteObject(const fs::path& host, const Acl& dacl) {
    // Held open from here on, so the folder that is written is the folder that is walked.
    int opened = -1;
    if (LONG rc = OpenGrantTarget(host, &opened); rc != ERROR_SUCCESS) return rc;
    UniqueFd obj(opened);
    struct stat st {};
    if (::fstat(obj.get(), &st) != 0) return Win32FromErrno(errno);
    // A list read from one object is not written onto another that has taken its name. An Acl with
    // no readFrom skips the check.
    if (dacl.readFrom && !(*dacl.readFrom == ObjectId{st.st_dev, st.st_ino}))
        return ERROR_ACCESS_DENIED;
    const bool folder = S_ISDIR(st.st_mode);
    const std::string path = FdPath(obj.get());
    if (LONG rc = WriteEntries(path, ACL_TYPE_ACCESS, dacl.access); rc != ERROR_SUCCESS) return rc;
    // Files get only the access list. Folders also get their default list and the grants carried
    // below.
    if (!folder) return ERROR_SUCCESS;
    if (LONG rc = WriteEntries(path, ACL_TYPE_DEFAULT, dacl.defaults); rc != ERROR_SUCCESS)
        return rc;
    if (dacl.carryDown.empty()) return ERROR_SUCCESS;
    // Reopened for reading through the /proc name, since an O_PATH descriptor cannot list a
    // folder's entries.
    UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return Win32FromErrno(errno);
    return CarryDown(dir.get(), dacl.carryDown);
}

// "MACHINE\SOFTWARE\..." -> an open key.
LONG OpenRegistryObject(std::string_view name, plat::reg::HKEY* key) {
    struct Root {
        std::string_view name;
        plat::reg::HKEY key;
    };
    static constexpr Root roots[] = {{"MACHINE", plat::reg::HKEY_LOCAL_MACHINE},
                                     {"CURRENT_USER", plat::reg::HKEY_CURRENT_USER},
                                     {"USERS", plat::reg::HKEY_USERS},
                                     {"CLASSES_ROOT", plat::reg::HKEY_CLASSES_ROOT}};
    // The text before the first backslash picks the root, ignoring case; with no backslash the
    // subkey is empty. An unknown root gives ERROR_INVALID_PARAMETER.
    auto slash = name.find('\\');
    std::string_view rootName = name.substr(0, slash);
    std::string_view rest =
        slash == std::string_view::npos ? std::string_view{} : name.substr(slash + 1);
    for (const auto& r : roots)
        if (EqualsNoCase(rootName, r.name)) return plat::reg::RegOpenKey(r.key, rest, key);
    return ERROR_INVALID_PARAMETER;
}

// A key with no store folder gives ERROR_INVALID_HANDLE.
LONG KeyFolder(plat::reg::HKEY key, fs::path* host) {
    auto path = plat::reg::KeyStorePath(key);
    if (!path) return ERROR_INVALID_HANDLE;
    *host = *path;
    return ERROR_SUCCESS;
}

}  // namespace

// Files are read through their host path. Registry names are opened, read as their folder, and
// closed again whatever the result.
LONG GetNamedSecurityInfo(std::string_view objectName, SE_OBJECT_TYPE type, DWORD info,
                          SecurityDescriptor* descriptor) {
    if (!descriptor) return ERROR_INVALID_PARAMETER;
    if (type == SE_FILE_OBJECT) {
        auto host = ToHostPath(objectName);
        if (!host) return ERROR_PATH_NOT_FOUND;
        return ReadObject(*host, info, descriptor);
    }
    if (type == SE_REGISTRY_KEY) {
        plat::reg::HKEY key = 0;
        if (LONG rc = OpenRegistryObject(objectName, &key); rc != ERROR_SUCCESS) return rc;
        LONG rc = GetSecurityInfo(key, type, info, descriptor);
        plat::reg::RegCloseKey(key);
        return rc;
    }
    return ERROR_INVALID_PARAMETER;
}

LONG GetSecurityInfo(plat::reg::HKEY key, SE_OBJECT_TYPE type, DWORD info,
                     SecurityDescriptor* descriptor) {
    if (type != SE_REGISTRY_KEY || !descriptor) return ERROR_INVALID_PARAMETER;
    fs::path host;
    if (LONG rc = KeyFolder(key, &host); rc != ERROR_SUCCESS) return rc;
    return ReadObject(host, info, descriptor);
}

// `info` must be exactly DACL_SECURITY_INFORMATION; owner or group changes are refused.
LONG SetNamedSecurityInfo(std::string_view objectName, SE_OBJECT_TYPE type, DWORD info,
                          const Acl& dacl) {
    if (!(info & DACL_SECURITY_INFORMATION) || (info & ~DACL_SECURITY_INFORMATION))
        return ERROR_INVALID_PARAMETER;
    if (type == SE_FILE_OBJECT) {
        auto host = ToHostPath(objectName);
        if (!host) return ERROR_PATH_NOT_FOUND;
        return WriteObject(*host, dacl);
    }
    if (type == SE_REGISTRY_KEY) {
        plat::reg::HKEY key = 0;
        if (LONG rc = OpenRegistryObject(objectName, &key); rc != ERROR_SUCCESS) return rc;
        LONG rc = SetSecurityInfo(key, type, info, dacl);
        plat::reg::RegCloseKey(key);
        return rc;
    }
    return ERROR_INVALID_PARAMETER;
}

// Same rule on `info` as the named form, applied to an already open key.
LONG SetSecurityInfo(plat::reg::HKEY key, SE_OBJECT_TYPE type, DWORD info, const Acl& dacl) {
    if (type != SE_REGISTRY_KEY || !(info & DACL_SECURITY_INFORMATION) ||
        (info & ~DACL_SECURITY_INFORMATION))
        return ERROR_INVALID_PARAMETER;
    fs::path host;
    if (LONG rc = KeyFolder(key, &host); rc != ERROR_SUCCESS) return rc;
    return WriteObject(host, dacl);
}

bool IsAdministratorsMember() { return IsAdministrator(); }

}  // namespace plat::security
