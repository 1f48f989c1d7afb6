// ValidateConfig, its folders and lists, the address checks and the getters.
#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "morvane/config/config.h"
#include "morvane/core/text.h"
#include "test_support.h"

namespace morvane {
namespace {

using testing_support::writeFile;

class Validation : public testing_support::ScratchDir {
protected:
    void SetUp() override {
        ScratchDir::SetUp();
        writeFile("blocker", "a file where a folder would have to be created");
    }

    // A configuration that reaches every check: resident with FTP intake and the HTTP server.
    static Config reachingEveryCheck() {
        Config cfg = DefaultConfig();
        cfg.Rulare->Rezident = true;
        cfg.Rulare->FTPServer = "ftp.magazin.ro";
        cfg.Rulare->FTPUsername = "casa";
        cfg.Rulare->FTPPassword = "secret";
        cfg.Rulare->FTPDirectory = "/bonuri";
        cfg.Rulare->HTTPServerActive = true;
        cfg.General->HttpProxy = "http://proxy.magazin.ro:3128";
        return cfg;
    }
};

using Change = std::function<void(Config &)>;

struct CheckCase {
    const char *name;
    Change change;
    const char *message;
};

const std::string kExecutedExample =
    "Ex: C:\\bonuri_executate, executate *(daca se doreste crearea unui director in acelasi "
    "director cu driverul) ";
const std::string kResponseExample =
    "Ex: C:\\bonuri_raspuns, raspuns *(daca se doreste crearea unui director in acelasi "
    "director cu driverul)";

// Every check in the order ValidateConfig runs them, each with the input that trips it.
const std::vector<CheckCase> &checksInOrder() {
    static const std::vector<CheckCase> cases = {
        {"no device section", [](Config &c) { c.Echipament.reset(); },
         "informatiile de echipament nu au fost regasite in fisierul de configurare"},
        {"device type with a blank", [](Config &c) { c.Echipament->TipEchipament = " datecs"; },
         "tipul de echipament nu a fost specificat, el poate fi datecs sau daisy"},
        {"unknown device type", [](Config &c) { c.Echipament->TipEchipament = "epson"; },
         "tipul de echipament nu a fost specificat, el poate fi datecs sau daisy"},
        {"empty port", [](Config &c) { c.Echipament->Port = ""; },
         "portul de comunicare trebuie completat. Ex: COM1, /dev/ttyS0, tcp://192.168.1.1:3999"},
        {"TCP port without IP", [](Config &c) { c.Echipament->Port = "tcp://:4000"; },
         "adresa de IP nu a fost specificata"},
        {"TCP port with a leading zero", [](Config &c) { c.Echipament->Port = "tcp://010.0.0.5"; },
         "adresa de IP nu este scrisa in format corect"},
        {"TCP on a Daisy device",
         [](Config &c) {
             c.Echipament->TipEchipament = "daisy";
             c.Echipament->Port = "TCP://10.0.0.5";
         },
         "modul de comunicatie TCP/IP nu este permis pentru tipul de echipament selectat"},
        {"speed 0", [](Config &c) { c.Echipament->BaudRate = 0; },
         "viteza de comunicare incorecta. Ex: 4800, 9600, 14400, 19200, 28800, 115200"},
        {"logical number 0", [](Config &c) { c.Echipament->NumarLogic = 0; },
         "numarul logic este incorect. Acesta poate fi intre 1 si 99999"},
        {"logical number 100000", [](Config &c) { c.Echipament->NumarLogic = 100000; },
         "numarul logic este incorect. Acesta poate fi intre 1 si 99999"},
        {"operator 31", [](Config &c) { c.Echipament->NumarOperator = 31; },
         "numarul operatorului este incorect. Acesta poate fi intre 1 si 30"},
        {"operator password of 9 bytes",
         [](Config &c) { c.Echipament->ParolaOperator = "123456789"; },
         "parola operatorului este incorecta. Acesta nu poate fi mai mare de 8 caractere"},
        {"no run section", [](Config &c) { c.Rulare.reset(); },
         "informatiile de rulare nu au fost regasite in fisierul de configurare"},
        {"no scan directory", [](Config &c) { c.Rulare->DirectorBonuri = ""; },
         "directorul de bonuri nu a fost specificat"},
        {"scan directory cannot be made",
         [](Config &c) { c.Rulare->DirectorBonuri = "blocker/bonuri"; },
         "directorul de bonuri nu exista ori nu poate fi creat. Ex: C:\\bonuri"},
        {"FTP server without host", [](Config &c) { c.Rulare->FTPServer = " :21"; },
         "adresa de server nu a fost specificata"},
        {"FTP without user", [](Config &c) { c.Rulare->FTPUsername = ""; },
         "utilizatorul FTP nu a fost specificat"},
        {"FTP user with a line break",
         [](Config &c) { c.Rulare->FTPUsername = "casa\r\nDELE bon.inp"; },
         "utilizatorul FTP nu poate contine caractere de control (sfarsit de linie, tab etc.)"},
        {"FTP without password", [](Config &c) { c.Rulare->FTPPassword = ""; },
         "parola FTP nu a fost specificata"},
        {"FTP password with a line feed",
         [](Config &c) { c.Rulare->FTPPassword = "Hunter2\nQUIT"; },
         "parola FTP nu poate contine caractere de control (sfarsit de linie, tab etc.)"},
        {"FTP password with a NUL",
         [](Config &c) {
             c.Rulare->FTPPassword = std::string("Hunter\0"
                                                 "2",
                                                 8);
         },
         "parola FTP nu poate contine caractere de control (sfarsit de linie, tab etc.)"},
        {"FTP password with DEL", [](Config &c) { c.Rulare->FTPPassword = "Hunter\x7f"; },
         "parola FTP nu poate contine caractere de control (sfarsit de linie, tab etc.)"},
        {"FTP without folder", [](Config &c) { c.Rulare->FTPDirectory = ""; },
         "directorul de bonuri FTP nu a fost specificat"},
        {"FTP interval 4", [](Config &c) { c.Rulare->FTPIntervalInSeconds = 4; },
         "intervalul de verificare FTP nu este corect. El trebuie sa fie mai mare de 5 secunde"},
        {"HTTP port 1023", [](Config &c) { c.Rulare->HTTPPort = 1023; },
         "portul de servire cereri http nu poate fi mai mic de 1024"},
        {"HTTP user with a blank password",
         [](Config &c) {
             c.Rulare->HTTPUsername = "admin";
             c.Rulare->HTTPPassword = "   ";
         },
         "parola de http nu a fost setata"},
        {"HTTP password without user",
         [](Config &c) {
             c.Rulare->HTTPUsername = " ";
             c.Rulare->HTTPPassword = "p";
         },
         "utilizatorul de http nu a fost setat"},
        {"HTTP user with a tab",
         [](Config &c) {
             c.Rulare->HTTPUsername = "ad\tmin";
             c.Rulare->HTTPPassword = "p";
         },
         "utilizatorul de http nu poate contine caractere de control (sfarsit de linie, tab etc.)"},
        {"HTTP password with a carriage return",
         [](Config &c) {
             c.Rulare->HTTPUsername = "admin";
             c.Rulare->HTTPPassword = "p\r";
         },
         "parola de http nu poate contine caractere de control (sfarsit de linie, tab etc.)"},
        {"resident and embedded", [](Config &c) { c.Rulare->Embedded = true; },
         "Doar unul din modurile de rulare (rezident/embedded) poate fi activ in acelasi timp"},
        {"time-out 0 at version 12", [](Config &c) { c.Echipament->ConnectionTimeout = 0; },
         "timeout incorect, acesta trebuie sa fie mai mare ca 0"},
        {"time-out -1 at version 4",
         [](Config &c) {
             c.Versiune = 4;
             c.Echipament->ConnectionTimeout = -1;
         },
         "timeout incorect, acesta trebuie sa fie mai mare ca 0"},
        {"unknown log level", [](Config &c) { c.Rulare->LogLevel = "verbose"; },
         "log level incorect, valorile permise sunt: DEBUG, INFO sau ERROR"},
        {"no general section", [](Config &c) { c.General.reset(); },
         "informatiile generale nu au fost regasite in fisierul de configurare"},
        {"no executed folder", [](Config &c) { c.General->DirectorBonuriExecutate = ""; },
         "directorul de bonuri executate nu este specificat. "},
        {"executed folder cannot be made",
         [](Config &c) { c.General->DirectorBonuriExecutate = "blocker/executate"; },
         "directorul de bonuri executate nu exista ori nu poate fi creat. "},
        {"no response folder", [](Config &c) { c.General->DirectorBonuriRaspuns = ""; },
         "directorul de bonuri raspuns nu este specificat. "},
        {"response folder cannot be made",
         [](Config &c) { c.General->DirectorBonuriRaspuns = "blocker/raspuns"; },
         "directorul de bonuri raspuns nu exista ori nu poate fi creat. "},
        {"ANAF folder cannot be made",
         [](Config &c) { c.General->DirectorRapoarteAnaf = "blocker/anaf"; },
         "directorul de bonuri xml pentru ANAF nu exista ori nu poate fi creat. Ex: "
         "C:\\bonuri_anaf, "
         "anaf *(daca se doreste crearea unui director in acelasi director cu driverul)"},
        {"retention 0", [](Config &c) { c.General->IntervalPastrareBonuriInDirector = 0; },
         "interval (zile) de pastrare bonuri invalid. El trebuie sa fie cuprins intre 1 - 30 zile"},
        {"retention 31", [](Config &c) { c.General->IntervalPastrareBonuriInDirector = 31; },
         "interval (zile) de pastrare bonuri invalid. El trebuie sa fie cuprins intre 1 - 30 zile"},
        {"XML day 21",
         [](Config &c) { c.General->ZiDinLunaPentruExtragereAutomataFisiereXml = 21; },
         "ziua din luna pentru extragerea automata a fisierelor xml din echipamentul fiscal este "
         "incorecta, ea trebuie sa fie cuprinsa intre  0 - 20"},
        {"XML day -1",
         [](Config &c) { c.General->ZiDinLunaPentruExtragereAutomataFisiereXml = -1; },
         "ziua din luna pentru extragerea automata a fisierelor xml din echipamentul fiscal este "
         "incorecta, ea trebuie sa fie cuprinsa intre  0 - 20"},
        {"proxy without scheme", [](Config &c) { c.General->HttpProxy = "10.0.0.1:3128"; },
         "Adresa proxy invalida. Ea trebuie sa fie de forma (http|https)://(hostname|ip):port"},
        {"eight payment entries", [](Config &c) { c.General->MapareModalitatiDePlata->pop_back(); },
         "numarul modalitatilor de plata nu este corect, sunt asteptate un numar de 9 modalitati "
         "de "
         "plata completate pentru mapare"},
        {"null payment entry", [](Config &c) { (*c.General->MapareModalitatiDePlata)[2].reset(); },
         "modalitatea de plata 3 din mapare nu este completata"},
        {"payment position 9",
         [](Config &c) { (*c.General->MapareModalitatiDePlata)[1]->Pozitie = 9; },
         "pozitia de mapare pentru tipul de plata CARD este incorect"},
        {"blank payment name",
         [](Config &c) { (*c.General->MapareModalitatiDePlata)[4]->Modalitate = " "; },
         "modalitatea de plata nu este specificata la pozitia 4"},
        {"unknown payment name",
         [](Config &c) { (*c.General->MapareModalitatiDePlata)[5]->Modalitate = "CEC"; },
         "modalitatea de plata CEC este incorecta"},
        {"payment position twice",
         [](Config &c) { (*c.General->MapareModalitatiDePlata)[3]->Pozitie = 1; },
         "pozitia de modalitate de plata din mapare 1 exista deja definita in lista"},
        {"payment name twice in two cases",
         [](Config &c) {
             auto &m = *c.General->MapareModalitatiDePlata;
             m[0]->Modalitate = "card";
         },
         "modalitatea de plata din mapare CARD exista deja definita in lista"},
    };
    return cases;
}

TEST_F(Validation, EveryCheckInOrderWithItsMessage) {
    ASSERT_TRUE(reachingEveryCheck().ValidateConfig().ok());
    EXPECT_EQ(
        ValidateConfig(nullptr).error().text(),
        "fisierul de configuratie este invalid. Stergeti fisierul existent pentru a se genera "
        "altul nou");
    for (const auto &c : checksInOrder()) {
        Config cfg = reachingEveryCheck();
        c.change(cfg);
        auto status = cfg.ValidateConfig();
        ASSERT_FALSE(status.ok()) << c.name;
        std::string expected = c.message;
        if (expected.back() == ' ' && expected.find("executate") != std::string::npos)
            expected += kExecutedExample;
        else if (expected.back() == ' ' && expected.find("raspuns") != std::string::npos)
            expected += kResponseExample;
        EXPECT_EQ(status.error().text(), expected) << c.name;
    }
}

TEST_F(Validation, TheFirstFailingCheckWins) {
    // Each step trips, on its own, a check that comes later.
    for (size_t i = 0; i + 1 < checksInOrder().size(); ++i) {
        const auto &earlier = checksInOrder()[i];
        const auto &later = checksInOrder()[i + 1];
        if (std::string(earlier.message) == later.message)
            continue;
        // The mapping's entry checks run entry by entry, so their order holds within one entry.
        std::string a = earlier.name, b = later.name;
        if (a.find("payment") != std::string::npos && b.find("payment") != std::string::npos &&
            a != "eight payment entries")
            continue;
        Config cfg = reachingEveryCheck();
        later.change(cfg);
        earlier.change(cfg);
        auto status = cfg.ValidateConfig();
        ASSERT_FALSE(status.ok());
        EXPECT_TRUE(status.error().text().starts_with(earlier.message))
            << earlier.name << " before " << later.name << ": " << status.error().text();
    }
}

TEST_F(Validation, ChecksThatPassAtTheirLimits) {
    std::vector<std::pair<const char *, Change>> passing = {
        {"speed 12345", [](Config &c) { c.Echipament->BaudRate = 12345; }},
        {"DAISY in capitals", [](Config &c) { c.Echipament->TipEchipament = "DAISY"; }},
        {"TCP:// capitals on Datecs", [](Config &c) { c.Echipament->Port = "TCP://10.0.0.5"; }},
        {"blank device type", [](Config &c) { c.Echipament->TipEchipament = "  "; }},
        {"password of 8 bytes", [](Config &c) { c.Echipament->ParolaOperator = "12345678"; }},
        {"FTP interval 5", [](Config &c) { c.Rulare->FTPIntervalInSeconds = 5; }},
        {"version 3 without time-out",
         [](Config &c) {
             c.Versiune = 3;
             c.Echipament->ConnectionTimeout = 0;
         }},
        {"log level in capitals", [](Config &c) { c.Rulare->LogLevel = " ERROR "; }},
        {"empty log level", [](Config &c) { c.Rulare->LogLevel = ""; }},
        {"empty ANAF folder", [](Config &c) { c.General->DirectorRapoarteAnaf = ""; }},
        {"folder path taken by a file",
         [](Config &c) { c.General->DirectorRapoarteAnaf = "blocker"; }},
        {"absent mapping", [](Config &c) { c.General->MapareModalitatiDePlata.reset(); }},
        {"empty mapping", [](Config &c) { c.General->MapareModalitatiDePlata.emplace(); }},
        {"positions in any order",
         [](Config &c) {
             auto &m = *c.General->MapareModalitatiDePlata;
             for (size_t i = 0; i < m.size(); ++i)
                 m[i]->Pozitie = static_cast<int64_t>(8 - i);
         }},
        {"blank HTTP password, no server",
         [](Config &c) {
             c.Rulare->HTTPServerActive = false;
             c.Rulare->HTTPUsername = "admin";
             c.Rulare->HTTPPassword = "   ";
             c.Rulare->HTTPPort = 80;
         }},
        {"FTP settings unused without a server",
         [](Config &c) {
             c.Rulare->FTPServer = "";
             c.Rulare->FTPIntervalInSeconds = 0;
         }},
    };
    for (const auto &[name, change] : passing) {
        Config cfg = reachingEveryCheck();
        change(cfg);
        auto status = cfg.ValidateConfig();
        EXPECT_TRUE(status.ok()) << name << ": " << (status.ok() ? "" : status.error().text());
    }
}

TEST_F(Validation, CreatesTheConfiguredFolders) {
    Config cfg = reachingEveryCheck();
    cfg.Rulare->DirectorBonuri = "intrare/bonuri";
    ASSERT_TRUE(cfg.ValidateConfig().ok());
    for (const char *folder : {"intrare/bonuri", "executate", "raspuns", "ANAF"})
        EXPECT_TRUE(std::filesystem::is_directory(folder)) << folder;

    // Folders made before the failing step stay.
    std::filesystem::remove_all("executate");
    cfg.General->DirectorBonuriRaspuns = "blocker/raspuns";
    EXPECT_FALSE(cfg.ValidateConfig().ok());
    EXPECT_TRUE(std::filesystem::is_directory("executate"));
}

TEST_F(Validation, FillsTheThreeLists) {
    Config cfg = DefaultConfig();
    cfg.General->ExtensieFisierBon = " INP , ,.Bon,,";
    cfg.General->TrimiteRaportZPeEmail =
        "contabil@magazin.ro, fara-arond ,sef.tura+z@mail.magazin.ro";
    cfg.General->TrimiteFisiereXmlPeEmail = "xml@magazin.ro";
    cfg.General->ZiDinLunaPentruExtragereAutomataFisiereXml = 5;
    ASSERT_TRUE(cfg.ValidateConfig().ok());
    EXPECT_EQ(cfg.GetPermittedExtensionList(), (std::vector<std::string>{".inp", ".bon"}));
    EXPECT_EQ(cfg.GetFirstExtensionSpecified(), ".inp");
    EXPECT_EQ(cfg.GetReportEmails(),
              (std::vector<std::string>{"contabil@magazin.ro", "sef.tura+z@mail.magazin.ro"}));
    EXPECT_TRUE(cfg.ReportEmailIsPresent());
    EXPECT_EQ(cfg.GetXmlFilesEmails(), std::vector<std::string>{"xml@magazin.ro"});
    EXPECT_TRUE(cfg.XmlFilesEmailIsPresent());

    // Day 0 keeps the XML list empty whatever the text holds; no valid address leaves the
    // report list empty without failing.
    cfg.General->ZiDinLunaPentruExtragereAutomataFisiereXml = 0;
    cfg.General->TrimiteRaportZPeEmail = "nimic valid";
    cfg.General->ExtensieFisierBon = ",,";
    ASSERT_TRUE(cfg.ValidateConfig().ok());
    EXPECT_FALSE(cfg.XmlFilesEmailIsPresent());
    EXPECT_FALSE(cfg.ReportEmailIsPresent());
    EXPECT_EQ(cfg.GetPermittedExtensionList(), std::vector<std::string>{".inp"});

    // A failure at the retention check keeps the new extension list and the previous
    // recipient lists.
    cfg.General->TrimiteRaportZPeEmail = "a@b.ro";
    ASSERT_TRUE(cfg.ValidateConfig().ok());
    cfg.General->ExtensieFisierBon = "txt";
    cfg.General->TrimiteRaportZPeEmail = "c@d.ro";
    cfg.General->IntervalPastrareBonuriInDirector = 0;
    EXPECT_FALSE(cfg.ValidateConfig().ok());
    EXPECT_EQ(cfg.GetPermittedExtensionList(), std::vector<std::string>{".txt"});
    EXPECT_EQ(cfg.GetReportEmails(), std::vector<std::string>{"a@b.ro"});

    // A bad XML day empties the XML list.
    cfg.General->IntervalPastrareBonuriInDirector = 7;
    cfg.General->ZiDinLunaPentruExtragereAutomataFisiereXml = 3;
    ASSERT_TRUE(cfg.ValidateConfig().ok());
    ASSERT_TRUE(cfg.XmlFilesEmailIsPresent());
    cfg.General->ZiDinLunaPentruExtragereAutomataFisiereXml = 21;
    EXPECT_FALSE(cfg.ValidateConfig().ok());
    EXPECT_FALSE(cfg.XmlFilesEmailIsPresent());
}

TEST_F(Validation, ReadersNeverSeeAHalfBuiltList) {
    Config a = DefaultConfig();
    a.General->ExtensieFisierBon = "inp,bon,txt,csv,dat,rec,inp2,inp3";
    Config b = DefaultConfig();
    b.General->ExtensieFisierBon = "x";
    const auto listA = parseReceiptExtensions(a.General->ExtensieFisierBon);
    const auto listB = parseReceiptExtensions(b.General->ExtensieFisierBon);
    ASSERT_TRUE(a.ValidateConfig().ok());
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop) {
            auto seen = a.GetPermittedExtensionList();
            if (seen != listA && seen != listB)
                ++torn;
        }
    });
    for (int i = 0; i < 300; ++i) {
        EXPECT_TRUE((i % 2 ? a : b).ValidateConfig().ok());
    }
    stop = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

