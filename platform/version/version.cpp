#include "platform/version/version.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/files/files.h"

namespace plat::version {

namespace {

thread_local LONG t_lastError = ERROR_SUCCESS;

std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

std::uint32_t Le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

// Reads little-endian fields at checked offsets of an open file. Every read that would reach
// past the end of the file fails instead.
class PeFile {
  public:
    explicit PeFile(const std::filesystem::path& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        struct stat st {};
        if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode))
            size_ = static_cast<std::uint64_t>(st.st_size);
        else
            openError_ = fd_ < 0 ? Win32FromErrno(errno) : ERROR_FILE_NOT_FOUND;
    }
    ~PeFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    PeFile(const PeFile&) = delete;
    PeFile& operator=(const PeFile&) = delete;

    LONG OpenError() const { return openError_; }

    bool Holds(std::uint64_t offset, std::uint64_t n) const {
        return offset <= size_ && n <= size_ - offset;
    }

    bool Read(std::uint64_t offset, void* dst, std::uint64_t n) const {
        if (!Holds(offset, n)) return false;
        auto* out = static_cast<std::uint8_t*>(dst);
        while (n > 0) {
            ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            out += got;
            offset += static_cast<std::uint64_t>(got);
            n -= static_cast<std::uint64_t>(got);
        }
        return true;
    }
    bool U16(std::uint64_t offset, std::uint16_t& v) const {
        std::uint8_t b[2];
        if (!Read(offset, b, 2)) return false;
        v = Le16(b);
        return true;
    }
    bool U32(std::uint64_t offset, std::uint32_t& v) const {
        std::uint8_t b[4];
        if (!Read(offset, b, 4)) return false;
        v = Le32(b);
        return true;
    }

  private:
    int fd_;
    std::uint64_t size_ = 0;
    LONG openError_ = ERROR_SUCCESS;
};

// The block's own length (its first word) must not promise more bytes than there are: every
// query on the block trusts it.
void ClampBlockLength(std::uint8_t* block, std::size_t size) {
    if (size < 2) {
        std::memset(block, 0, size);
    } else if (Le16(block) > size) {
        block[0] = static_cast<std::uint8_t>(size & 0xFF);
        block[1] = static_cast<std::uint8_t>((size >> 8) & 0xFF);
    }
}

struct Section {
    std::uint32_t virtualAddress, virtualSize, rawSize, rawOffset;
};

constexpr std::uint16_t kRtVersion = 16;
constexpr std::uint32_t kSubdirectory = 0x80000000u;
constexpr std::uint16_t kMaxSections = 96;  // the loader's own limit
// A version block states its own length in 16 bits: nothing past that belongs to it, whatever
// the resource entry claims.
constexpr std::uint32_t kMaxVersionBlock = 0xFFFF;
// wLength, wValueLength and wType: what a query reads before it knows anything else.
constexpr std::size_t kBlockHeader = 6;

// The file offset of n bytes at a relative virtual address, when all of them lie in the raw
// data of one section.
std::optional<std::uint64_t> RvaToOffset(const std::vector<Section>& sections, std::uint32_t rva,
                                         std::uint64_t n) {
    for (const Section& s : sections) {
        std::uint64_t start = s.virtualAddress;
        if (rva < start) continue;
        std::uint64_t delta = rva - start;
        std::uint64_t extent = s.virtualSize ? std::min(s.virtualSize, s.rawSize) : s.rawSize;
        if (delta < extent && n <= extent - delta) return std::uint64_t{s.rawOffset} + delta;
    }
    return std::nullopt;
}

struct DirEntry {
    std::uint32_t name;    // id, or the offset of a name when the high bit is set
    std::uint32_t target;  // offset of a subdirectory (high bit) or of a data entry
};

// The entries of one resource directory at an offset within the resource area.
bool ReadDirectory(const PeFile& f, const std::vector<Section>& sections, std::uint32_t rsrcRva,
                   std::uint32_t offset, std::vector<DirEntry>& out) {
    std::uint64_t rva = std::uint64_t{rsrcRva} + offset;
    if (rva + 16 > 0xFFFFFFFFull) return false;
    auto head = RvaToOffset(sections, static_cast<std::uint32_t>(rva), 16);
    std::uint16_t named = 0, ids = 0;
    if (!head || !f.U16(*head + 12, named) || !f.U16(*head + 14, ids)) return false;
    std::uint64_t count = std::uint64_t{named} + ids;
    auto all = RvaToOffset(sections, static_cast<std::uint32_t>(rva), 16 + 8 * count);
    if (!all) return false;
    out.clear();
    out.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        DirEntry e{};
        if (!f.U32(*all + 16 + 8 * i, e.name) || !f.U32(*all + 20 + 8 * i, e.target)) return false;
        out.push_back(e);
    }
    return true;
}

