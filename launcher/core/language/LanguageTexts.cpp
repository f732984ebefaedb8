/*
 * Supplies the launcher's user-facing texts from two sources: a constant table compiled into the
 * program, read by GetText, and the language file SprachWahl.xml, read by GetXmlText. The language
 * file is loaded lazily into the shared Launcher state and then queried by XPath. Both lookups
 * take a language number where 0 means Launcher.intSprache, and both give an empty string rather
 * than an error when nothing is found. GetSystemLanguage works apart from both: it turns the
 * system's default language ID into one of the codes "de", "fr" or "it".
 */
#include "launcher/core/language/LanguageTexts.h"

#include <exception>
#include <string>

#include "launcher/core/LauncherState.h"
#include "platform/misc/misc.h"

namespace {

// One row of the built-in table: a lookup key and its text in each of the three languages, all as
// string literals with static lifetime.
struct BuiltInText {
    // Compared exactly and case-sensitively with the requested key; the table is not sorted, and
    // GetText scans it in order.
    const char* key;
    // GetText reaches these three columns only through the member pointers in kLanguageColumns, so
    // language 1 reads de, 2 reads fr and 3 reads it.
    const char* de;
    const char* fr;
    const char* it;
};

// The launcher's own texts. The users know them exactly as they stand, spellings included;
// the Italian migration texts are the French ones, and "NotAvailable" gives the language
// number itself.
// clang-format off
constexpr BuiltInText BuiltInTextTable[] = {
    {"Steuerjahr", "Steuerjahr", "Période fiscale", "Periodo fiscale"},
    {"AG", "Aargau", "Argovie", "Argovia"},
    {"AI", "Appenzell I.Rh.", "Appenzell Rh. Int.", "Appenzello interno"},
    {"AR", "Appenzell A.Rh.", "Appenzell Rh. Ext.", "Appenzello esterno"},
    {"BE", "Bern", "Berne", "Berna"},
    {"BL", "Basel-Land", "Bâle-Campagne", "Basilea Campagna"},
    {"BS", "Basel-Stadt", "Bâle-Ville", "Basilea Città"},
    {"FR", "Freiburg", "Fribourg", "Fribourgo"},
    {"GE", "Genf", "Genève", "Ginevra"},
    {"GL", "Glarus", "Glaris", "Glarona"},
    {"GR", "Graubünden", "Grisons", "Grigioni"},
    {"JU", "Jura", "Jura", "Giura"},
    {"LU", "Luzern", "Lucerne", "Lucerna"},
    {"NE", "Neuenburg", "Neuchâtel", "Neuchâtel"},
    {"NW", "Nidwalden", "Nidwald", "Nidvaldo"},
    {"OW", "Obwalden", "Obwald", "Obvaldo"},
    {"SG", "St.Gallen", "Saint-Gall", "San Gallo"},
    {"SH", "Schaffhausen", "Schaffhouse", "Sciaffusa"},
    {"SO", "Solothurn", "Soleure", "Soletta"},
    {"SZ", "Schwyz", "Schwytz", "Svitto"},
    {"TG", "Thurgau", "Thurgovie", "Turgovia"},
    {"TI", "Tessin", "Tessin", "Ticino"},
    {"UR", "Uri", "Uri", "Uri"},
    {"VD", "Waadt", "Vaud", "Vaud"},
    {"VS", "Wallis", "Valais", "Vallese"},
    {"ZG", "Zug", "Zoug", "Zugo"},
    {"ZH", "Zürich", "Zurich", "Zurigo"},
    {"FL", "Liechtenstein", "Liechtenstein", "Liechtenstein"},
    {"Steuererklärung", "Steuererklärung", "Déclaration d'mpôt", "Dichiarazione d'mposta"},
    {"ausfuehren", "{velquor} ausführen", "Lancer {velquor}", "Lanciare {velquor}"},
    {"herunterladen",
     "{velquor} herunterladen und installieren",
     "Télécharger et installer {velquor}",
     "Scaricare e installare {velquor}"},
    {"Webupdate Start1",
     "Velquor wird jetzt geschlossen, um mit der Aktualisierung zu beginnen.",
     "Velquor sera fermée pour commencer le processus de mise à jour.",
     "Velquor ora sarà chiuso per iniziare il processo d'aggiornamento."},
    {"Webupdate Start2",
     "Falls Sie Velquor im Netzwerk verwenden, stellen Sie bitte sicher, dass keine weiteren Benutzer aktiv sind. ",
     "Si vous employez ce programme sur le réseau, veuillez vous assurer qu'aucun autre utilisateur emploie ce programme.",
     "Se usate il programma in una rete, assicurisi prego che tutte le altre sessioni attive sono fermate prima di continuare. "},
    {"btnAbbrechen", "&Abbrechen", "&Annuler", "&Esci"},
    {"NotAvailable", "1", "2", "3"},
    {"keineVerbindung",
     "Die Verbindung zum Download Server kann nicht hergestellt werden.",
     "La connexion avec notre serveur de téléchargements ne peut être établie. Merci de vérifier votre connexion internet.",
     "La connessione al nostro server di download non può essere stabilita. Grazie per verificare la Sua connessione a Internet."},
    {"nichtmoeglich",
     "Fehler beim Herunterladen",
     "Erreur lors du téléchargement\u00A0",
     "Errore durante il download"},
    {"defnochnichtvorhanden",
     "Die definitiven Formulare für {KT} sind derzeit noch nicht verfügbar. Bitte versuchen Sie es später nochmals.",
     "Les formulaires définitifs pour {KT} ne sont pas encore disponibles. Veuillez reessayer plus tard.",
     "I moduli definitivi per {KT} non sono ancora disponibili. Si prega di riprovare più tardi."},
    {"mnuBEnat", "Natürliche Personen", "Personnes physiques", "Persone fisiche"},
    {"defnochnichtvorhandentitel",
     "Update Manager",
     "Gestionnaire de mise à jour",
     "Update Manager"},
    {"abfrageNachDefFormular",
     "Das installierte Modul enthält nur den unterjährigen Formularsatz. Möchten Sie prüfen ob die definitiven Formulare online verfügbar sind?",
     "La version installée ne contient que les formulaires inférieurs à une année. Souhaitez-vous vérifier si les formulaires définitifs sont disponibles en ligne?",
     "La versione installata contiene solo i moduli per gli dichiarazioni inferiore ad un anno. Vuole verificare se i moduli definitivi sono disponibili on-line?"},
    {"abfrageNachDefFormularTitel",
     "Update Manager",
     "Gestionnaire de mise à jour",
     "Update Manager"},
    {"Virtualisierung",
     "Velquor hat festgestellt, dass die Datenbanken vom Betriebsystem virtualisiert wurden, \r"
     "da die Datenbanken an einem Ort ohne ausreichende Berechtigungen installiert wurden.\r"
     "Das Problem wurde nun automatisch behoben.\r"
     "\r"
     "Um den Vorgang abzuschliessen, benötigt Velquor eine Administrationsberechtigungen.",
     "Velquor a constaté que les bases de données ont été virtualisées par le système \r"
     "d 'exploitation car le chemin de base de données se réfère au répertoire où il n’y a\r"
     "pas de privilèges suffisants. Le problème a été résolu automatiquement.\r"
     "\r"
     "Pour compléter le processus, Velquor requiert une autorisation de l'administration.",
     "Velquor ha trovato che i database sono stati virtualizzati dal sistema operativo, perché il \r"
     "percorso del database si riferisce alla directory in cui non ci sono privilegi sufficienti.\r"
     "Il problema ora è risolto automaticamente.\r"
     "\r"
     "Per completare il processo,  Velquor richiede l'autorizzazione amministrativa."},
    {"VirtualisierungOffen",
     "Velquor hat festgestellt, dass die Datenbanken vom Betriebsystem virtualisiert wurden. "
     "Die Reparatur konnte nicht abgeschlossen werden:\r"
     "\r"
     "{Grund}\r"
     "\r"
     "Velquor arbeitet weiter mit Ihren bisherigen Daten. Die Reparatur wird beim ersten Start "
     "an einem späteren Tag wieder angeboten; ein Administrator schliesst sie dann ab, indem er "
     "die Anfrage nach Administrationsberechtigungen bestätigt.",
     "Velquor a constaté que les bases de données ont été virtualisées par le système "
     "d'exploitation. La réparation n'a pas pu être terminée:\r"
     "\r"
     "{Grund}\r"
     "\r"
     "Velquor continue avec vos données actuelles. La réparation sera proposée à nouveau au "
     "premier démarrage d'un jour suivant; un administrateur la termine alors en confirmant la "
     "demande d'autorisation de l'administration.",
     "Velquor ha trovato che i database sono stati virtualizzati dal sistema operativo. La "
     "riparazione non ha potuto essere completata:\r"
     "\r"
     "{Grund}\r"
     "\r"
     "Velquor continua con i Suoi dati attuali. La riparazione sarà proposta di nuovo al primo "
     "avvio di un giorno successivo; un amministratore la completa allora confermando la "
     "richiesta di autorizzazione amministrativa."},
    {"Datenmigration",
     "Möchten Sie die Datenmigration von norvexa in Velquor durchführen?",
     "Voulez-vous démarrer la migration d'norvexa dans Velquor ?",
     "Voulez-vous démarrer la migration d'norvexa dans Velquor ?"},
    {"Datenmigrationabgeschlossen",
     "Die Datenmigration von norvexa in Velquor wurde erfolgreich abgeschlossen.",
     "La migration d'norvexa s'est faite correctement",
     "La migration d'norvexa s'est faite correctement"},
    {"DatenmigrationFehler",
     "Bei der Datenmigration von norvexa in Velquor sind Fehler aufgetreten. Möchten Sie das Fehlerprotokoll einsehen?",
     "Des erreurs se sont produites lors de la migration d'norvexa dans Velquor. Aimeriez-vous consulter le protocole d'erreur?",
     "Des erreurs se sont produites lors de la migration d'norvexa dans Velquor. Aimeriez-vous consulter le protocole d'erreur?"},
    {"DatenmigrationDatenbankFehler",
     "Die Datenbank {DB} kann nicht gelesen oder geändert werden ({Fehler}). Die Datenmigration von norvexa in Velquor wurde abgebrochen.",
     "La base de données {DB} ne peut pas être lue ou modifiée ({Fehler}). La migration d'norvexa dans Velquor a été interrompue.",
     "Il database {DB} non può essere letto o modificato ({Fehler}). La migrazione di norvexa in Velquor è stata interrotta."},
    {"DatenmigrationDateiFehler",
     "Die Datei {Datei} kann nicht gelesen oder geschrieben werden ({Fehler}). Die Datenmigration von norvexa in Velquor wurde abgebrochen.",
     "Le fichier {Datei} ne peut pas être lu ou écrit ({Fehler}). La migration d'norvexa dans Velquor a été interrompue.",
     "Il file {Datei} non può essere letto o scritto ({Fehler}). La migrazione di norvexa in Velquor è stata interrotta."},
    {"DatenmigrationAusserhalb",
     "der Ordner liegt ausserhalb des Datenordners",
     "le dossier se trouve hors du dossier des données",
     "la cartella si trova fuori dalla cartella dei dati"},
};
// clang-format on

// The column of each language, 1 to 3.
constexpr const char* BuiltInText::*kLanguageColumns[] = {&BuiltInText::de, &BuiltInText::fr,
                                                          &BuiltInText::it};

}  // namespace

