// Holds a lock on a database file for a test from another process: opens the file, runs the
// given SQL (for instance "BEGIN IMMEDIATE"), answers "K" (or "E" and the error) on stdout and
// keeps the connection, with its locks, until stdin closes.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    sqlite3* db = nullptr;
    std::string answer = "K";
    if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, argv[2], nullptr, nullptr, nullptr) != SQLITE_OK)
        answer = std::string("E ") + sqlite3_errmsg(db);
    answer += "\n";
    if (::write(STDOUT_FILENO, answer.data(), answer.size()) < 0) return 1;
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    sqlite3_close_v2(db);
    return 0;
}
