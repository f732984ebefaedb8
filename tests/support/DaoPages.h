#pragma once
// Damage done to the pages of one table of a real database file, as a crash or a bad disk leaves
// it: for the tests of the repair and for its benchmark (so nothing of a test framework here).
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace daotest {

namespace fs = std::filesystem;

// The pages of one kind ("leaf", "internal", "overflow") of a table's b-tree, in page order.
inline std::vector<std::int64_t> Pages(const fs::path& database, const std::string& table,
                                       const char* kind) {
    sqlite3* db = nullptr;
    std::vector<std::int64_t> pages;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(
            db, "SELECT pageno FROM dbstat WHERE name = ?1 AND pagetype = ?2 ORDER BY pageno", -1,
            &s, nullptr);
        sqlite3_bind_text(s, 1, table.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 2, kind, -1, SQLITE_STATIC);
        while (sqlite3_step(s) == SQLITE_ROW) pages.push_back(sqlite3_column_int64(s, 0));
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return pages;
}

inline std::vector<std::int64_t> LeafPages(const fs::path& database, const std::string& table) {
    return Pages(database, table, "leaf");
}

// One page of a file, and the same written back.
inline std::string ReadPage(const fs::path& database, std::int64_t page,
                            std::int64_t pageSize = 4096) {
    std::ifstream f(database, std::ios::binary);
    std::string bytes(static_cast<std::size_t>(pageSize), '\0');
    f.seekg((page - 1) * pageSize);
    f.read(bytes.data(), pageSize);
    if (!f) throw std::runtime_error("cannot read page " + std::to_string(page));
    return bytes;
}
inline void WritePage(const fs::path& database, std::int64_t page, const std::string& bytes,
                      std::int64_t pageSize = 4096) {
    std::fstream f(database, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((page - 1) * pageSize);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write page " + std::to_string(page));
}

// Overwrites one page of the file with garbage.
inline void WriteGarbage(const fs::path& database, std::int64_t page,
                         std::int64_t pageSize = 4096) {
    std::mt19937 gen(static_cast<unsigned>(page));
    std::string junk(static_cast<std::size_t>(pageSize), '\0');
    for (char& c : junk) c = static_cast<char>(gen());
    std::fstream f(database, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((page - 1) * pageSize);
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    if (!f) throw std::runtime_error("cannot damage " + database.string());
}

// Gives the last row of a table's leaf page a small row id, keeping the length of its varint,
// as a damaged page can have it: that page hands out its rows out of order.
inline void MisnumberLastRow(const fs::path& database, std::int64_t page) {
    std::string p = ReadPage(database, page);
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(p.at(i)); };
    if (at(0) != 13) throw std::runtime_error("no table leaf page");
    const std::size_t cells = at(3) << 8 | at(4);
    std::size_t i = at(8 + 2 * (cells - 1)) << 8 | at(9 + 2 * (cells - 1));
    while (at(i) & 0x80) ++i;  // the payload's length
    for (++i; at(i) & 0x80; ++i) p[i] = '\x80';
    p[i] = 5;
    WritePage(database, page, p);
}

// Makes the record of the first row on a table's leaf page claim a header longer than the row
// (which must be shorter than 127 bytes): the row's id still reads, its values do not.
inline void GarbleFirstRecordHeader(const fs::path& database, std::int64_t page) {
    std::string p = ReadPage(database, page);
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(p.at(i)); };
    if (at(0) != 13) throw std::runtime_error("no table leaf page");
    std::size_t i = at(8) << 8 | at(9);
    std::size_t payload = 0;
    for (; at(i) & 0x80; ++i) payload = payload << 7 | (at(i) & 0x7F);
    payload = payload << 7 | at(i++);
    if (payload >= 127) throw std::runtime_error("row too long to garble");
    while (at(i) & 0x80) ++i;  // the row id
    p[i + 1] = 127;            // the header's length
    WritePage(database, page, p);
}

// Breaks the chain of a table's first overflow page that leads on to another: its next page
// becomes one far beyond the end of the file. The id of the row that owns it still reads, its
// long value does not.
inline void BreakOverflowChain(const fs::path& database, const std::string& table) {
    for (std::int64_t page : Pages(database, table, "overflow")) {
        std::string p = ReadPage(database, page);
        if (p.substr(0, 4) == std::string(4, '\0')) continue;  // the last of its chain
        p.replace(0, 4, "\x7f\xff\xff\xff");
        WritePage(database, page, p);
        return;
    }
    throw std::runtime_error("no overflow chain in " + table);
}

// Damages the middle leaf page of a table; returns that page's number.
inline std::int64_t DamageTable(const fs::path& database, const std::string& table) {
    std::vector<std::int64_t> leaves = LeafPages(database, table);
    if (leaves.size() < 3)
        throw std::runtime_error("table too small to damage in the middle: " + table);
    std::int64_t page = leaves[leaves.size() / 2];
    WriteGarbage(database, page);
    return page;
}

}  // namespace daotest
