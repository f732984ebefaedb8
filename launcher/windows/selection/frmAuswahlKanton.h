#pragma once
// The launcher's main window: the tax year and kind of person (the two columns of year
// buttons), the canton (the canton buttons), the language, and the links row. A click on a
// canton button starts its declaration program or fetches its package. SelectionLayout.h holds
// the places of its controls, SelectionBuild.cpp makes the controls from there, and
// frmAuswahlKanton.cpp holds the loading, the painting and the event handlers.
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "launcher/core/LauncherState.h"
#include "launcher/windows/selection/ImageControl.h"
#include "platform/ui/controlarray.h"

class QComboBox;
class QFrame;
class QLabel;
class QPushButton;
class QTimer;

// Two columns of year buttons, natural persons' then juridical persons', of the same size.
inline constexpr int kYearButtonsPerColumn = 11;
inline constexpr int kYearButtonCount = 2 * kYearButtonsPerColumn;

class frmAuswahlKanton : public QWidget {
  public:
    frmAuswahlKanton();
    ~frmAuswahlKanton() override;

    // The one selection window of the run, nullptr while there is none.
    static frmAuswahlKanton* Instance();
    // The caption the window bears in a language (1-3); empty for any other number.
    static std::string CaptionFor(std::int16_t language);

    // Controls.
    QFrame* SSPanBackGr = nullptr;
    QLabel* LabelTitel = nullptr;
    QLabel* LabelNTitel = nullptr;
    QLabel* LabelJTitel = nullptr;
    QLabel* LabelCH = nullptr;
    QLabel* LabelFL = nullptr;
    plat::ui::ControlArray<ImageControl> JahrImage{QStringLiteral("JahrImage")};
    plat::ui::ControlArray<QLabel> JahrLabel{QStringLiteral("JahrLabel")};
    plat::ui::ControlArray<ImageControl> KTImage{QStringLiteral("KTImage")};
    plat::ui::ControlArray<QLabel> KTLabel{QStringLiteral("KTLabel")};
    QFrame* Abdeckung = nullptr;
    QFrame* DisableFL = nullptr;
    QLabel* FWIcon = nullptr;
    QLabel* FWLabel = nullptr;
    ImageControl* FWImage = nullptr;
    QLabel* HomepageIcon = nullptr;
    QLabel* HomepageLabel = nullptr;
    ImageControl* HomepageImage = nullptr;
    QLabel* DownloadIcon = nullptr;
    QLabel* DownloadLabel = nullptr;
    ImageControl* DownloadImage = nullptr;
    QLabel* ExitIcon = nullptr;
    QLabel* ExitLabel = nullptr;
    ImageControl* ExitImage = nullptr;
    QLabel* nvxIcon = nullptr;
    QLabel* nvxLabel = nullptr;
    ImageControl* nvxImage = nullptr;
    QComboBox* cmboSprache = nullptr;
    plat::ui::ControlArray<QPushButton> cmdOkEnd{QStringLiteral("cmdOkEnd")};
    plat::ui::ControlArray<ImageControl> ImgcmdOkEnd{QStringLiteral("ImgcmdOkEnd")};
    QTimer* Timer1 = nullptr;
    QTimer* TimerNvx = nullptr;

    // Tags: the canton code of a canton button, the year of a year button ("" when none).
    const std::string& KTImageTag(int index) const {
        return ktTag_.at(static_cast<std::size_t>(index));
    }
    const std::string& JahrImageTag(int index) const {
        return jahrTag_.at(static_cast<std::size_t>(index));
    }
    // MousePointer: 0 the default pointer, 99 the window's own (which has no picture here).
    int MousePointer() const { return mousePointer_; }

    // Form variables.
    std::int16_t selectJahr = 0;
    std::int16_t selectJahrID = -1;
    std::int16_t hoverJahrID = -1;
    std::int16_t hoverKT = -1;
    std::string strPaketShortName;
    std::int16_t intNvxAppCounter = 0;

