// ValidateConfig: every check in its fixed order, the folders it creates and the three
// process-wide lists it fills.
#include <mutex>

#include "morvane/config/config.h"
#include "morvane/core/text.h"
#include "morvane/util/files.h"
#include "settings_lists.h"

namespace morvane {

namespace config_detail {

namespace {
// Checks a configuration section by section and stops at the first error, whose message goes back
// to the caller. The device section comes first because the run checks read its time-out and rely
// on it being present; the general section comes last. Validation also acts: it creates folders
// and publishes lists as it goes, so a configuration refused late may already have done both. The
// lists share one mutex and are what the extension and e-mail getters of Config read.
struct Lists {
    std::mutex mu;
    std::vector<std::string> extensions;
    std::vector<std::string> reportEmails;
    std::vector<std::string> xmlEmails;
};
// A function-local static is built on first use and its initialisation is thread-safe, so the
// lists can be reached regardless of the order in which other statics are built.
Lists &lists() {
    static Lists l;
    return l;
}
// The reference points into the shared lists, so the caller must hold the mutex for as long as it
// uses it.
std::vector<std::string> &slot(Lists &l, SettingsList which) {
    switch (which) {
    case SettingsList::Extensions:
        return l.extensions;
    case SettingsList::ReportEmails:
        return l.reportEmails;
    case SettingsList::XmlEmails:
        return l.xmlEmails;
    }
    // Reached only by a value outside the enumerators; it gives the function a result on every
    // path.
    return l.extensions;
}
} // namespace

void PublishList(SettingsList which, std::vector<std::string> items) {
    Lists &l = lists();
    std::lock_guard lock(l.mu);
    // The swap keeps the time under the lock short. The old list ends up in the parameter, which
    // is destroyed after the lock has been released.
    slot(l, which).swap(items);
}

std::vector<std::string> ReadList(SettingsList which) {
    Lists &l = lists();
    std::lock_guard lock(l.mu);
    // The returned copy is made before the lock guard is destroyed, so no writer can change the
    // list during the copy.
    return slot(l, which);
}

} // namespace config_detail

using config_detail::PublishList;
using config_detail::SettingsList;

namespace {

// Shared by the check for 0 and by NegativeUnsignedKeyError, so both refusals read the same. The
// rates in it are examples; validateEchipament does not compare against them.
constexpr const char *kBaudRateMessage =
    "viteza de comunicare incorecta. Ex: 4800, 9600, 14400, 19200, 28800, 115200";
constexpr const char *kRetentionMessage =
    "interval (zile) de pastrare bonuri invalid. El trebuie sa fie cuprins intre 1 - 30 zile";

bool blankText(std::string_view s) { return trimSpace(s).empty(); }

// Pieces that fail the address check are dropped without an error: three pieces with a malformed
// one in the middle give two addresses. Order and duplicates are kept.
std::vector<std::string> emailList(std::string_view text) {
    std::vector<std::string> out;
    if (blankText(text))
        return out;
    for (const auto &piece : split(text, ",")) {
        std::string address = trimSpaceCopy(piece);
        if (IsValidEmailAddress(address))
            out.push_back(std::move(address));
    }
    return out;
}

Status validateEchipament(const Config &cfg) {
    // The later checks, here and in validateRulare, dereference this section, so its absence has
    // to be refused first.
    if (!cfg.Echipament)
        return Error("informatiile de echipament nu au fost regasite in fisierul de configurare");
    const Echipament &e = *cfg.Echipament;
    // A blank type passes and is later treated as datecs. Unknown types must be refused before
    // TipEchipamentFolosit is called below, as it would report them as daisy.
    if (!blankText(e.TipEchipament) && !equalFold(e.TipEchipament, "datecs") &&
        !equalFold(e.TipEchipament, "daisy"))
        return Error("tipul de echipament nu a fost specificat, el poate fi datecs sau daisy");
    if (e.Port.empty())
        return Error("portul de comunicare trebuie completat. Ex: COM1, /dev/ttyS0, "
                     "tcp://192.168.1.1:3999");
    // A non-empty result marks the port as a TCP address; an empty one leaves it as another kind
    // of port, such as a serial one.
    std::string address = TRY(ValidateAndReturnTCPAddress(e.Port));
    if (!address.empty() && cfg.TipEchipamentFolosit() == "daisy")
        return Error("modul de comunicatie TCP/IP nu este permis pentru tipul de echipament "
                     "selectat");
    if (e.BaudRate == 0)
        return Error(kBaudRateMessage);
    // Both ends are included: 1 and 99999 pass, 0 and 100000 do not.
    if (e.NumarLogic < 1 || e.NumarLogic > 99999)
        return Error("numarul logic este incorect. Acesta poate fi intre 1 si 99999");
    if (e.NumarOperator < 1 || e.NumarOperator > 30)
        return Error("numarul operatorului este incorect. Acesta poate fi intre 1 si 30");
    // size() counts bytes, so a letter outside ASCII uses up more than one of the eight in UTF-8
    // text.
    if (e.ParolaOperator.size() > 8)
        return Error("parola operatorului este incorecta. Acesta nu poate fi mai mare de 8 "
                     "caractere");
    return okStatus();
}

// A credential goes out inside a protocol line (FTP USER and PASS, an HTTP Authorization
// header); a control character in it would end that line early or turn up in a log.
bool containsControlCharacter(std::string_view s) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC8 would be -56 there and
    // would wrongly count as below 0x20.
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return true;
    return false;
}

const char *const kNoControlCharacters =
    " nu poate contine caractere de control (sfarsit de linie, tab etc.)";

// An empty server means FTP is off, and the remaining FTP fields are then not looked at. Otherwise
// user, password, folder and interval are all required.
Status validateFtp(const Rulare &r) {
    if (r.FTPServer.empty())
        return okStatus();
    // Only success matters here; GetFTPServerAddress repeats the call when the address itself is
    // needed.
    TRY(validateServerAddress(r.FTPServer, "21"));
    if (r.FTPUsername.empty())
        return Error("utilizatorul FTP nu a fost specificat");
    if (containsControlCharacter(r.FTPUsername))
        return Error(std::string("utilizatorul FTP") + kNoControlCharacters);
    if (r.FTPPassword.empty())
        return Error("parola FTP nu a fost specificata");
    if (containsControlCharacter(r.FTPPassword))
        return Error(std::string("parola FTP") + kNoControlCharacters);
    if (r.FTPDirectory.empty())
        return Error("directorul de bonuri FTP nu a fost specificat");
    constexpr int64_t kMinFtpInterval = 5;
    // The bound is inclusive: 5 seconds pass, 4 are refused.
    if (r.FTPIntervalInSeconds < kMinFtpInterval)
        return Error("intervalul de verificare FTP nu este corect. El trebuie sa fie mai mare "
                     "de " +
                     std::to_string(kMinFtpInterval) + " secunde");
    return okStatus();
}

Status validateRulare(const Config &cfg) {
    if (!cfg.Rulare)
        return Error("informatiile de rulare nu au fost regasite in fisierul de configurare");
    const Rulare &r = *cfg.Rulare;
    // The receipt folder and FTP are checked only in resident mode; in other modes the folder is
    // not created either.
    if (r.Rezident) {
        if (r.DirectorBonuri.empty())
            return Error("directorul de bonuri nu a fost specificat");
        if (!CreateDirIfNotExist(r.DirectorBonuri).ok())
            return Error("directorul de bonuri nu exista ori nu poate fi creat. Ex: C:\\bonuri");
        TRY(validateFtp(r));
    }
    // The HTTP settings count when resident mode has the server switched on, or in embedded mode
    // whatever HTTPServerActive says.
    if ((r.Rezident && r.HTTPServerActive) || r.Embedded) {
        // Ports below 1024 are reserved for privileged processes on Unix systems; 1024 itself
        // passes.
        if (r.HTTPPort < 1024)
            return Error("portul de servire cereri http nu poate fi mai mic de 1024");
        // This test and the next refuse a user without a password and a password without a user.
        // Both blank is accepted and means no basic authentication.
        if (!blankText(r.HTTPUsername) && blankText(r.HTTPPassword))
            return Error("parola de http nu a fost setata");
        if (blankText(r.HTTPUsername) && !blankText(r.HTTPPassword))
            return Error("utilizatorul de http nu a fost setat");
        if (containsControlCharacter(r.HTTPUsername))
            return Error(std::string("utilizatorul de http") + kNoControlCharacters);
        if (containsControlCharacter(r.HTTPPassword))
            return Error(std::string("parola de http") + kNoControlCharacters);
    }
    // Having neither mode on is accepted; only the combination is refused.
    if (r.Rezident && r.Embedded)
        return Error("Doar unul din modurile de rulare (rezident/embedded) poate fi activ in "
                     "acelasi timp");
    // Files written before version 4 had no time-out; the upgrade gives them one.
    if (cfg.Versiune >= 4 && cfg.Echipament->ConnectionTimeout <= 0)
        return Error("timeout incorect, acesta trebuie sa fie mai mare ca 0");
    // An empty level is allowed, and GetLogLevel reads it as Info.
    if (!r.LogLevel.empty())
        TRY(validateLogLevel(r.LogLevel));
    return okStatus();
}

// The folder exists afterwards (or something else already stands at its path).
bool folderReady(const std::string &path) { return CreateDirIfNotExist(path).ok(); }

// The executed and response folders are required and are created when missing. The checks stop at
// the first failure, by which time an earlier folder may already have been created.
Status validateFolders(const General &g) {
    const std::string executedExample =
        "Ex: C:\\bonuri_executate, executate *(daca se doreste crearea unui director in "
        "acelasi director cu driverul) ";
    const std::string responseExample =
        "Ex: C:\\bonuri_raspuns, raspuns *(daca se doreste crearea unui director in acelasi "
        "director cu driverul)";
    if (g.DirectorBonuriExecutate.empty())
        return Error("directorul de bonuri executate nu este specificat. " + executedExample);
    if (!folderReady(g.DirectorBonuriExecutate))
        return Error("directorul de bonuri executate nu exista ori nu poate fi creat. " +
                     executedExample);
    if (g.DirectorBonuriRaspuns.empty())
        return Error("directorul de bonuri raspuns nu este specificat. " + responseExample);
    if (!folderReady(g.DirectorBonuriRaspuns))
        return Error("directorul de bonuri raspuns nu exista ori nu poate fi creat. " +
                     responseExample);
    // This folder is optional: an empty text skips its creation.
    if (!g.DirectorRapoarteAnaf.empty() && !folderReady(g.DirectorRapoarteAnaf))
        return Error("directorul de bonuri xml pentru ANAF nu exista ori nu poate fi creat. Ex: "
                     "C:\\bonuri_anaf, anaf *(daca se doreste crearea unui director in acelasi "
                     "director cu driverul)");
    return okStatus();
}

// Accepts only a full one-to-one mapping: nine entries, each with a known name and a position from
// 0 to 8, with no name or position used twice. The order of the entries is free.
Status validatePaymentMapping(const ListaModalitatiDePlata &list) {
    if (list.size() != 9)
        return Error("numarul modalitatilor de plata nu este corect, sunt asteptate un numar de 9 "
                     "modalitati de plata completate pentru mapare");
    // These hold the entries accepted so far. They grow only at the end of each round, so an entry
    // is never compared with itself.
    std::vector<int64_t> positions;
    std::vector<std::string> names;
    for (size_t i = 0; i < list.size(); ++i) {
        // Must come before the entry is dereferenced; the message counts from 1, so index 0 is
        // reported as entry 1.
        if (!list[i])
            return Error("modalitatea de plata " + std::to_string(i + 1) +
                         " din mapare nu este completata");
        const ModalitatiDePlata &m = *list[i];
        // The range is checked before the name, so the blank-name message below can point to the
        // entry by a valid position.
        if (m.Pozitie < 0 || m.Pozitie > 8)
            return Error("pozitia de mapare pentru tipul de plata " + m.Modalitate +
                         " este incorect");
        if (blankText(m.Modalitate))
            return Error("modalitatea de plata nu este specificata la pozitia " +
                         std::to_string(m.Pozitie));
        if (!esteModalitateDePlataValida(m.Modalitate))
            return Error("modalitatea de plata " + m.Modalitate + " este incorecta");
        // With positions 0, 1, 1 the third entry is refused, as 1 was recorded in the second
        // round.
        for (int64_t p : positions)
            if (p == m.Pozitie)
                return Error("pozitia de modalitate de plata din mapare " +
                             std::to_string(m.Pozitie) + " exista deja definita in lista");
        // Letter case is ignored, so "Card" and "CARD" count as the same method.
        for (const auto &n : names)
            if (equalFold(n, m.Modalitate))
                return Error("modalitatea de plata din mapare " + m.Modalitate +
                             " exista deja definita in lista");
        positions.push_back(m.Pozitie);
        names.push_back(m.Modalitate);
    }
    // Goes by the table and not by the literal count above, so a table name with no entry in the
    // list is reported by name.
    for (const auto &row : kPaymentMethodTable) {
        bool found = false;
        for (const auto &n : names)
            found = found || equalFold(n, row.name);
        if (!found)
            return Error(std::string("modalitatea de plata ") + row.name +
                         " nu exista in lista de mapare");
    }
    return okStatus();
}

Status validateGeneral(const Config &cfg) {
    if (!cfg.General)
        return Error("informatiile generale nu au fost regasite in fisierul de configurare");
    const General &g = *cfg.General;
    TRY(validateFolders(g));
    // Published before the checks below, so an error in one of them leaves the new extensions in
    // force.
    PublishList(SettingsList::Extensions, parseReceiptExtensions(g.ExtensieFisierBon));
    // Both ends count: 1 and 30 days pass, 0 and 31 are refused.
    if (g.IntervalPastrareBonuriInDirector < 1 || g.IntervalPastrareBonuriInDirector > 30)
        return Error(kRetentionMessage);
    PublishList(SettingsList::ReportEmails, emailList(g.TrimiteRaportZPeEmail));
    int64_t day = g.ZiDinLunaPentruExtragereAutomataFisiereXml;
    if (day < 0 || day > 20) {
        // Empties the list before the refusal, so addresses published by an earlier validation do
        // not stay in use with a bad day.
        PublishList(SettingsList::XmlEmails, {});
        return Error("ziua din luna pentru extragerea automata a fisierelor xml din echipamentul "
                     "fiscal este incorecta, ea trebuie sa fie cuprinsa intre  0 - 20");
    }
    // Day 0 turns the extraction off, so an empty list is published even when addresses are
    // configured.
    PublishList(SettingsList::XmlEmails,
                day > 0 ? emailList(g.TrimiteFisiereXmlPeEmail) : std::vector<std::string>{});
    // A blank text means no proxy. The parsed URL is discarded here, and GetHttpProxyUrl parses
    // the text again on demand.
    if (!blankText(g.HttpProxy))
        TRY(validateProxyAddressAndReturnUrl(g.HttpProxy));
    // An absent or empty mapping is accepted because Config::MapareModalitatiDePlata then supplies
    // the default one.
    if (g.MapareModalitatiDePlata && !g.MapareModalitatiDePlata->empty())
        TRY(validatePaymentMapping(*g.MapareModalitatiDePlata));
    return okStatus();
}

} // namespace

