#pragma once
// The combined import log while a migration collects it (strMigrationLog). Its lines go, as the
// canton logs are read, into an unnamed file in the user's temporary folder, already in the
// Windows code page the combined log is written in: a canton log of any size costs the launcher
// no more memory than a buffer.
#include <string>
#include <string_view>

#include "platform/files/beneath.h"

class MigrationLog {
  public:
    // Appends UTF-8 text, which must not end in the middle of a character. An errno value when
    // the log cannot be written (the disk is full, no temporary folder takes a file), else 0.
    int Append(std::string_view text);
    // Empties the log.
    void clear();
    // Whether the log holds nothing but blanks (nothing at all, too).
    bool Blank() const { return blank_; }
    // Writes everything collected, as it will stand in the combined log, into an open file.
    int CopyTo(int file);
    // What has been collected, as text.
    std::string Text();

  private:
    int Flush();

    plat::files::UniqueFd spool_;
    std::string pending_;  // what is not yet in the spool
    bool blank_ = true;
};
