#pragma once
// The launcher's access to the web: reading a web address, the product version of a program
// file, and the web update of the installed canton modules.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The whole body of a web address, read with a plain HTTP GET that never comes from a cache.
// The HTTP status is not judged: an error page's body comes back like any other. Empty when
// nothing could be read, and when the server did not answer: a body longer than kMostUrlBytes,
// one that the web reader's time-outs cut (silence, or the whole answer taking too long), or one
// whose transfer broke (shorter than its announced length, the connection dropped): a part of a
// reply is never taken for the reply. accessType is one of WinINet's INTERNET_OPEN_TYPE_*
// values (0: the system's proxy settings).
std::string ReadUrl(std::string_view address, std::int32_t accessType);

// The most bytes ReadUrl takes of a body. It reads the package-server index and the servers'
// replies, a few hundred bytes each: a megabyte is generous.
inline constexpr std::size_t kMostUrlBytes = 1 << 20;

// The product version of a program file, major.minor.revision (of a.b.c.d: a.b.d); the
// language file's "NotAvailable" text when the file is missing or has no version information.
std::string GetFileVersion(std::string_view file);

// Asks whether to start the web update; on OK opens the maker's web-update page with the
// inventory of the installed modules in the default browser and ends the launcher. Any other
// answer leaves everything as it was (the selection window without its subclass).
void StartWebUpdate();

// The inventory for the web-update address: "NJ=" + kind, one "&<code>=D<version>.<form set>"
// per installed canton program, "&lang=..", then the KLV piece.
std::string BuildUpdateQuery();

// The canton code numbered 1 to 27 in the inventory's own order; empty for other numbers.
std::string CantonCodeByIndex(std::int16_t number);

// "&KLV=" + the KLV module's version, "&KLV=keine" when its file is missing, or empty (other
// kind than natural persons, no KLV row, or any failure).
std::string GetKlvVersionParam();

// The web-update address without its query: the maker's page and the key of the year.
inline constexpr std::string_view kWebUpdateAddress =
    "http://www.kestrovan.ch/redirect/webupdate.asp?Jahr=";