TEST(Addresses, TcpPorts) {
    struct Case {
        const char *port;
        const char *address;
        const char *error;
    } cases[] = {
        {"COM1", "", nullptr},
        {"/dev/ttyUSB0", "", nullptr},
        {"tcp:/", "", nullptr},
        {"tcp://192.168.1.10:4000", "192.168.1.10:4000", nullptr},
        {"tcp://10.0.0.5", "10.0.0.5:3999", nullptr},
        {"TCP://10.0.0.5", "10.0.0.5:3999", nullptr},
        {"tcp://10.0.0.5:", "10.0.0.5:3999", nullptr},
        {"tcp://10.0.0.5:80:90", "10.0.0.5:80", nullptr},
        {"tcp://0.0.0.0:x", "0.0.0.0:x", nullptr},
        {"tcp://255.255.255.255", "255.255.255.255:3999", nullptr},
        {"tcp://", nullptr, "adresa de IP nu a fost specificata"},
        {"tcp://:4000", nullptr, "adresa de IP nu a fost specificata"},
        {"tcp:// :4000", nullptr, "adresa de IP nu a fost specificata"},
        {"tcp://010.0.0.5", nullptr, "adresa de IP nu este scrisa in format corect"},
        {"tcp://256.0.0.1", nullptr, "adresa de IP nu este scrisa in format corect"},
        {"tcp://10.0.0", nullptr, "adresa de IP nu este scrisa in format corect"},
        {"tcp://10..0.1", nullptr, "adresa de IP nu este scrisa in format corect"},
        {"tcp:// 10.0.0.5", nullptr, "adresa de IP nu este scrisa in format corect"},
        {"tcp://casa.local", nullptr, "adresa de IP nu este scrisa in format corect"},
        {"tcp://1.2.3.4.5", nullptr, "adresa de IP nu este scrisa in format corect"},
    };
    for (const auto &c : cases) {
        auto r = ValidateAndReturnTCPAddress(c.port);
        if (c.error) {
            ASSERT_FALSE(r.ok()) << c.port;
            EXPECT_EQ(r.error().text(), c.error) << c.port;
        } else {
            ASSERT_TRUE(r.ok()) << c.port << ": " << r.error().text();
            EXPECT_EQ(*r, c.address) << c.port;
        }
    }
}

