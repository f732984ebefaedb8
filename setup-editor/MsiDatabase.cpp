#include "setup-editor/MsiDatabase.h"

#include <initializer_list>
#include <utility>
#include <vector>

#include "setup-editor/MessageBox.h"

using namespace plat;
using namespace plat::msi;

namespace {

// Every statement names its identifiers back-quoted and takes the texts through "?" markers,
// so that no typed text ever becomes part of a statement.
constexpr const char* kSelectValue = "SELECT `Value` FROM `Property` WHERE `Property` = ?";
constexpr const char* kDeleteRow = "DELETE FROM `Property` WHERE `Property` = ?";
constexpr const char* kInsertRow = "INSERT INTO `Property` (`Property`, `Value`) VALUES (?, ?)";

constexpr const char* kUnexpected = "Unexpected error.";
constexpr const char* kBadHandle = "An invalid or inactive handle was supplied.";
constexpr const char* kBadParameter = "An invalid parameter was supplied.";

using CodeTexts = std::initializer_list<std::pair<UINT, const char*>>;

// The box of a failed step: its headline, then without a blank the meaning of the code.
void ShowStepError(const std::string& headline, UINT code, CodeTexts texts) {
    const char* meaning = kUnexpected;
    for (const auto& [c, text] : texts) {
        if (c == code) meaning = text;
    }
    AfxMessageBox(headline + meaning, MB_ICONERROR | MB_OK);
}

// Closes a handle when the scope ends.
class HandleGuard {
  public:
    explicit HandleGuard(MSIHANDLE h) : h_(h) {}
    ~HandleGuard() { MsiCloseHandle(h_); }
    HandleGuard(const HandleGuard&) = delete;
    HandleGuard& operator=(const HandleGuard&) = delete;
    MSIHANDLE get() const { return h_; }

  private:
    MSIHANDLE h_;
};

// A record whose fields 1.. hold the texts.
MSIHANDLE ParameterRecord(std::initializer_list<const std::string*> texts) {
    MSIHANDLE record = MsiCreateRecord(static_cast<UINT>(texts.size()));
    UINT field = 1;
    for (const std::string* text : texts) MsiRecordSetStringA(record, field++, text->c_str());
    return record;
}

}  // namespace

CMsiDatabase::~CMsiDatabase() { Close(); }

void CMsiDatabase::Close() {
    if (m_hDatabase != 0) {
        MsiCloseHandle(m_hDatabase);
        m_hDatabase = 0;
    }
}

bool CMsiDatabase::Open(const std::string& path) {
    Close();
    MSIHANDLE database = 0;
    UINT rc = MsiOpenDatabaseA(path.c_str(), MSIDBOPEN_DIRECT, &database);
    if (rc != ERROR_SUCCESS) {
        ShowStepError("Unable to open MSI database " + path + ".\nError:", rc,
                      {{ERROR_INVALID_PARAMETER, "One of the parameters was invalid."},
                       {ERROR_OPEN_FAILED, "The database could not be opened as requested."},
                       {ERROR_CREATE_FAILED, "The database could not be created."}});
        return false;
    }
    m_hDatabase = database;
    m_path = path;
    return true;
}

MSIHANDLE CMsiDatabase::OpenView(const std::string& statement) {
    MSIHANDLE view = 0;
    UINT rc = MsiDatabaseOpenViewA(m_hDatabase, statement.c_str(), &view);
    if (rc != ERROR_SUCCESS) {
        ShowStepError(
            "Unable to prepare query:\n" + statement + ".\nError:", rc,
            {{ERROR_INVALID_HANDLE, kBadHandle},
             {ERROR_BAD_QUERY_SYNTAX, "An invalid SQL query string was passed to the function."}});
        return 0;
    }
    return view;
}

bool CMsiDatabase::ExecuteView(MSIHANDLE view, MSIHANDLE record) {
    UINT rc = MsiViewExecute(view, record);
    if (rc != ERROR_SUCCESS) {
        ShowStepError("Unable to execute query.\nError:", rc,
                      {{ERROR_INVALID_HANDLE, kBadHandle},
                       {ERROR_FUNCTION_FAILED, "A view could not be executed."}});
        return false;
    }
    return true;
}