const DirEntry* PickById(const std::vector<DirEntry>& entries, std::uint32_t id, bool orFirst) {
    for (const DirEntry& e : entries)
        if (e.name == id) return &e;
    return orFirst && !entries.empty() ? &entries.front() : nullptr;
}

std::optional<std::vector<std::uint8_t>> ReadResource(const PeFile& f, LONG& error) {
    error = ERROR_BAD_FORMAT;
    std::uint16_t mz = 0;
    std::uint32_t peOffset = 0, signature = 0;
    if (!f.U16(0, mz) || mz != 0x5A4D || !f.U32(0x3C, peOffset)) return std::nullopt;
    if (!f.U32(peOffset, signature) || signature != 0x00004550) return std::nullopt;
    std::uint64_t coff = std::uint64_t{peOffset} + 4;
    std::uint16_t sectionCount = 0, optionalSize = 0, magic = 0;
    if (!f.U16(coff + 2, sectionCount) || !f.U16(coff + 16, optionalSize)) return std::nullopt;
    std::uint64_t opt = coff + 20;
    if (!f.U16(opt, magic)) return std::nullopt;
    std::uint64_t countField, dirsField;
    if (magic == 0x10B) {
        countField = 92;
        dirsField = 96;
    } else if (magic == 0x20B) {
        countField = 108;
        dirsField = 112;
    } else {
        return std::nullopt;
    }
    std::uint32_t dirCount = 0, rsrcRva = 0, rsrcSize = 0;
    if (!f.U32(opt + countField, dirCount)) return std::nullopt;
    error = ERROR_RESOURCE_TYPE_NOT_FOUND;
    if (dirCount <= 2 || dirsField + 3 * 8 > optionalSize) return std::nullopt;
    if (!f.U32(opt + dirsField + 16, rsrcRva) || !f.U32(opt + dirsField + 20, rsrcSize))
        return std::nullopt;
    if (rsrcRva == 0 || rsrcSize == 0) return std::nullopt;

    error = ERROR_BAD_FORMAT;
    if (sectionCount > kMaxSections) return std::nullopt;
    std::vector<Section> sections;
    std::uint64_t table = opt + optionalSize;
    for (std::uint16_t i = 0; i < sectionCount; ++i) {
        Section s{};
        std::uint64_t at = table + 40ull * i;
        if (!f.U32(at + 8, s.virtualSize) || !f.U32(at + 12, s.virtualAddress) ||
            !f.U32(at + 16, s.rawSize) || !f.U32(at + 20, s.rawOffset))
            return std::nullopt;
        sections.push_back(s);
    }

    // Type, name and language: three fixed levels, so a directory that points back at itself
    // cannot lead the walk in circles.
    error = ERROR_RESOURCE_TYPE_NOT_FOUND;
    std::vector<DirEntry> entries;
    if (!ReadDirectory(f, sections, rsrcRva, 0, entries)) return std::nullopt;
    const DirEntry* type = PickById(entries, kRtVersion, false);
    if (!type || !(type->target & kSubdirectory)) return std::nullopt;
    error = ERROR_RESOURCE_DATA_NOT_FOUND;
    if (!ReadDirectory(f, sections, rsrcRva, type->target & ~kSubdirectory, entries))
        return std::nullopt;
    const DirEntry* name = PickById(entries, 1, true);
    if (!name || !(name->target & kSubdirectory)) return std::nullopt;
    if (!ReadDirectory(f, sections, rsrcRva, name->target & ~kSubdirectory, entries))
        return std::nullopt;
    const DirEntry* language = PickById(entries, 0, true);
    if (!language || (language->target & kSubdirectory)) return std::nullopt;

    std::uint64_t entryRva = std::uint64_t{rsrcRva} + language->target;
    if (entryRva + 16 > 0xFFFFFFFFull) return std::nullopt;
    auto entry = RvaToOffset(sections, static_cast<std::uint32_t>(entryRva), 16);
    std::uint32_t dataRva = 0, dataSize = 0;
    if (!entry || !f.U32(*entry, dataRva) || !f.U32(*entry + 4, dataSize)) return std::nullopt;
    // Every block begins with three words (its length, its value's length, its type), and a
    // query reads them from a buffer of the size handed out here.
    if (dataSize < kBlockHeader) return std::nullopt;
    auto data = RvaToOffset(sections, dataRva, dataSize);
    // The section's raw size is only a claim of the file: a small file must not make us set
    // aside gigabytes before the read finds out the bytes are not there.
    if (!data || !f.Holds(*data, dataSize)) return std::nullopt;
    // A large file that does hold the claimed bytes still gives no more than one block can use.
    const std::uint32_t take = std::min(dataSize, kMaxVersionBlock);
    std::vector<std::uint8_t> bytes(take);
    if (!f.Read(*data, bytes.data(), take)) return std::nullopt;
    ClampBlockLength(bytes.data(), bytes.size());
    error = ERROR_SUCCESS;
    return bytes;
}