TEST(Addresses, ServerAddresses) {
    struct Case {
        const char *address;
        const char *result;
    } cases[] = {
        {"ftp.magazin.ro", "ftp.magazin.ro:21"},
        {"ftp.magazin.ro:2121", "ftp.magazin.ro:2121"},
        {"ftp.magazin.ro:", "ftp.magazin.ro:21"},
        {" 10.0.0.1 :x:y", " 10.0.0.1 :x"},
        {"", nullptr},
        {"  ", nullptr},
        {":21", nullptr},
    };
    for (const auto &c : cases) {
        auto r = validateServerAddress(c.address, "21");
        if (!c.result) {
            ASSERT_FALSE(r.ok()) << c.address;
            EXPECT_EQ(r.error().text(), "adresa de server nu a fost specificata");
        } else {
            ASSERT_TRUE(r.ok()) << c.address;
            EXPECT_EQ(*r, c.result);
        }
    }
}

TEST(Addresses, ProxyUrls) {
    struct Case {
        const char *text;
        bool valid;
        const char *host;
    } cases[] = {
        {"http://proxy.magazin.ro:3128", true, "proxy.magazin.ro:3128"},
        {"  https://10.0.0.1:8080/  ", true, "10.0.0.1:8080"},
        {"http://user:p%40ss@proxy:3128", true, "proxy:3128"},
        {"http://[::1]:3128", true, "[::1]:3128"},
        {"proxy.magazin.ro", true, ""},
        {"localhost:3128", true, ""}, // read as a scheme and an opaque part
        {"//proxy:3128", true, "proxy:3128"},
        {"http://proxy:", true, "proxy:"},
        {"http://proxy:3128?x=%zz", true, "proxy:3128"}, // the query is not checked
        {"10.0.0.1:3128", false, nullptr},
        {":3128", false, nullptr},
        {"http://proxy:port", false, nullptr},
        {"http://proxy:31a8", false, nullptr},
        {"http://[::1:3128", false, nullptr},
        {"http://[::1]x:3128", false, nullptr},
        {"http://pro%zzxy:3128", false, nullptr},
        {"http://proxy:3128/a%2", false, nullptr},
        {"http://proxy:3128/#%g1", false, nullptr},
        {"http://pro\x01xy:3128", false, nullptr},
        {"http://proxy\x7f:3128", false, nullptr},
    };
    for (const auto &c : cases) {
        auto r = validateProxyAddressAndReturnUrl(c.text);
        EXPECT_EQ(r.ok(), c.valid) << c.text;
        if (!r.ok()) {
            EXPECT_EQ(r.error().text(), "Adresa proxy invalida. Ea trebuie sa fie de forma "
                                        "(http|https)://(hostname|ip):port");
        } else {
            EXPECT_EQ(r->host, c.host) << c.text;
            EXPECT_EQ(r->text, trimSpaceCopy(c.text));
        }
    }
}

