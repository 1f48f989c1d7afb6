// The settings as the rest of the driver reads them.
#include <unistd.h>

#include <climits>

#include "morvane/config/config.h"
#include "morvane/core/text.h"
#include "settings_lists.h"

namespace morvane {

using config_detail::ReadList;
using config_detail::SettingsList;

namespace {

// Turns stored settings into values the driver can use, such as absolute folders, a device type, a
// log level or a proxy URL. Getters that read a section dereference it directly, so that section
// must be present, which a successful ValidateConfig establishes. The extension and e-mail getters
// do not look at this object at all: they copy the process-wide lists, and so reflect the latest
// validation run, whichever Config it was given.
bool blank(std::string_view s) { return trimSpace(s).empty(); }

// The shortest equivalent of a slash-separated path: repeated "/", "." elements and "x/.."
// pairs removed, no trailing "/" (except the root), "." for an empty result.
std::string cleanPath(std::string_view path) {
    // Remembered up front because the split loses the leading slash, and because ".." is treated
    // differently at the root.
    bool rooted = !path.empty() && path[0] == '/';
    std::vector<std::string> parts;
    for (const auto &element : split(path, "/")) {
        if (element.empty() || element == ".")
            continue;
        // A ".." removes the element before it, unless there is none or that one is itself a kept
        // "..". With nothing to remove, a rooted path drops it and a relative one keeps it:
        // "/a/./b/../c/" gives "/a/c", "/.." gives "/", and "../x/../.." gives "../..".
        if (element == "..") {
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!rooted)
                parts.push_back("..");
            continue;
        }
        parts.push_back(element);
    }
    std::string out = rooted ? "/" : "";
    out += joinText(parts, "/");
    return out.empty() ? "." : out;
}

// The absolute, cleaned form of a configured folder; a relative one is taken from the working
// directory. Empty when the working directory cannot be read.
std::string absoluteDir(const std::string &dir) {
    // An empty folder text takes the relative branch and so resolves to the working directory
    // itself.
    if (!dir.empty() && dir[0] == '/')
        return cleanPath(dir);
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf))
        return std::string();
    // With "/srv/app" as working directory, "bonuri" gives "/srv/app/bonuri". The directory is
    // read on each call, so a later change of it changes the result.
    return cleanPath(std::string(buf) + "/" + dir);
}

} // namespace

// A blank type counts as datecs, in line with validateEchipament, which accepts a blank one.
bool Config::EsteEchipamentDatecs() const {
    const std::string &tip = Echipament->TipEchipament;
    return blank(tip) || equalFold(trimSpace(tip), "datecs");
}

bool Config::EsteEchipamentDaisy() const {
    const std::string &tip = Echipament->TipEchipament;
    return !blank(tip) && equalFold(trimSpace(tip), "daisy");
}

// Whatever is neither blank nor datecs gives "daisy". validateEchipament therefore refuses unknown
// types before it asks here.
std::string Config::TipEchipamentFolosit() const {
    const std::string &tip = Echipament->TipEchipament;
    if (!blank(tip) && !equalFold(trimSpace(tip), "datecs"))
        return "daisy";
    return "datecs";
}

// The scheme is compared without regard to letter case, as ValidateAndReturnTCPAddress does,
// so a port that validates as a TCP address is never opened as a serial device.
bool Config::EsteConectareTCP() const {
    const std::string &port = Echipament->Port;
    return port.size() > 5 && equalFold(std::string_view(port).substr(0, 6), "tcp://");
}

int64_t Config::GetConnectionTimeout() const { return Echipament->ConnectionTimeout; }

// Trimming and lowering come first, so " DEBUG " gives Debug. Text other than debug or error,
// blank included, falls back to Info.
LogLevel Config::GetLogLevel() const {
    std::string level = toLowerAscii(trimSpace(Rulare->LogLevel));
    if (level == "debug")
        return LogLevel::Debug;
    if (level == "error")
        return LogLevel::Error;
    return LogLevel::Info;
}

// The folder getters resolve the stored text anew on each call and give an empty string if the
// working directory cannot be read.
std::string Config::GetScanReceiptsDir() const { return absoluteDir(Rulare->DirectorBonuri); }
std::string Config::GetExecutedReceiptsDir() const {
    return absoluteDir(General->DirectorBonuriExecutate);
}
std::string Config::GetResponseReceiptsDir() const {
    return absoluteDir(General->DirectorBonuriRaspuns);
}
std::string Config::GetAnafXMLDir() const { return absoluteDir(General->DirectorRapoarteAnaf); }

std::vector<std::string> Config::GetPermittedExtensionList() const {
    return ReadList(SettingsList::Extensions);
}

