#include "launcher/core/web/WebUpdate.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <vector>

#include "launcher/core/LauncherState.h"
#include "launcher/core/LauncherWindows.h"
#include "launcher/core/database/Database.h"
#include "launcher/core/language/LanguageTexts.h"
#include "launcher/core/process/ProcessRoutines.h"
#include "platform/dao/dao.h"
#include "platform/files/files.h"
#include "platform/inet/inet.h"
#include "platform/machine/encoding.h"
#include "platform/machine/machine.h"
#include "platform/process/process.h"
#include "platform/version/version.h"

namespace {

// A text read as a number the way the launcher reads its year texts: leading blanks, an
// optional sign, digits and a decimal fraction; anything else ends the number (0 when there
// is none).
double NumberOf(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    double value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
        value = value * 10 + (text[i++] - '0');
    if (i < text.size() && text[i] == '.') {
        double scale = 0.1;
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, scale /= 10)
            value += (text[i] - '0') * scale;
    }
    return negative ? -value : value;
}

// The declaration year: the tax year's whole part plus one.
long DeclarationYear() { return static_cast<long>(std::floor(NumberOf(Launcher.strJahr))) + 1; }

// The last two digits of the declaration year (the tax year minus 1999), at least two digits.
std::string TwoDigitYear() {
    long n = static_cast<long>(std::floor(NumberOf(Launcher.strJahr))) - 1999;
    std::string digits = std::to_string(n < 0 ? -n : n);
    if (digits.size() < 2) digits.insert(0, 2 - digits.size(), '0');
    return n < 0 ? "-" + digits : digits;
}

}  // namespace

std::string ReadUrl(std::string_view address, std::int32_t accessType) {
    using namespace plat::inet;
    using plat::DWORD;
    std::string result;
    HINTERNET internet =
        InternetOpenA("VI-Dav:INET", static_cast<DWORD>(accessType), nullptr, nullptr, 0);
    if (!internet) return result;
    std::string url(address);
    HINTERNET file = InternetOpenUrlA(internet, url.c_str(), nullptr, 0, INTERNET_FLAG_RELOAD, 0);
    if (file) {
        // The body is text in the system's ANSI code page (Windows-1252).
        char buffer[2048];
        std::size_t received = 0;
        for (;;) {
            DWORD read = 0;
            if (!InternetReadFile(file, buffer, sizeof buffer, &read)) {
                // A server that fell silent, took too long or dropped the connection before the
                // end of its reply has not given its answer: a part of it could be a cut
                // download address.
                result.clear();
                break;
            }
            if (read == 0) break;
            received += read;
            if (received > kMostUrlBytes) {
                // Far more than any index or reply: a broken or hostile server, perhaps one that
                // sends without end, which would fill the memory.
                result.clear();
                break;
            }
            result += plat::text::Cp1252ToUtf8(std::string_view(buffer, read));
        }
        InternetCloseHandle(file);
    }
    InternetCloseHandle(internet);
    return result;
}

std::string GetFileVersion(std::string_view file) {
    using namespace plat::version;
    using plat::DWORD;
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeA(file, &handle);
    if (size < 1) return GetXmlText("NotAvailable", 0);
    std::vector<std::uint8_t> buffer(size);
    const void* value = nullptr;
    std::uint32_t length = 0;
    // A resource without valid fixed information counts as no version information at all.
    if (!GetFileVersionInfoA(file, 0, size, buffer.data()) ||
        !VerQueryValueA(buffer.data(), "\\", &value, &length) || length < sizeof(VS_FIXEDFILEINFO))
        return GetXmlText("NotAvailable", 0);
    VS_FIXEDFILEINFO info;
    std::memcpy(&info, value, sizeof info);
    return std::to_string(info.dwProductVersionMS >> 16) + "." +
           std::to_string(info.dwProductVersionMS & 0xFFFF) + "." +
           std::to_string(info.dwProductVersionLS & 0xFFFF);
}

std::string CantonCodeByIndex(std::int16_t number) {
    // Alphabetical, except that SH comes before SG.
    static constexpr const char* kCodes[27] = {
        "AG", "AI", "AR", "BE", "BL", "BS", "FR", "GE", "GL", "GR", "JU", "LU", "NE", "NW",
        "OW", "SH", "SG", "SO", "SZ", "TG", "TI", "UR", "VD", "VS", "ZG", "ZH", "FL"};
    if (number < 1 || number > 27) return {};
    return kCodes[number - 1];
}

std::string BuildUpdateQuery() {
    std::string query = "NJ=" + Launcher.strNatJur;
    const std::string year = TwoDigitYear();
    for (std::int16_t i = 1; i <= 27; ++i) {
        const std::string code = CantonCodeByIndex(i);
        const std::string program =
            Launcher.strPfad + "pgms\\" + "QEL" + Launcher.strNatJur + code + year + ".EXE";
        if (!plat::files::FileExists(program)) continue;
        const std::string formset = Launcher.strPfad + code + "\\Bmp" + year +
                                    (Launcher.strNatJur == "N" ? "\\" : "_jur\\") + "formset.ini";
        query += "&" + code + "=D" + GetFileVersion(program) + "." +
                 ReadIniValue("version", "formset", "A", formset);
    }
    switch (Launcher.intSprache) {
        case 1:
            query += "&lang=de";
            break;
        case 2:
            query += "&lang=fr";
            break;
        case 3:
            query += "&lang=it";
            break;
        default:
            break;
    }
    query += GetKlvVersionParam();
    return query;
}

std::string GetKlvVersionParam() {
    if (Launcher.strNatJur != "N") return {};
    std::string result;
    try {
        // Opened directly, shared and writable, without the repair of the start-up: a damaged
        // database only costs the update its KLV key.
        dao::Database db =
            GetDBEngine().OpenDatabase(Launcher.strDBPfad + "velquor.mdb", false, false);
        dao::Recordset rs =
            // Jet compares text without regard to case, whatever the column was declared with.
            db.OpenRecordset("Select * from Versionsinfo WHERE Kanton = ? COLLATE JET AND Jahr = ?",
                             {dao::Value(std::string("KLV")),
                              dao::Value(static_cast<long long>(DeclarationYear()))});
        if (!rs.Eof()) {
            if (plat::files::FileExists(Launcher.strPfad + "EKL" + TwoDigitYear() + ".QEL"))
                result = "&KLV=" + rs["Version"].ToText();
            else
                result = "&KLV=keine";
        }
        rs.Close();
        db.Close();
    } catch (const std::exception&) {
        // No database, no table, a failed query: the update goes on without the KLV key.
    }
    return result;
}

void StartWebUpdate() {
    Windows().UnhookWindow();
    std::string second = GetText("Webupdate Start2", 0);
    for (std::size_t at = second.find("\\n"); at != std::string::npos;
         at = second.find("\\n", at + 1))
        second.replace(at, 2, "\r");
    std::string text = GetText("Webupdate Start1", 0) + "\r\n\r\n" + second;
    std::int32_t flags = 65;  // OK and cancel, information icon
    std::string title = "Webupdate";
    if (Windows().ShowMessageBox(text, flags, title) != 1) return;

    const std::string address = std::string(kWebUpdateAddress) + std::to_string(DeclarationYear()) +
                                "&" + BuildUpdateQuery();
    // Whatever the shell makes of the address, the update takes over from here.
    plat::process::ShellExecute("open", address, "", "", plat::process::SW_SHOWNORMAL);
    plat::EndProgram(0);
}
