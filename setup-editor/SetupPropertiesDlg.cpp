#include "setup-editor/SetupPropertiesDlg.h"

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <string>

#include "setup-editor/MessageBox.h"

namespace {

// The template's places are dialog units of its font, MS Sans Serif 8 pt, whose base units
// at 96 dots per inch are 6 pixels across and 13 down (a unit is a quarter and an eighth).
constexpr int kBaseUnitX = 6;
constexpr int kBaseUnitY = 13;
constexpr int kIconSize = 32;  // the system's icon size

int MulDiv(int number, int numerator, int denominator) {
    return (number * numerator + denominator / 2) / denominator;
}

QRect DialogUnits(int x, int y, int cx, int cy) {
    return {MulDiv(x, kBaseUnitX, 4), MulDiv(y, kBaseUnitY, 8), MulDiv(cx, kBaseUnitX, 4),
            MulDiv(cy, kBaseUnitY, 8)};
}

struct PropertyField {
    int id;
    const char* row;    // the package's Property row
    const char* label;  // the text beside the edit
    int y;              // the edit's top in dialog units; its label sits 2 units lower
};
constexpr PropertyField kFields[] = {
    {CSetupPropertiesDlg::IDC_PFAD_N, "PFAD_N", "PFAD_N : ", 50},
    {CSetupPropertiesDlg::IDC_DB_PFAD_N, "DB_PFAD_N", "DB_PFAD_N : ", 70},
    {CSetupPropertiesDlg::IDC_PFAD_J, "PFAD_J", "PFAD_J : ", 90},
    {CSetupPropertiesDlg::IDC_DB_PFAD_J, "DB_PFAD_J", "DB_PFAD_J : ", 110},
};

CSetupPropertiesDlg::FileDialogFunction& FileDialog() {
    static CSetupPropertiesDlg::FileDialogFunction function;
    return function;
}

// The program icon: an installer package with a folder on it.
QIcon LoadProgramIcon() {
    QIcon icon;
    for (int size : {16, 32, 48}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        const qreal u = size / 16.0;
        p.setPen(QPen(QColor(0x1f, 0x3a, 0x68), u));
        p.setBrush(QColor(0x4a, 0x7d, 0xc4));
        p.drawRoundedRect(QRectF(1.5 * u, 3.5 * u, 13 * u, 11 * u), u, u);
        QPainterPath folder;
        folder.moveTo(4 * u, 7 * u);
        folder.lineTo(7 * u, 7 * u);
        folder.lineTo(8 * u, 8 * u);
        folder.lineTo(12 * u, 8 * u);
        folder.lineTo(12 * u, 12 * u);
        folder.lineTo(4 * u, 12 * u);
        folder.closeSubpath();
        p.setPen(QPen(QColor(0x80, 0x60, 0x10), u * 0.75));
        p.setBrush(QColor(0xf2, 0xc9, 0x4c));
        p.drawPath(folder);
        icon.addPixmap(pixmap);
    }
    return icon;
}

template <typename Widget>
Widget* Place(Widget* widget, int id, const char* objectName, QRect rect) {
    widget->setObjectName(QString::fromLatin1(objectName));
    if (id != 0) widget->setProperty("controlId", id);
    widget->setGeometry(rect);
    return widget;
}

}  // namespace

CSetupPropertiesDlg::FileDialogFunction CSetupPropertiesDlg::SetFileDialogFunction(
    FileDialogFunction function) {
    FileDialogFunction previous = std::move(FileDialog());
    FileDialog() = std::move(function);
    return previous;
}

CSetupPropertiesDlg::CSetupPropertiesDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_hIcon(LoadProgramIcon()) {
    CreateControls();
    OnInitDialog();
}

CSetupPropertiesDlg::~CSetupPropertiesDlg() = default;

