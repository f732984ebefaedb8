#pragma once
// The application object: runs the one dialog and ends with it.
class QWidget;

class CSetupPropertiesApp {
  public:
    CSetupPropertiesApp() = default;
    virtual ~CSetupPropertiesApp() = default;

    // Shows the dialog modally; returns false, so the program ends after it without a message
    // loop of its own.
    virtual bool InitInstance();

    QWidget* m_pMainWnd = nullptr;
};