// Every case group returns a code, and so does the default, so the result is always "de", "fr" or
// "it" and never empty.
std::string GetSystemLanguage() {
    switch (plat::GetSystemDefaultLangID()) {
        case 0x0407:
        case 0x0807:
        case 0x0C07:
        case 0x1007:
        case 0x1407:
            return "de";
        case 0x040C:
        case 0x080C:
        case 0x0C0C:
        case 0x100C:
        case 0x140C:
        case 0x180C:
        case 0x0462:
            return "fr";
        case 0x0410:
        case 0x0810:
            return "it";
        // Any language ID not listed above gets German, including IDs of other languages and any
        // unlisted regional variant of French or Italian.
        default:
            return "de";
    }
}

// A linear scan of the table in which the first row with an equal key wins. The column comes from
// the member pointer at kLanguageColumns[language - 1]. For example, key "BE" with language 2
// reads &BuiltInText::fr and returns "Berne".
std::string GetText(std::string_view key, std::int16_t language) {
    // 0 is replaced before the range check, so an intSprache outside 1 to 3 also gives an empty
    // string instead of an out-of-range index.
    if (language == 0) language = Launcher.intSprache;
    // Guards the language - 1 index below: negative numbers, 0 left over from intSprache, and
    // anything above 3 all stop here.
    if (language < 1 || language > 3) return {};
    // The first equal key wins.
    for (const BuiltInText& row : BuiltInTextTable)
        if (key == row.key) return row.*kLanguageColumns[language - 1];
    // An unknown key gives the same empty string as a bad language, so a caller cannot tell the
    // two apart.
    return {};
}