TEST(Addresses, LogLevelsExtensionsAndEmails) {
    for (const char *ok : {"debug", "INFO", " Error "})
        EXPECT_TRUE(validateLogLevel(ok).ok()) << ok;
    EXPECT_EQ(validateLogLevel("warn").error().text(),
              "log level incorect, valorile permise sunt: DEBUG, INFO sau ERROR");

    using List = std::vector<std::string>;
    EXPECT_EQ(parseReceiptExtensions(" INP , ,.Bon,,"), (List{".inp", ".bon"}));
    EXPECT_EQ(parseReceiptExtensions(""), List{".inp"});
    EXPECT_EQ(parseReceiptExtensions(",,"), List{".inp"});
    EXPECT_EQ(parseReceiptExtensions("txt,.TXT"), (List{".txt", ".txt"}));

    for (const char *ok : {"a@b", "contabil@magazin.ro", "a.b!#$%&'*+/=?^_`{|}~-@x-y.ro",
                           "x@a23456789012345678901234567890123456789012345678901234567890123.ro"})
        EXPECT_TRUE(IsValidEmailAddress(ok)) << ok;
    for (const char *bad :
         {"", "a", "@b.ro", "a@", "a@-b.ro", "a@b-.ro", "a@b..ro", "a b@c.ro", "a@b.ro ",
          "a@b_c.ro", "x@a234567890123456789012345678901234567890123456789012345678901234.ro"})
        EXPECT_FALSE(IsValidEmailAddress(bad)) << bad;
}

