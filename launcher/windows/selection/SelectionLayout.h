#pragma once
// The selection window as its form is designed: every control's place and size in twips (15 to a
// pixel), the canton grid, the two year columns, the links row and the captions of the three
// languages. The window builds itself from these tables: a control moves, or a canton button
// comes or goes, by a change of its row here.
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <type_traits>

#include "launcher/core/LauncherState.h"
#include "launcher/windows/selection/ImageControl.h"
#include "launcher/windows/selection/frmAuswahlKanton.h"

namespace selectionlayout {

struct Twips {
    double left, top, width, height;
};

inline constexpr double kClientWidth = 11700, kClientHeight = 8256;

// Makes the control that a member of the window holds, of the member's own type, and sets the
// member; the table below names the member and so cannot make a control of another type.
template <auto Member>
QWidget* Make(frmAuswahlKanton& form, QWidget* parent) {
    using Control = std::remove_pointer_t<std::remove_reference_t<decltype(form.*Member)>>;
    auto* control = new Control(parent);
    form.*Member = control;
    return control;
}

// What a single control looks like beyond its place.
enum class Look {
    Panel,           // the background panel, parent of all other controls
    Title,           // the large heading over the cantons
    ColumnHeading,   // the headings over the two year columns
    CountryHeading,  // "Schweiz", "Liechtenstein": on white, sized to their captions at load
    Cover,           // a white shape, painted only: the pointer's events go to what lies below
    Plain,
};

struct SingleControl {
    const char* name;
    QWidget* (*make)(frmAuswahlKanton& form, QWidget* parent);
    Look look;
    Twips place;
    const char* caption;  // a caption of its own that no language changes, or nullptr
};

// In the order in which they are made: the panel first, since it holds the others. The year and
// canton buttons, the hidden button pair and the links row follow them, in that order, so the
// covers lie under the buttons until the load and a year click bring them up.
inline constexpr SingleControl kSingleControls[] = {
    {"SSPanBackGr", &Make<&frmAuswahlKanton::SSPanBackGr>, Look::Panel, {0, 0, 11685, 8280}},
    {"LabelTitel", &Make<&frmAuswahlKanton::LabelTitel>, Look::Title, {3300, 150, 5925, 375}},
    {"LabelNTitel",
     &Make<&frmAuswahlKanton::LabelNTitel>,
     Look::ColumnHeading,
     {540, 150, 2400, 300}},
    {"LabelJTitel",
     &Make<&frmAuswahlKanton::LabelJTitel>,
     Look::ColumnHeading,
     {540, 3900, 2400, 300}},
    {"LabelCH", &Make<&frmAuswahlKanton::LabelCH>, Look::CountryHeading, {3540, 885, 30, 240}},
    {"LabelFL",
     &Make<&frmAuswahlKanton::LabelFL>,
     Look::CountryHeading,
     {3540, 5730, 30, 240},
     "Liechtenstein "},
    {"Abdeckung", &Make<&frmAuswahlKanton::Abdeckung>, Look::Cover, {2940, 510, 8535, 6975}},
    {"DisableFL", &Make<&frmAuswahlKanton::DisableFL>, Look::Cover, {3000, 5580, 8115, 435}},
    {"cmboSprache", &Make<&frmAuswahlKanton::cmboSprache>, Look::Plain, {9870, 120, 1470, 255}},
};

// The place of a single control by its name.
constexpr Twips PlaceOf(std::string_view name) {
    for (const SingleControl& row : kSingleControls)
        if (name == row.name) return row.place;
    throw "no such control";  // a compile-time error where the name is a constant
}

// The two columns of year buttons, natural persons' first: the kind of person of each column and
// the top of its first button; the buttons follow one another at the pitch, the caption lies on
// the button's picture.
inline constexpr const char* kYearColumnLetters[] = {"N", "J"};
inline constexpr double kYearColumnTops[] = {480, 4230};
static_assert(std::size(kYearColumnTops) == std::size(kYearColumnLetters) &&
              static_cast<int>(std::size(kYearColumnTops)) * kYearButtonsPerColumn ==
                  kYearButtonCount);
inline constexpr double kYearPitch = 300;
inline constexpr Twips kYearImage{75, 0, 2610, 270};    // top: from the button's top
inline constexpr Twips kYearLabel{555, 30, 2070, 195};  // top: from the button's top

// The canton buttons, in the order of their indices. A button without a code of its own takes
// the next canton of the canton table (in code order); one with a code of its own is that
// canton's when its icon file "<code>.ICO" lies in the picture folder at load, and is shown only
// from its first tax year on, with its cover hiding its heading before.
struct CantonButton {
    const char* code;
    double left, top;
    int firstYear = 0;
    QFrame* frmAuswahlKanton::*cover = nullptr;
};
inline constexpr CantonButton kCantonButtons[] = {
    {nullptr, 3240, 1260},
    {nullptr, 4365, 1260},
    {nullptr, 5490, 1260},
    {nullptr, 6615, 1260},
    {nullptr, 7740, 1260},
    {nullptr, 8865, 1260},
    {nullptr, 9990, 1260},
    {nullptr, 3240, 2340},
    {nullptr, 4365, 2340},
    {nullptr, 5490, 2340},
    {nullptr, 6615, 2340},
    {nullptr, 7740, 2340},
    {nullptr, 8865, 2340},
    {nullptr, 9990, 2340},
    {nullptr, 3240, 3420},
    {nullptr, 4365, 3420},
    {nullptr, 5490, 3420},
    {nullptr, 6615, 3420},
    {nullptr, 7740, 3420},
    {nullptr, 8865, 3420},
    {nullptr, 9990, 3420},
    {nullptr, 3240, 4500},
    {nullptr, 4365, 4500},
    {nullptr, 5490, 4500},
    {nullptr, 6615, 4500},
    {nullptr, 7740, 4500},
    {"FL", 3225, 6120, 2005, &frmAuswahlKanton::DisableFL},
};
static_assert(std::size(kCantonButtons) == static_cast<std::size_t>(kCantonButtonCount),
              "intInstalled and the window's tags have a place per canton button");
inline constexpr double kCantonWidth = 1080, kCantonHeight = 1005;
inline constexpr double kCantonLabelOffset = 720, kCantonLabelHeight = 195;  // below the top

// The hidden button pair cmdOkEnd, and their faces.
inline constexpr Twips kOkEndButtons[] = {{1620, 7800, 1425, 330}, {1560, 7770, 1425, 330}};

// The captions of a language (1 German, 2 French, 3 Italian).
struct Captions {
    const char* ch;
    const char* natTitle;
    const char* jurTitle;
    const char* exit;
    const char* download;
    const char* homepage;
    const char* nvx;
    const char* support;
    const char* window;
    const char* natShort;
    const char* jurShort;
    const char* homepageLanguage;
};
inline constexpr Captions kCaptions[] = {
    {"Schweiz ", "Natürliche Personen", "Juristische Personen", "Abbrechen", "Web-Update",
     "Homepage", "norvexa Import", "Fernwartung", "Velquor - Steuererklärung",
     "für natürliche Personen", "für juristische Personen", "DE"},
    {"Suisse ", "Personnes physiques", "Personnes morales", "Annuler", "Mise à jour",
     "Page d'acceuil", "norvexa Import", "Télémaintenance", "Velquor - Déclaration d'impôt",
     "pour personnes physiques", "pour personnes morales", "FR"},
    {"Svizzera ", "Persone fisiche", "Persone giuridiche", "Esci", "Aggiornamento", "Homepage",
     "norvexa Import", "Remote Session", "Velquor - Dichiarazione d'imposta", "per persone fisiche",
     "per persone giuridiche", "IT"},
};
// The captions of a language; nullptr for any number but 1-3.
inline const Captions* CaptionsOf(std::int16_t language) {
    return language >= 1 && language <= 3 ? &kCaptions[language - 1] : nullptr;
}

// The links row: per link an icon, a caption and a click area over both. The part of a link
// control: 0 icon, 1 caption, 2 click area.
enum class LinkIcon { Support, Homepage, Download, Exit, Migration };
using Handler = void (frmAuswahlKanton::*)();
struct Link {
    const char* name;  // the controls' names: name + "Icon", "Label", "Image"
    LinkIcon icon;
    double left;
    QLabel* frmAuswahlKanton::*iconControl;
    QLabel* frmAuswahlKanton::*caption;
    ImageControl* frmAuswahlKanton::*area;
    const char* Captions::*text;
    Handler click[3];  // by part
    Handler hover;
    // The click area is brought above icon and caption at load, so that it takes their clicks;
    // the remote-support link's icon and caption keep their own.
    bool areaOnTop;
};
inline constexpr Link kLinks[] = {
    {"FW",
     LinkIcon::Support,
     120,
     &frmAuswahlKanton::FWIcon,
     &frmAuswahlKanton::FWLabel,
     &frmAuswahlKanton::FWImage,
     &Captions::support,
     {&frmAuswahlKanton::FWImage_Click, &frmAuswahlKanton::FWImage_Click,
      &frmAuswahlKanton::FWImage_Click},
     &frmAuswahlKanton::FWImage_MouseMove,
     false},
    {"Homepage",
     LinkIcon::Homepage,
     3210,
     &frmAuswahlKanton::HomepageIcon,
     &frmAuswahlKanton::HomepageLabel,
     &frmAuswahlKanton::HomepageImage,
     &Captions::homepage,
     {&frmAuswahlKanton::HomepageImage_Click, &frmAuswahlKanton::HomepageImage_Click,
      &frmAuswahlKanton::HomepageImage_Click},
     &frmAuswahlKanton::HomepageImage_MouseMove,
     true},
    {"Download",
     LinkIcon::Download,
     5460,
     &frmAuswahlKanton::DownloadIcon,
     &frmAuswahlKanton::DownloadLabel,
     &frmAuswahlKanton::DownloadImage,
     &Captions::download,
     {&frmAuswahlKanton::DownloadImage_Click, &frmAuswahlKanton::DownloadImage_Click,
      &frmAuswahlKanton::DownloadImage_Click},
     &frmAuswahlKanton::DownloadImage_MouseMove,
     true},
    {"Exit",
     LinkIcon::Exit,
     7740,
     &frmAuswahlKanton::ExitIcon,
     &frmAuswahlKanton::ExitLabel,
     &frmAuswahlKanton::ExitImage,
     &Captions::exit,
     {&frmAuswahlKanton::ExitImage_Click, &frmAuswahlKanton::ExitImage_Click,
      &frmAuswahlKanton::ExitImage_Click},
     &frmAuswahlKanton::ExitImage_MouseMove,
     true},
    {"nvx",
     LinkIcon::Migration,
     9684,
     &frmAuswahlKanton::nvxIcon,
     &frmAuswahlKanton::nvxLabel,
     &frmAuswahlKanton::nvxImage,
     &Captions::nvx,
     {&frmAuswahlKanton::nvxIcon_Click, &frmAuswahlKanton::nvxLabel_Click,
      &frmAuswahlKanton::nvxImage_Click},
     &frmAuswahlKanton::nvxImage_MouseMove,
     true},
};
inline constexpr double kLinkTop = 7770, kLinkWidth = 1755, kLinkHeight = 345;
inline constexpr Twips kLinkIcon{45, 52, 240, 240};                   // from the link's corner
inline constexpr Twips kLinkCaption{360, 60, kLinkWidth - 375, 225};  // from the link's corner

}  // namespace selectionlayout