// A null pointer gets an error of its own, so callers can pass the result of a failed load without
// testing it.
Status ValidateConfig(const Config *cfg) {
    if (!cfg)
        return Error("fisierul de configuratie este invalid. Stergeti fisierul existent pentru a "
                     "se genera altul nou");
    TRY(validateEchipament(*cfg));
    TRY(validateRulare(*cfg));
    // Coming last, this publishes the lists only for a configuration whose device and run sections
    // have passed.
    return validateGeneral(*cfg);
}

// The qualified name is needed: inside the class, the plain name would find this member and hide
// the free function.
Status Config::ValidateConfig() const { return ::morvane::ValidateConfig(this); }

// The path is the section and the key joined by a dot, spelled as in the file. A path without a
// message of its own gets the general one at the end, which names it.
Error NegativeUnsignedKeyError(std::string_view path) {
    // The keys whose 0 is refused get the message of that refusal; for the two limits, where 0
    // turns a check off, a negative number must not be read as "off".
    if (path == "echipament.baudRate")
        return Error(kBaudRateMessage);
    if (path == "general.intervalPastrareBonuriInDirector")
        return Error(kRetentionMessage);
    if (path == "general.nrMaximRapoarteZNetrimise")
        return Error("numarul maxim de rapoarte Z netrimise este incorect, el nu poate fi "
                     "negativ (0 dezactiveaza verificarea)");
    if (path == "general.nrMaximRapoarteZNetrimiseNotificare")
        return Error("numarul de rapoarte Z netrimise pentru notificare este incorect, el nu "
                     "poate fi negativ (0 dezactiveaza notificarea)");
    return Error("valoarea campului " + std::string(path) + " nu poate fi negativa");
}

} // namespace morvane