MSIHANDLE CMsiDatabase::FetchRecord(MSIHANDLE view) {
    MSIHANDLE record = 0;
    UINT rc = MsiViewFetch(view, &record);
    if (rc == ERROR_SUCCESS) return record;
    if (rc != ERROR_NO_MORE_ITEMS) {
        ShowStepError("Unable to fetch record.\nError:", rc,
                      {{ERROR_INVALID_HANDLE, kBadHandle},
                       {ERROR_INVALID_HANDLE_STATE, "The handle was in an invalid state."},
                       {ERROR_FUNCTION_FAILED, "An error occurred during fetching."}});
    }
    return 0;
}

bool CMsiDatabase::GetRecordString(MSIHANDLE record, unsigned field, std::string& text) {
    char probe[1] = {'\0'};
    DWORD length = 0;
    UINT rc = MsiRecordGetStringA(record, field, probe, &length);
    if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) {
        ShowStepError(
            "Unable to get value size.\nError:", rc,
            {{ERROR_INVALID_HANDLE, kBadHandle}, {ERROR_INVALID_PARAMETER, kBadParameter}});
        return false;
    }
    std::vector<char> buffer(std::size_t{length} + 1, '\0');
    DWORD size = length + 1;
    rc = MsiRecordGetStringA(record, field, buffer.data(), &size);
    if (rc != ERROR_SUCCESS) {
        ShowStepError("Unable to get value.\nError:", rc,
                      {{ERROR_INVALID_HANDLE, kBadHandle},
                       {ERROR_INVALID_PARAMETER, kBadParameter},
                       {ERROR_MORE_DATA, "A buffer was too small to hold the entire value."}});
        return false;
    }
    text.assign(buffer.data(), size);
    return true;
}

std::string CMsiDatabase::GetPackageProperty(const std::string& name) {
    MSIHANDLE view = OpenView(kSelectValue);
    if (view == 0) return {};
    HandleGuard viewGuard(view);
    {
        HandleGuard params(ParameterRecord({&name}));
        if (!ExecuteView(view, params.get())) return {};
    }
    MSIHANDLE record = FetchRecord(view);
    if (record == 0) return {};
    std::string value;
    bool read;
    {
        HandleGuard recordGuard(record);
        read = GetRecordString(record, 1, value);
    }
    if (!read) {
        AfxMessageBox("Unable to get property '" + name + "'", MB_ICONERROR | MB_OK);
        return {};
    }
    return value;
}

bool CMsiDatabase::SetPackageProperty(const std::string& name, const std::string& value) {
    {
        MSIHANDLE view = OpenView(kDeleteRow);
        if (view == 0) return false;
        HandleGuard viewGuard(view);
        HandleGuard params(ParameterRecord({&name}));
        if (!ExecuteView(view, params.get())) return false;  // the old row stays
    }
    bool inserted = false;
    {
        MSIHANDLE view = OpenView(kInsertRow);
        if (view != 0) {
            HandleGuard viewGuard(view);
            HandleGuard params(ParameterRecord({&name, &value}));
            inserted = ExecuteView(view, params.get());
        }
    }
    if (!inserted) {
        // The package refused the new row (an empty value, say). The deletion is not committed
        // yet, and every earlier write is: reopening the package drops the deletion, so the row
        // keeps the value it has on disk instead of vanishing with the next commit.
        const std::string path = m_path;
        Open(path);
        return false;
    }
    // A commit that fails leaves the package as it was before it; saying nothing would let the
    // user believe the folders were written.
    UINT rc = MsiDatabaseCommit(m_hDatabase);
    if (rc != ERROR_SUCCESS) {
        ShowStepError("Unable to save MSI database.\nError:", rc,
                      {{ERROR_INVALID_HANDLE, kBadHandle}});
        return false;
    }
    return true;
}
