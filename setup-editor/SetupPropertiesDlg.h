#pragma once
// The program's one dialog: the package path, the four folder properties of the client
// installation, and "Save". Exactly one of "Save" and "Open setup file" is enabled at any time.
#include <QDialog>
#include <QIcon>
#include <array>
#include <functional>

#include "setup-editor/MsiDatabase.h"

class QFileDialog;
class QLabel;
class QLineEdit;
class QPushButton;

class CSetupPropertiesDlg : public QDialog {
  public:
    enum { IDD = 102 };
    // Control ids of the dialog template; each widget carries its id in the property
    // "controlId" and a readable object name.
    enum ControlId {
        IDC_PFAD_N = 1000,
        IDC_DB_PFAD_N = 1001,
        IDC_PFAD_J = 1002,
        IDC_DB_PFAD_J = 1003,
        IDC_SETUP_FILE = 1004,
        IDC_BROWSE = 1005,
        IDC_OPEN_SETUP_FILE = 1006,
        IDC_SAVE = 1,    // IDOK
        IDC_CANCEL = 2,  // IDCANCEL
    };

    // Runs the browse dialog modally and returns its result (QDialog::Accepted or Rejected);
    // tests replace it to answer the dialog.
    using FileDialogFunction = std::function<int(QFileDialog& dialog)>;
    // Returns the previous function; an empty one brings back the real dialog.
    static FileDialogFunction SetFileDialogFunction(FileDialogFunction function);

    explicit CSetupPropertiesDlg(QWidget* parent = nullptr);
    ~CSetupPropertiesDlg() override;

    // The icon a minimised window drags.
    QIcon OnQueryDragIcon() const { return m_hIcon; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void DoDataExchange() {}  // nothing goes through the class library's data exchange
    bool OnInitDialog();
    void OnPaint(QPaintEvent* event);
    void OnBrowse();
    void OnOpenSetupFile();
    void OnPropertyChanged();
    void OnSave();
    void ResetPropertyFields(bool enable);
    void EnableSave(bool enable);

    void CreateControls();

    QIcon m_hIcon;
    CMsiDatabase m_database;

    QLineEdit* m_setupFile = nullptr;
    QPushButton* m_browse = nullptr;
    QPushButton* m_openSetupFile = nullptr;
    std::array<QLineEdit*, 4> m_properties{};  // 1000..1003 in this order
    QPushButton* m_save = nullptr;
    QPushButton* m_cancel = nullptr;
};