std::optional<std::vector<std::uint8_t>> ReadWindowsFile(std::string_view file) {
    auto host = files::ResolveForRead(file);
    if (!host) {
        t_lastError = ERROR_PATH_NOT_FOUND;
        return std::nullopt;
    }
    LONG error = ERROR_SUCCESS;
    auto block = ReadVersionResource(*host, &error);
    t_lastError = error;
    return block;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> ReadVersionResource(const std::filesystem::path& hostFile,
                                                             LONG* error) {
    PeFile f(hostFile);
    LONG err = f.OpenError();
    std::optional<std::vector<std::uint8_t>> result;
    if (err == ERROR_SUCCESS) result = ReadResource(f, err);
    if (error) *error = err;
    return result;
}

DWORD GetFileVersionInfoSizeA(std::string_view file, DWORD* handle) {
    if (handle) *handle = 0;
    auto block = ReadWindowsFile(file);
    return block ? static_cast<DWORD>(block->size()) : 0;
}

bool GetFileVersionInfoA(std::string_view file, DWORD /*handle*/, DWORD len, void* data) {
    if (!data || len == 0) {
        t_lastError = ERROR_INVALID_PARAMETER;
        return false;
    }
    // A query on the block reads its three header words before anything else: a buffer that
    // cannot hold them is never handed out as a block.
    if (len < kBlockHeader) {
        t_lastError = ERROR_INSUFFICIENT_BUFFER;
        return false;
    }
    auto block = ReadWindowsFile(file);
    if (!block) return false;
    std::size_t n = std::min<std::size_t>(len, block->size());
    std::memcpy(data, block->data(), n);
    ClampBlockLength(static_cast<std::uint8_t*>(data), n);
    return true;
}

bool VerQueryValueA(const void* block, std::string_view subBlock, const void** buffer,
                    std::uint32_t* len) {
    if (buffer) *buffer = nullptr;
    if (len) *len = 0;
    t_lastError = ERROR_RESOURCE_TYPE_NOT_FOUND;
    if (!block || !buffer || subBlock != "\\") return false;
    const auto* p = static_cast<const std::uint8_t*>(block);
    // VS_VERSIONINFO: wLength, wValueLength, wType, the key in UTF-16 up to its NUL, padding
    // to a 32-bit boundary, then the value.
    std::size_t length = Le16(p);
    if (length < 6) return false;
    std::size_t valueLength = Le16(p + 2);
    std::size_t at = 6;
    while (at + 2 <= length && Le16(p + at) != 0) at += 2;
    if (at + 2 > length) return false;
    at = (at + 2 + 3) & ~std::size_t{3};
    if (valueLength < sizeof(VS_FIXEDFILEINFO) || at + sizeof(VS_FIXEDFILEINFO) > length)
        return false;
    VS_FIXEDFILEINFO info;
    std::memcpy(&info, p + at, sizeof info);
    if (info.dwSignature != VS_FFI_SIGNATURE) return false;
    *buffer = p + at;
    if (len) *len = sizeof(VS_FIXEDFILEINFO);
    t_lastError = ERROR_SUCCESS;
    return true;
}

LONG GetLastError() { return t_lastError; }

}  // namespace plat::version