// The fallback gives callers a usable extension even before a list has been published.
std::string Config::GetFirstExtensionSpecified() const {
    auto list = ReadList(SettingsList::Extensions);
    return list.empty() ? ".inp" : list.front();
}

// emailList drops addresses that fail its check, so a setting holding only malformed ones counts
// as having none.
bool Config::ReportEmailIsPresent() const { return !ReadList(SettingsList::ReportEmails).empty(); }
std::vector<std::string> Config::GetReportEmails() const {
    return ReadList(SettingsList::ReportEmails);
}
// Also false when the day of the month is 0, because validateGeneral then publishes an empty list
// whatever addresses are configured.
bool Config::XmlFilesEmailIsPresent() const { return !ReadList(SettingsList::XmlEmails).empty(); }
std::vector<std::string> Config::GetXmlFilesEmails() const {
    return ReadList(SettingsList::XmlEmails);
}

int64_t Config::GetXmlFileGenerationDayOfMonth() const {
    return General->ZiDinLunaPentruExtragereAutomataFisiereXml;
}
// 0 turns the monthly extraction off; validation admits 1 to 20 as active days.
bool Config::XmlFileGenerationOnSpecificDayIsActive() const {
    return General->ZiDinLunaPentruExtragereAutomataFisiereXml > 0;
}

// The reason for a failed parse is dropped here, since validateGeneral already reports it for a
// proxy text that is not blank.
std::optional<ProxyUrl> Config::GetHttpProxyUrl() const {
    auto url = validateProxyAddressAndReturnUrl(General->HttpProxy);
    if (!url.ok())
        return std::nullopt;
    return std::move(url).value();
}
bool Config::HttpProxyUrlIsPresent() const { return !blank(General->HttpProxy); }

std::string Config::GetFTPServerAddress() const {
    // 21 is the standard FTP port, and validateFtp passes the same value. An address that does not
    // validate gives an empty string.
    return validateServerAddress(Rulare->FTPServer, "21").valueOr(std::string());
}
// Tests for emptiness exactly as validateFtp does, so both agree on whether FTP is in use.
bool Config::FTPServerAddressIsPresent() const { return !Rulare->FTPServer.empty(); }
std::string Config::GetFTPUsername() const { return Rulare->FTPUsername; }
std::string Config::GetFTPPassword() const { return Rulare->FTPPassword; }
std::string Config::GetFTPDirectory() const { return Rulare->FTPDirectory; }
int64_t Config::GetFTPIntervalDurationInSeconds() const { return Rulare->FTPIntervalInSeconds; }

bool Config::IsHTTPServerActive() const { return Rulare->HTTPServerActive; }
int64_t Config::GetHTTPPort() const { return Rulare->HTTPPort; }
std::string Config::GetHTTPUsername() const { return Rulare->HTTPUsername; }
std::string Config::GetHTTPPassword() const { return Rulare->HTTPPassword; }
bool Config::PermitHttpDirectoryListing() const { return Rulare->HTTPDirectoryListing; }
bool Config::CorsIsEnabled() const { return Rulare->CorsEnabled; }
// Authentication needs both halves. validateRulare refuses one without the other when the HTTP
// settings apply.
bool Config::IsHTTPBasicAuthPresent() const {
    return !blank(Rulare->HTTPUsername) && !blank(Rulare->HTTPPassword);
}

// An absent and an empty list both stand for the default mapping, and validateGeneral skips its
// mapping checks for the same two cases. The list is returned by value, so callers hold their own.
ListaModalitatiDePlata Config::MapareModalitatiDePlata() const {
    const auto &list = General->MapareModalitatiDePlata;
    if (list && !list->empty())
        return *list;
    return generareModalitatiPlataDefault();
}

// 0 switches the limit off, for this count and for the notification count below.
bool Config::ExistaNumarMaximRapoarteZNetrimise() const {
    return General->NrMaximRapoarteZNetrimise != 0;
}
bool Config::ExistaNotificarePentruDepasireNumarMaximRapoarteZ() const {
    return General->NrMaximRapoarteZNetrimiseNotificare != 0;
}
bool Config::SeDoresteTiparireaRaportuluiZAutomat() const {
    return General->TiparesteRaportZAutomat;
}
bool Config::SeDoresteTiparireaRaportuluiPluInainteDeRaportZ() const {
    return General->TiparesteRaportPLUInainteDeRaportZ;
}
bool Config::SeRaspundeCuNrEroareInFisierRaspuns() const {
    return General->RaspundeCuNrEroareInFisierRaspuns;
}
bool Config::GetPrevalidareValoareBon() const { return General->PrevalidareValoareBon; }
std::string Config::GetCifFromComments() const {
    return General->TransformaCifDinTextPublicitarInFactura;
}

} // namespace morvane