TEST(Getters, DeviceFamilyAndConnection) {
    struct Case {
        const char *tip;
        bool datecs, daisy;
        const char *used;
    } cases[] = {
        {"", true, false, "datecs"},       {"   ", true, false, "datecs"},
        {"datecs", true, false, "datecs"}, {" Datecs ", true, false, "datecs"},
        {"DAISY", false, true, "daisy"},   {" daisy", false, true, "daisy"},
        {"epson", false, false, "daisy"},
    };
    for (const auto &c : cases) {
        Config cfg = DefaultConfig();
        cfg.Echipament->TipEchipament = c.tip;
        EXPECT_EQ(cfg.EsteEchipamentDatecs(), c.datecs) << c.tip;
        EXPECT_EQ(cfg.EsteEchipamentDaisy(), c.daisy) << c.tip;
        EXPECT_EQ(cfg.TipEchipamentFolosit(), c.used) << c.tip;
    }

    // Every port that validates as a TCP address is opened over TCP, whatever its letter case.
    for (const char *port : {"tcp://10.0.0.5", "TCP://10.0.0.5:4000", "Tcp://1.2.3.4", "tcp://x"}) {
        Config cfg = DefaultConfig();
        cfg.Echipament->Port = port;
        EXPECT_TRUE(cfg.EsteConectareTCP()) << port;
        EXPECT_EQ(cfg.Echipament->Port, port); // the text stays as written
    }
    for (const char *port : {"tcp:/", "COM1", "/dev/ttyS0", "tcp:", "ttcp://1.2.3.4"}) {
        Config cfg = DefaultConfig();
        cfg.Echipament->Port = port;
        EXPECT_FALSE(cfg.EsteConectareTCP()) << port;
    }
}