// Unlike GetText, the language is not range-checked here: whatever number results is written into
// the query. A language with no matching element simply finds no node.
std::string GetXmlText(std::string_view key, std::int16_t language) {
    // The same substitution as in GetText: 0 stands for the current language.
    if (language == 0) language = Launcher.intSprache;
    try {
        // The file is read once per run; until a load has worked, every lookup tries again,
        // program folder first, then data folder.
        if (!Launcher.objSprachWahl || !Launcher.blnSprachWahlLoaded) {
            // A failed earlier attempt leaves blnSprachWahlLoaded false, so each new attempt
            // starts from a fresh document. A document from a failed load is therefore never
            // queried.
            Launcher.objSprachWahl = std::make_unique<plat::xml::XmlDocument>();
            // Short-circuit order: the data folder copy is loaded only when the program folder
            // copy fails. Both Load calls run on the same new document. Each path is the folder
            // string joined directly to the file name.
            if (Launcher.objSprachWahl->Load(Launcher.strPfad + "SprachWahl.xml") ||
                Launcher.objSprachWahl->Load(Launcher.strDBPfad + "SprachWahl.xml"))
                Launcher.blnSprachWahlLoaded = true;
        }
        // Reached when neither folder gave a loadable file. No error is raised, and the next call
        // tries to load both files again.
        if (!Launcher.blnSprachWahlLoaded) return {};
        // The key and the number are pasted into the expression as they are. For example, key
        // "btnAbbrechen" with intSprache 2 gives
        // /velquor/elements[@name="btnAbbrechen"]/element[@sprache="2"].
        const std::string xpath = "/velquor/elements[@name=\"" + std::string(key) +
                                  "\"]/element[@sprache=\"" + std::to_string(language) + "\"]";
        // Selects the language element inside the named elements group; several matches can come
        // back when the file repeats a name or a language.
        auto nodes = Launcher.objSprachWahl->SelectNodes(xpath);
        if (nodes.empty()) return {};
        // Only the first node returned is used, and its text is returned as it stands, without the
        // placeholder filling the built-in texts get elsewhere.
        return nodes.front().Text();
    } catch (const std::exception&) {
        // Any std::exception from loading, querying or building the strings yields an empty
        // string. blnSprachWahlLoaded keeps its value, so a throw during Load means the next call
        // retries the load.
        return {};
    }
}
