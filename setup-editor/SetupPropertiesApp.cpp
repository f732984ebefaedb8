#include "setup-editor/SetupPropertiesApp.h"

#include "setup-editor/SetupPropertiesDlg.h"

bool CSetupPropertiesApp::InitInstance() {
    // The three-dimensional control look of the class library is the widget style's own here.
    CSetupPropertiesDlg dlg;
    m_pMainWnd = &dlg;
    dlg.exec();  // how the dialog ended changes nothing: Save has written already
    m_pMainWnd = nullptr;
    return false;
}