TEST_F(Validation, SettingGetters) {
    Config cfg = DefaultConfig();
    EXPECT_EQ(cfg.GetLogLevel(), LogLevel::Info);
    cfg.Rulare->LogLevel = " DEBUG ";
    EXPECT_EQ(cfg.GetLogLevel(), LogLevel::Debug);
    cfg.Rulare->LogLevel = "Error";
    EXPECT_EQ(cfg.GetLogLevel(), LogLevel::Error);
    cfg.Rulare->LogLevel = "warn";
    EXPECT_EQ(cfg.GetLogLevel(), LogLevel::Info);

    std::string cwd = std::filesystem::current_path().string();
    cfg.Rulare->DirectorBonuri = "./a//b/../bonuri/";
    cfg.General->DirectorBonuriExecutate = "/var//lib/./morvane/";
    cfg.General->DirectorBonuriRaspuns = "";
    cfg.General->DirectorRapoarteAnaf = "../ANAF";
    EXPECT_EQ(cfg.GetScanReceiptsDir(), cwd + "/a/bonuri");
    EXPECT_EQ(cfg.GetExecutedReceiptsDir(), "/var/lib/morvane");
    EXPECT_EQ(cfg.GetResponseReceiptsDir(), cwd);
    EXPECT_EQ(cfg.GetAnafXMLDir(), std::filesystem::path(cwd).parent_path().string() + "/ANAF");

    EXPECT_FALSE(cfg.FTPServerAddressIsPresent());
    cfg.Rulare->FTPServer = "ftp.magazin.ro";
    EXPECT_TRUE(cfg.FTPServerAddressIsPresent());
    EXPECT_EQ(cfg.GetFTPServerAddress(), "ftp.magazin.ro:21");
    cfg.Rulare->FTPServer = " :21";
    EXPECT_TRUE(cfg.FTPServerAddressIsPresent());
    EXPECT_EQ(cfg.GetFTPServerAddress(), "");

    EXPECT_FALSE(cfg.HttpProxyUrlIsPresent());
    cfg.General->HttpProxy = " http://proxy:3128 ";
    EXPECT_TRUE(cfg.HttpProxyUrlIsPresent());
    ASSERT_TRUE(cfg.GetHttpProxyUrl().has_value());
    EXPECT_EQ(cfg.GetHttpProxyUrl()->text, "http://proxy:3128");
    cfg.General->HttpProxy = "10.0.0.1:3128";
    EXPECT_FALSE(cfg.GetHttpProxyUrl().has_value());

    EXPECT_FALSE(cfg.IsHTTPBasicAuthPresent());
    cfg.Rulare->HTTPUsername = "admin";
    cfg.Rulare->HTTPPassword = " ";
    EXPECT_FALSE(cfg.IsHTTPBasicAuthPresent());
    cfg.Rulare->HTTPPassword = "x";
    EXPECT_TRUE(cfg.IsHTTPBasicAuthPresent());

    cfg.General->MapareModalitatiDePlata.reset();
    EXPECT_EQ(cfg.MapareModalitatiDePlata(), generareModalitatiPlataDefault());
    cfg.General->MapareModalitatiDePlata.emplace();
    EXPECT_EQ(cfg.MapareModalitatiDePlata(), generareModalitatiPlataDefault());
    cfg.General->MapareModalitatiDePlata = ListaModalitatiDePlata{ModalitatiDePlata{"CARD", 0}};
    EXPECT_EQ(cfg.MapareModalitatiDePlata().size(), 1u);

    EXPECT_FALSE(cfg.ExistaNumarMaximRapoarteZNetrimise());
    cfg.General->NrMaximRapoarteZNetrimiseNotificare = 3;
    EXPECT_TRUE(cfg.ExistaNotificarePentruDepasireNumarMaximRapoarteZ());
    EXPECT_FALSE(cfg.XmlFileGenerationOnSpecificDayIsActive());
    cfg.General->ZiDinLunaPentruExtragereAutomataFisiereXml = 4;
    EXPECT_TRUE(cfg.XmlFileGenerationOnSpecificDayIsActive());
    EXPECT_EQ(cfg.GetXmlFileGenerationDayOfMonth(), 4);
}

} // namespace
} // namespace morvane
