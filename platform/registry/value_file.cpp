// A value file, all numbers little-endian 32-bit:
//
//   offset 0        "KRV1"
//   offset 4        type (REG_SZ, REG_DWORD, ...)
//   offset 8        N = length of the value's name in bytes
//   offset 12       D = length of the data in bytes
//   offset 16       the name (as given, UTF-8, no terminator)
//   offset 16+N     the data, exactly the bytes that were set
//   offset 16+N+D   CRC-32 (IEEE 802.3) of every byte before it
//
// A file whose size is not 20+N+D, whose magic or CRC does not match, is damaged and reads as
// a missing value. A writer writes the whole file under a temporary name (".t<pid>.<n>.<rnd>")
// in the same folder, syncs it to disk, renames it over the value's file and syncs the folder:
// readers see the old or the new value, also after a crash, and writers of different values of
// one key never touch each other's files. Batches (batch.cpp) take the same steps for many
// values together.
#include "platform/registry/value_file.h"

#include <array>
#include <cstring>

namespace plat::reg::store {

namespace {

constexpr std::size_t kHeaderSize = 16;
constexpr std::size_t kTrailerSize = 4;
constexpr char kMagic[4] = {'K', 'R', 'V', '1'};

const std::array<std::uint32_t, 256>& CrcTable() {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    return table;
}

std::uint32_t Crc32(const std::uint8_t* p, std::size_t n) {
    const auto& t = CrcTable();
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) c = t[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void PutU32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t GetU32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

}  // namespace

bool ParseValueFile(const std::string& raw, Value* v) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(raw.data());
    if (raw.size() < kHeaderSize + kTrailerSize || std::memcmp(p, kMagic, 4) != 0) return false;
    const std::uint64_t n = GetU32(p + 8);
    const std::uint64_t d = GetU32(p + 12);
    if (kHeaderSize + n + d + kTrailerSize != raw.size()) return false;
    const std::size_t body = raw.size() - kTrailerSize;
    if (Crc32(p, body) != GetU32(p + body)) return false;
    v->type = GetU32(p + 4);
    v->name.assign(raw.data() + kHeaderSize, static_cast<std::size_t>(n));
    v->data.assign(p + kHeaderSize + n, p + body);
    return true;
}

std::string BuildValueFile(std::string_view name, DWORD type, std::span<const std::uint8_t> data) {
    std::string out;
    out.reserve(kHeaderSize + name.size() + data.size() + kTrailerSize);
    out.append(kMagic, 4);
    PutU32(out, type);
    PutU32(out, static_cast<std::uint32_t>(name.size()));
    PutU32(out, static_cast<std::uint32_t>(data.size()));
    out.append(name);
    out.append(reinterpret_cast<const char*>(data.data()), data.size());
    PutU32(out, Crc32(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
    return out;
}

}  // namespace plat::reg::store