    // Routines.
    void Form_Load();
    void RefreshCantonButtons();
    void PaintYearButton(std::int16_t index, std::int16_t state, bool force);
    void PaintCantonButton(std::int16_t index, std::int16_t state);
    void ApplyLanguageAndYears();
    std::string GetRemoteSupportPath();
    void Check_migration_Status();

    // Event handlers.
    void Form_Activate();
    void Form_QueryUnload(bool& cancel);
    void JahrImage_MouseDown(int index);
    void JahrImage_MouseMove(int index);
    void JahrImage_MouseUp(int index);
    void KTImage_MouseDown(int index);
    void KTImage_MouseMove(int index);
    void KTImage_MouseUp(int index);
    void SSPanBackGr_MouseMove();
    void Timer1_Timer();
    void TimerNvx_Timer();
    void cmboSprache_Click();
    void FWImage_Click();
    void HomepageImage_Click();
    void DownloadImage_Click();
    void ExitImage_Click();
    void nvxImage_Click();
    void nvxLabel_Click();
    void nvxIcon_Click();
    void FWImage_MouseMove();
    void HomepageImage_MouseMove();
    void DownloadImage_MouseMove();
    void ExitImage_MouseMove();
    void nvxImage_MouseMove();
    void cmdOkEnd_Click(int index);
    void cmdOkEnd_GotFocus(int index);
    void cmdOkEnd_LostFocus(int index);
    void cmdOkEnd_MouseDown(int index);
    void cmdOkEnd_MouseUp(int index);
    void cmdOkEnd_MouseEnter(int index);
    void cmdOkEnd_MouseExit(int index);

    // What a canton click runs once strKanton, strJahr and blnNotInstalled are set:
    // StartOrDownloadCantonProgram unless a test puts its own action in its place.
    void SetCantonClickAction(std::function<void()> action);

  protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    void BuildControls();
    void BuildSingleControls();
    void SetUpPanel();
    void BuildYearButtons();
    void BuildCantonButtons();
    void BuildHiddenButtons();
    void BuildTimers();
    void BuildLinks();
    // The steps of Form_Load, in its order.
    void CentreOnScreen();
    void ArrangeLinksAndCovers();
    void GiveDownloadPlaceToExitLink();
    void ReadLanguagesAndCantons();
    void ChooseTaxYear();
    void SetUpOwnCodeCantons();
    void DressHiddenButtons();
    void LoadCantonIcons();
    void SelectStoredYearButton();
    // The parts of ApplyLanguageAndYears.
    void ShowYearsOnButtons();
    void ApplyCaptions();
    // A canton button with a code of its own: shown from its first year on, with its cover.
    void ShowOwnCodeCanton(std::int16_t index);
    QString CantonTip(const char* key, const std::string& code) const;
    bool CantonProgramExists(const std::string& code) const;
    // As PaintCantonButton(index, state), with the check for the canton's program already made.
    void PaintCantonButton(std::int16_t index, std::int16_t state, bool programExists);
    void ShowLinkHover(QLabel* label);
    void SetButtonFace(int index, const char* name);
    void Unload();

    std::array<std::string, kCantonButtonCount> ktTag_{};
    std::array<std::string, kYearButtonCount> jahrTag_{};
    int mousePointer_ = 0;
    bool cantonClickRunning_ = false;
    std::function<void()> cantonClickAction_;
    plat::ui::ControlArrayEvents* yearEvents_ = nullptr;
    plat::ui::ControlArrayEvents* yearLabelEvents_ = nullptr;
    plat::ui::ControlArrayEvents* cantonEvents_ = nullptr;
    plat::ui::ControlArrayEvents* cantonLabelEvents_ = nullptr;
    plat::ui::ControlArrayEvents* linkEvents_ = nullptr;
    plat::ui::ControlArrayEvents* okEndEvents_ = nullptr;
};