void CSetupPropertiesDlg::CreateControls() {
    setObjectName(QStringLiteral("CSetupPropertiesDlg"));
    setWindowTitle(QStringLiteral("Quenfeld Properties"));
    setFont(QFont(QStringLiteral("MS Sans Serif"), 8));
    setFixedSize(DialogUnits(0, 0, 367, 155).size());

    // Template order, which is also the tab order.
    m_setupFile =
        Place(new QLineEdit(this), IDC_SETUP_FILE, "editSetupFile", DialogUnits(58, 12, 276, 12));
    m_browse = Place(new QPushButton(QStringLiteral("..."), this), IDC_BROWSE, "btnBrowse",
                     DialogUnits(337, 11, 16, 14));
    m_openSetupFile = Place(new QPushButton(QStringLiteral("Open setup file"), this),
                            IDC_OPEN_SETUP_FILE, "btnOpenSetupFile", DialogUnits(146, 28, 76, 14));
    for (std::size_t i = 0; i < m_properties.size(); ++i) {
        const PropertyField& f = kFields[i];
        std::string name = std::string("edit") + f.row;
        m_properties[i] =
            Place(new QLineEdit(this), f.id, name.c_str(), DialogUnits(58, f.y, 302, 12));
    }
    m_save = Place(new QPushButton(QStringLiteral("Save"), this), IDC_SAVE, "btnSave",
                   DialogUnits(129, 134, 50, 14));
    m_save->setDefault(true);
    m_cancel = Place(new QPushButton(QStringLiteral("Cancel"), this), IDC_CANCEL, "btnCancel",
                     DialogUnits(187, 134, 50, 14));
    for (const PropertyField& f : kFields) {
        std::string name = std::string("label") + f.row;
        auto* label = Place(new QLabel(QString::fromLatin1(f.label), this), 0, name.c_str(),
                            DialogUnits(7, f.y + 2, 50, 8));
        label->setAlignment(Qt::AlignRight | Qt::AlignTop);
    }
    auto* fileLabel = Place(new QLabel(QStringLiteral("Setup file : "), this), 0, "labelSetupFile",
                            DialogUnits(7, 14, 50, 8));
    fileLabel->setAlignment(Qt::AlignRight | Qt::AlignTop);

    QWidget* order[] = {m_setupFile,     m_browse,        m_openSetupFile,
                        m_properties[0], m_properties[1], m_properties[2],
                        m_properties[3], m_save,          m_cancel};
    for (std::size_t i = 0; i + 1 < std::size(order); ++i)
        QWidget::setTabOrder(order[i], order[i + 1]);

    // Message map.
    connect(m_browse, &QPushButton::clicked, this, [this] { OnBrowse(); });
    connect(m_openSetupFile, &QPushButton::clicked, this, [this] { OnOpenSetupFile(); });
    for (QLineEdit* edit : m_properties)
        connect(edit, &QLineEdit::textChanged, this, [this] { OnPropertyChanged(); });
    connect(m_save, &QPushButton::clicked, this, [this] { OnSave(); });
    // Cancel, Escape and closing the window end the dialog without writing anything.
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
}

bool CSetupPropertiesDlg::OnInitDialog() {
    setWindowIcon(m_hIcon);  // the big and the small icon
    ResetPropertyFields(false);
    m_setupFile->setFocus();  // the first control that takes the focus
    return true;
}

void CSetupPropertiesDlg::paintEvent(QPaintEvent* event) { OnPaint(event); }

void CSetupPropertiesDlg::OnPaint(QPaintEvent* event) {
    if (!isMinimized()) {
        QDialog::paintEvent(event);
        return;
    }
    QPainter painter(this);
    painter.fillRect(rect(), palette().window());
    const int x = (width() - kIconSize + 1) / 2;
    const int y = (height() - kIconSize + 1) / 2;
    m_hIcon.paint(&painter, x, y, kIconSize, kIconSize);
}

void CSetupPropertiesDlg::ResetPropertyFields(bool enable) {
    for (QLineEdit* edit : m_properties) edit->clear();
    for (QLineEdit* edit : m_properties) edit->setEnabled(enable);
    EnableSave(false);
}

void CSetupPropertiesDlg::EnableSave(bool enable) {
    m_save->setEnabled(enable);
    m_openSetupFile->setEnabled(!enable);
}

void CSetupPropertiesDlg::OnPropertyChanged() { EnableSave(true); }

void CSetupPropertiesDlg::OnBrowse() {
    QFileDialog dialog(this);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(QStringLiteral("Msi Files (*.msi)"));
    dialog.setDefaultSuffix(QStringLiteral("msi"));
    int result = FileDialog() ? FileDialog()(dialog) : dialog.exec();
    if (result != QDialog::Accepted) return;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty()) return;
    m_setupFile->setText(chosen.first());
}

void CSetupPropertiesDlg::OnOpenSetupFile() {
    const std::string path = m_setupFile->text().toStdString();
    if (path.empty()) {
        AfxMessageBox("Please provide a Client Setup file name.", MB_ICONERROR);
        return;
    }
    if (!m_database.Open(path)) {
        ResetPropertyFields(false);
        return;
    }
    ResetPropertyFields(true);
    for (std::size_t i = 0; i < m_properties.size(); ++i)
        m_properties[i]->setText(
            QString::fromStdString(m_database.GetPackageProperty(kFields[i].row)));
    EnableSave(false);  // the texts just set count as no change
}

void CSetupPropertiesDlg::OnSave() {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // Every row is written, changed or not; a failure has shown its boxes and the next row is
    // written all the same.
    for (std::size_t i = 0; i < m_properties.size(); ++i)
        m_database.SetPackageProperty(kFields[i].row, m_properties[i]->text().toStdString());
    QApplication::restoreOverrideCursor();
    EnableSave(false);
    accept();
}
