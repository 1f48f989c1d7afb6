// The keys of every section in their fixed order, shared by the writer and the decoder so the
// two can never disagree on a key or its order.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "morvane/config/config.h"

namespace morvane::config_detail {

// Ties each JSON key to the struct member that holds its value, with one table per section. Code
// that walks a table applies the member pointer to a section object, so a single generic loop can
// serve sections of different types; fieldsJson in config_file.cpp writes them this way. The order
// of the rows is the order in which the keys come out.
template <class S> struct FieldSpec {
    const char *key;
    // The alternative held follows from the type of the member named in the row. A member of
    // another type, such as the optional payment list in General, does not fit and needs code of
    // its own.
    std::variant<std::string S::*, bool S::*, int64_t S::*, uint64_t S::*> member;
};

// A member added to the struct but not to its table is left out of the saved text, because
// fieldsJson sees only the rows.
inline const FieldSpec<Echipament> kEchipamentFields[] = {
    {"tipEchipament", &Echipament::TipEchipament},
    {"transport", &Echipament::Transport},
    {"port", &Echipament::Port},
    {"baudRate", &Echipament::BaudRate},
    {"numarOperator", &Echipament::NumarOperator},
    {"parolaOperator", &Echipament::ParolaOperator},
    {"numarLogic", &Echipament::NumarLogic},
    {"connTimeout", &Echipament::ConnectionTimeout},
};

// Keys and member names differ in places: ftpDirectorBonuri, for one, fills FTPDirectory. The key
// is what stands in the file, so changing it changes the file format, while renaming a member does
// not.
inline const FieldSpec<Rulare> kRulareFields[] = {
    {"rezident", &Rulare::Rezident},
    {"directorBonuri", &Rulare::DirectorBonuri},
    {"ftpServer", &Rulare::FTPServer},
    {"ftpUtilizator", &Rulare::FTPUsername},
    {"ftpParola", &Rulare::FTPPassword},
    {"ftpDirectorBonuri", &Rulare::FTPDirectory},
    {"ftpIntervalVerificareInSecunde", &Rulare::FTPIntervalInSeconds},
    {"httpServerActiv", &Rulare::HTTPServerActive},
    {"httpPort", &Rulare::HTTPPort},
    {"httpUtilizator", &Rulare::HTTPUsername},
    {"httpParola", &Rulare::HTTPPassword},
    {"httpPermiteListareDirBonuri", &Rulare::HTTPDirectoryListing},
    {"embedded", &Rulare::Embedded},
    {"corsActiv", &Rulare::CorsEnabled},
    {"logLevel", &Rulare::LogLevel},
};

// Every key of the general section except the payment mapping, which comes last.
inline const FieldSpec<General> kGeneralFields[] = {
    {"directorBonuriExecutate", &General::DirectorBonuriExecutate},
    {"directorBonuriRaspuns", &General::DirectorBonuriRaspuns},
    {"generareFisierCuNrBonFiscal", &General::GenerareFisierCuNrBonFiscal},
    {"directorRapoarteAnaf", &General::DirectorRapoarteAnaf},
    {"extensieFisierBon", &General::ExtensieFisierBon},
    {"intervalPastrareBonuriInDirector", &General::IntervalPastrareBonuriInDirector},
    {"tiparesteRaportZAutomat", &General::TiparesteRaportZAutomat},
    {"raspundeCuNrEroareInFisierRaspuns", &General::RaspundeCuNrEroareInFisierRaspuns},
    {"transformaCifDinTextPublicitarInFactura", &General::TransformaCifDinTextPublicitarInFactura},
    {"trimiteRaportZPeEmail", &General::TrimiteRaportZPeEmail},
    {"prevalidareValoareBon", &General::PrevalidareValoareBon},
    {"ziDinLunaPentruExtragereAutomataFisiereXml",
     &General::ZiDinLunaPentruExtragereAutomataFisiereXml},
    {"trimiteFisiereXmlPeEmail", &General::TrimiteFisiereXmlPeEmail},
    {"httpProxy", &General::HttpProxy},
    {"tiparesteRaportPluInainteDeRaportZ", &General::TiparesteRaportPLUInainteDeRaportZ},
    {"nrMaximRapoarteZNetrimise", &General::NrMaximRapoarteZNetrimise},
    {"nrMaximRapoarteZNetrimiseNotificare", &General::NrMaximRapoarteZNetrimiseNotificare},
};
// Kept out of kGeneralFields because its value is a list or null; configJson appends it after the
// rows of that table.
inline constexpr const char *kMappingKey = "mapareModalitatiPlata";

// Applied once per entry of the mapping, so the default CARD entry becomes an object with
// modalitate "CARD" and pozitie 1.
inline const FieldSpec<ModalitatiDePlata> kModalitateFields[] = {
    {"modalitate", &ModalitatiDePlata::Modalitate},
    {"pozitie", &ModalitatiDePlata::Pozitie},
};

// configJson writes this section for every configuration, even when the three sections before it
// are null.
inline const FieldSpec<CloudConfig> kCloudFields[] = {
    {"active", &CloudConfig::Active},
    {"enrollmentUUID", &CloudConfig::EnrollmentUUID},
};

} // namespace morvane::config_detail
