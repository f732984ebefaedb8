// The version reader on real PE files made by the MinGW binutils, and on damaged copies of them.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/machine/machine.h"
#include "platform/machine/names.h"
#include "platform/version/version.h"
#include "tests/support/TestMachine.h"

using namespace plat::version;
using plat::DWORD;
using plat::LONG;
namespace fs = std::filesystem;

namespace {

fs::path PeFile(const std::string& name) { return fs::path(VELQUOR_TEST_PE_DIR) / (name + ".exe"); }

std::string Bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The fixed information of a file at a Windows path, read as the launcher reads it.
struct Fixed {
    DWORD size = 0;
    bool found = false;
    VS_FIXEDFILEINFO info{};
};

Fixed ReadFixed(std::string_view windowsPath) {
    Fixed f;
    DWORD handle = 1;
    f.size = GetFileVersionInfoSizeA(windowsPath, &handle);
    EXPECT_EQ(handle, 0u);
    if (f.size == 0) return f;
    std::vector<std::uint8_t> block(f.size);
    EXPECT_TRUE(GetFileVersionInfoA(windowsPath, 0, f.size, block.data()));
    const void* value = nullptr;
    std::uint32_t length = 0;
    f.found = VerQueryValueA(block.data(), "\\", &value, &length);
    if (f.found) {
        EXPECT_EQ(length, sizeof(VS_FIXEDFILEINFO));
        std::memcpy(&f.info, value, sizeof f.info);
    }
    return f;
}

std::uint32_t U32(const std::string& b, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
void Put32(std::string& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void Put16(std::string& b, std::size_t at, std::uint16_t v) { std::memcpy(b.data() + at, &v, 2); }

// Where the parts of the version resource lie in a file that the binutils made: one section
// ".rsrc", the first entry of each directory level leading to the data.
struct Layout {
    std::size_t peHeader, sectionCount, rsrcSection, rsrcRaw, typeDir, nameDir, dataEntry;
};

Layout Locate(const std::string& b) {
    Layout l{};
    l.peHeader = U32(b, 0x3C);
    l.sectionCount = l.peHeader + 6;
    std::size_t optionalSize = static_cast<unsigned char>(b[l.peHeader + 20]) |
                               static_cast<unsigned char>(b[l.peHeader + 21]) << 8;
    std::size_t table = l.peHeader + 24 + optionalSize;
    for (std::size_t s = table; s + 40 <= b.size(); s += 40) {
        if (b.compare(s, 5, ".rsrc") == 0) {
            l.rsrcSection = s;
            l.rsrcRaw = U32(b, s + 20);
            break;
        }
    }
    l.typeDir = l.rsrcRaw + (U32(b, l.rsrcRaw + 20) & 0x7FFFFFFF);
    l.nameDir = l.rsrcRaw + (U32(b, l.typeDir + 20) & 0x7FFFFFFF);
    l.dataEntry = l.rsrcRaw + U32(b, l.nameDir + 20);
    return l;
}

class VersionReader : public ::testing::Test {
  protected:
    testsupport::TestMachine machine;

    // Puts bytes at a Windows path of the test machine and returns the path.
    std::string Place(const std::string& name, const std::string& bytes) {
        std::string path = "C:\\Program Files (x86)\\Velquor\\PGMS\\" + name;
        machine.WriteFile(path, bytes);
        return path;
    }
};

}  // namespace

TEST_F(VersionReader, ProductVersionOfRealProgramFiles) {
    struct Case {
        const char* file;
        DWORD productMS, productLS, fileMS;
    } cases[] = {
        {"product_3_2_0_17", 0x00030002, 0x00000011, 0x00010002},
        {"product_1_0_7_12", 0x00010000, 0x0007000C, 0x00090009},
        {"product_named2_dech", 0xFFFFFFFF, 0x0001FFFF, 0},
    };
    for (const Case& c : cases) {
        // Found without regard to case, as Windows finds files.
        const std::string path =
            plat::UpperCase(Place(std::string(c.file) + ".exe", Bytes(PeFile(c.file))));
        Fixed f = ReadFixed(path);
        ASSERT_TRUE(f.found) << c.file;
        EXPECT_EQ(f.info.dwSignature, VS_FFI_SIGNATURE) << c.file;
        EXPECT_EQ(f.info.dwProductVersionMS, c.productMS) << c.file;
        EXPECT_EQ(f.info.dwProductVersionLS, c.productLS) << c.file;
        EXPECT_EQ(f.info.dwFileVersionMS, c.fileMS) << c.file;
    }
}

TEST_F(VersionReader, FilesWithoutVersionInformation) {
    struct Case {
        const char* what;
        std::string bytes;
        LONG error;
    } cases[] = {
        {"program without resources", Bytes(PeFile("no_resources")), ERROR_RESOURCE_TYPE_NOT_FOUND},
        {"program with other resources", Bytes(PeFile("other_resource")),
         ERROR_RESOURCE_TYPE_NOT_FOUND},
        {"text file", "MZ but nothing else of a program", plat::ERROR_BAD_FORMAT},
        {"empty file", "", plat::ERROR_BAD_FORMAT},
    };
    for (const Case& c : cases) {
        std::string path = Place("x.exe", c.bytes);
        EXPECT_EQ(GetFileVersionInfoSizeA(path, nullptr), 0u) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
        std::uint8_t block[64];
        EXPECT_FALSE(GetFileVersionInfoA(path, 0, sizeof block, block)) << c.what;
    }
    EXPECT_EQ(
        GetFileVersionInfoSizeA("C:\\Program Files (x86)\\Velquor\\PGMS\\missing.exe", nullptr),
        0u);
    EXPECT_EQ(GetFileVersionInfoSizeA("C:\\Program Files (x86)\\Velquor\\PGMS", nullptr), 0u);
    EXPECT_EQ(GetFileVersionInfoSizeA("Q:\\no such drive\\a.exe", nullptr), 0u);
}

TEST_F(VersionReader, EveryTruncationGivesNothingOrTheWholeBlock) {
    const std::string whole = Bytes(PeFile("product_3_2_0_17"));
    auto full = ReadVersionResource(PeFile("product_3_2_0_17"));
    ASSERT_TRUE(full);
    fs::path cut = machine.Root() / "cut.exe";
    fs::copy_file(PeFile("product_3_2_0_17"), cut);
    std::size_t complete = 0;
    for (std::size_t n = whole.size() + 1; n-- > 0;) {
        fs::resize_file(cut, n);
        auto block = ReadVersionResource(cut);
        if (block) {
            EXPECT_EQ(*block, *full) << "cut at " << n;
            ++complete;
        }
    }
    // Only the copies that still hold the whole resource give it.
    EXPECT_GT(complete, 0u);
    EXPECT_LT(complete, whole.size());
}

TEST_F(VersionReader, DamagedHeadersAndDirectoriesGiveNothing) {
    const std::string whole = Bytes(PeFile("product_3_2_0_17"));
    const Layout l = Locate(whole);
    ASSERT_NE(l.rsrcRaw, 0u);
    struct Case {
        const char* what;
        void (*patch)(std::string&, const Layout&);
    } cases[] = {
        {"PE header far beyond the end",
         [](std::string& b, const Layout&) { Put32(b, 0x3C, 0xFFFFFFF0); }},
        {"PE header overlapping the end",
         [](std::string& b, const Layout&) {
             Put32(b, 0x3C, static_cast<std::uint32_t>(b.size() - 2));
         }},
        {"65535 sections",
         [](std::string& b, const Layout& l) { Put16(b, l.sectionCount, 0xFFFF); }},
        {"no sections", [](std::string& b, const Layout& l) { Put16(b, l.sectionCount, 0); }},
        {"65535 + 65535 root entries",
         [](std::string& b, const Layout& l) {
             Put16(b, l.rsrcRaw + 12, 0xFFFF);
             Put16(b, l.rsrcRaw + 14, 0xFFFF);
         }},
        {"type entry leads back to the root",
         [](std::string& b, const Layout& l) { Put32(b, l.rsrcRaw + 20, 0x80000000); }},
        {"name directory beyond the section",
         [](std::string& b, const Layout& l) { Put32(b, l.typeDir + 20, 0xFFFFFFF0); }},
        {"language entry is a directory",
         [](std::string& b, const Layout& l) {
             Put32(b, l.nameDir + 20, U32(b, l.nameDir + 20) | 0x80000000);
         }},
        {"data of one byte, shorter than its own length word",
         [](std::string& b, const Layout& l) { Put32(b, l.dataEntry + 4, 1); }},
        {"data larger than the file",
         [](std::string& b, const Layout& l) { Put32(b, l.dataEntry + 4, 0xFFFFFFFF); }},
        {"data address before every section",
         [](std::string& b, const Layout& l) { Put32(b, l.dataEntry, 0x10); }},
        {"data address at the top of the address space",
         [](std::string& b, const Layout& l) { Put32(b, l.dataEntry, 0xFFFFFFFF); }},
    };
    for (const Case& c : cases) {
        std::string bytes = whole;
        c.patch(bytes, l);
        std::string path = Place("damaged.exe", bytes);
        EXPECT_EQ(GetFileVersionInfoSizeA(path, nullptr), 0u) << c.what;
    }
}

TEST_F(VersionReader, SizesClaimedBeyondTheFileTakeNoMemory) {
    // The section claims 4 GB of raw data and the version data nearly as much: both fit each
    // other, but not the few kilobytes of the file. Read in a child with 1 GB of address space,
    // so that a reader that sized its buffer by the claim fails there instead of slowly
    // succeeding on a large machine.
    std::string bytes = Bytes(PeFile("product_3_2_0_17"));
    const Layout l = Locate(bytes);
    ASSERT_NE(l.rsrcSection, 0u);
    Put32(bytes, l.rsrcSection + 8, 0);            // virtual size: take the raw size
    Put32(bytes, l.rsrcSection + 16, 0xFFFFFFF0);  // raw size
    Put32(bytes, l.dataEntry + 4, 0xF0000000);
    const std::string path = Place("claims.exe", bytes);
    auto readWithLittleMemory = [&path] {
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = rlim_t{1} << 30;
        ::setrlimit(RLIMIT_AS, &limit);
        const bool none = GetFileVersionInfoSizeA(path, nullptr) == 0;
        std::_Exit(none && GetLastError() == ERROR_RESOURCE_DATA_NOT_FOUND ? 0 : 1);
    };
    EXPECT_EXIT(readWithLittleMemory(), ::testing::ExitedWithCode(0), "");
}

TEST_F(VersionReader, AClaimThatTheFileHoldsIsReadNoFurtherThanOneBlockReaches) {
    // The version data entry claims 1 MB and the file really holds that much: a version block's
    // length is 16 bits, so no more than 64 KB of it can ever be used.
    std::string bytes = Bytes(PeFile("product_3_2_0_17"));
    const Layout l = Locate(bytes);
    ASSERT_NE(l.rsrcSection, 0u);
    constexpr std::uint32_t kClaim = 1u << 20;
    Put32(bytes, l.rsrcSection + 8, 0);
    Put32(bytes, l.rsrcSection + 16, static_cast<std::uint32_t>(bytes.size() - l.rsrcRaw) + kClaim);
    Put32(bytes, l.dataEntry + 4, kClaim);
    bytes.resize(bytes.size() + kClaim, '\0');
    const std::string path = Place("large.exe", bytes);
    const DWORD size = GetFileVersionInfoSizeA(path, nullptr);
    EXPECT_GT(size, 0u);
    EXPECT_LE(size, 0xFFFFu);
    const Fixed f = ReadFixed(path);
    EXPECT_TRUE(f.found);
    EXPECT_EQ(f.info.dwProductVersionMS, 0x00030002u);
}

TEST_F(VersionReader, ABufferShorterThanTheBlockHeaderIsRefused) {
    const std::string path = Place("v.exe", Bytes(PeFile("product_3_2_0_17")));
    for (DWORD len : {1u, 2u, 5u}) {
        // Exactly as large as asked for, so that a query reading past it is caught by ASan.
        auto buffer = std::make_unique<std::uint8_t[]>(len);
        std::fill_n(buffer.get(), len, std::uint8_t{0xCC});
        EXPECT_FALSE(GetFileVersionInfoA(path, 0, len, buffer.get())) << len;
        EXPECT_EQ(GetLastError(), plat::ERROR_INSUFFICIENT_BUFFER) << len;
        EXPECT_EQ(buffer[0], 0xCC) << "nothing is written into a buffer that is refused";
    }
    auto six = std::make_unique<std::uint8_t[]>(6);
    ASSERT_TRUE(GetFileVersionInfoA(path, 0, 6, six.get()));
    const void* value = nullptr;
    std::uint32_t length = 0;
    EXPECT_FALSE(VerQueryValueA(six.get(), "\\", &value, &length));
}

TEST_F(VersionReader, NoSingleDamagedByteLeadsOutsideTheFile) {
    const std::string whole = Bytes(PeFile("product_3_2_0_17"));
    const Layout l = Locate(whole);
    ASSERT_NE(l.rsrcRaw, 0u);
    fs::path damaged = machine.Root() / "damaged.exe";
    fs::copy_file(PeFile("product_3_2_0_17"), damaged);
    for (std::size_t at = 0; at < whole.size(); ++at) {
        // The headers and the resource section are all the reader looks at.
        if (at >= 0x400 && at < l.rsrcRaw) continue;
        for (char value : {'\x00', '\xFF', '\x80'}) {
            {
                std::fstream io(damaged, std::ios::binary | std::ios::in | std::ios::out);
                io.seekp(static_cast<std::streamoff>(at));
                io.put(value);
            }
            auto block = ReadVersionResource(damaged);
            {
                std::fstream io(damaged, std::ios::binary | std::ios::in | std::ios::out);
                io.seekp(static_cast<std::streamoff>(at));
                io.put(whole[at]);
            }
            if (!block) continue;
            ASSERT_LE(block->size(), whole.size()) << "byte " << at;
            // Whatever the block holds, asking it for its fixed part stays inside it.
            const void* fixed = nullptr;
            std::uint32_t length = 0;
            if (VerQueryValueA(block->data(), "\\", &fixed, &length)) {
                auto* p = static_cast<const std::uint8_t*>(fixed);
                ASSERT_GE(p, block->data());
                ASSERT_LE(p + length, block->data() + block->size()) << "byte " << at;
            }
        }
    }
}

TEST_F(VersionReader, QueriesOnTheBlock) {
    auto block = ReadVersionResource(PeFile("product_3_2_0_17"));
    ASSERT_TRUE(block);
    const void* value = nullptr;
    std::uint32_t length = 7;
    EXPECT_FALSE(VerQueryValueA(block->data(), "\\StringFileInfo\\080704b0\\ProductVersion", &value,
                                &length));
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(length, 0u);

    // A block without the signature of the fixed part holds no version.
    std::vector<std::uint8_t> unsigned_ = *block;
    const std::uint8_t signature[] = {0xBD, 0x04, 0xEF, 0xFE};
    auto at =
        std::search(unsigned_.begin(), unsigned_.end(), std::begin(signature), std::end(signature));
    ASSERT_NE(at, unsigned_.end());
    *at = 0;
    EXPECT_FALSE(VerQueryValueA(unsigned_.data(), "\\", &value, &length));

    // A buffer too small for the fixed part: the copy says so rather than promising more.
    std::string path = Place("v.exe", Bytes(PeFile("product_3_2_0_17")));
    std::vector<std::uint8_t> small(60, 0xCC);
    ASSERT_TRUE(GetFileVersionInfoA(path, 0, static_cast<DWORD>(small.size()), small.data()));
    EXPECT_FALSE(VerQueryValueA(small.data(), "\\", &value, &length));
}
