// The configuration server's state and route table in a temporary working directory, driven
// through the handlers' own request and recording writer: config.json and the folders the
// validation makes land in that directory.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvane/http/request.h"
#include "morvane/setup/config_server.h"
#include "morvane/testing/log_recorder.h"
#include "morvane/testing/temp_dir.h"

namespace morvane::setup::testing {

using namespace std::chrono_literals;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Keeps every log line as written.
using LineSink = ::morvane::testing::LogRecorder;

// Binary mode keeps carriage returns as they are on disk. A file that is missing or cannot be
// opened gives an empty string and no error, so a caller that parses the result as JSON gets a
// parse exception instead.
inline std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Builds an application/x-www-form-urlencoded body in the order of the fields. Repeated names stay
// repeated, which the "[]" fields of the payment mapping rely on. For example {"a b", "1/2"}
// followed by {"c", ""} becomes "a+b=1%2F2&c=".
inline std::string formEncode(const Fields &fields) {
    std::string out;
    for (const auto &[k, v] : fields) {
        // After the first pair the output holds at least its "=", so even an empty name is
        // followed by a separator before the next pair.
        if (!out.empty())
            out += '&';
        // Name and value go through the same escaping; the address comparison after the inner loop
        // tells which of the two was just written.
        for (const std::string *s : {&k, &v}) {
            // Reading the bytes as unsigned matters for UTF-8 text: a negative char is outside
            // what std::isalnum accepts, and "%02X" would print it with more than two digits.
            for (unsigned char c : *s) {
                if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
                    out += char(c);
                else if (c == ' ')
                    out += '+';
                else {
                    // Room for the percent sign, two hex digits and the terminating zero.
                    char buf[4];
                    std::snprintf(buf, sizeof buf, "%%%02X", c);
                    out += buf;
                }
            }
            if (s == &k)
                out += '=';
        }
    }
    return out;
}

// What the configuration page posts for `cfg` when nothing is changed and every field is
// enabled (a browser posts a switch only when it is on, a password field empty).
inline Fields pageForm(const Config &cfg) {
    // The three sections are dereferenced without a check, so `cfg` must have all of them, as a
    // decoded default configuration does in SetUp.
    const Echipament &e = *cfg.Echipament;
    const Rulare &r = *cfg.Rulare;
    const General &g = *cfg.General;
    Fields f = {
        {"Echipament.TipEchipament", e.TipEchipament},
        {"Echipament.PortSelect", e.Port},
        {"Echipament.PortManual", e.Port},
        {"Echipament.BaudRate", std::to_string(e.BaudRate)},
        {"Echipament.ConnectionTimeout", std::to_string(e.ConnectionTimeout)},
        {"Echipament.NumarLogic", std::to_string(e.NumarLogic)},
        {"Echipament.NumarOperator", std::to_string(e.NumarOperator)},
        {"Echipament.ParolaOperator", ""},
        {"Rulare.FTPServer", r.FTPServer},
        {"Rulare.FTPIntervalInSeconds", std::to_string(r.FTPIntervalInSeconds)},
        {"Rulare.FTPUsername", r.FTPUsername},
        {"Rulare.FTPPassword", ""},
        {"Rulare.FTPDirectory", r.FTPDirectory},
        {"Rulare.HTTPPort", std::to_string(r.HTTPPort)},
        {"Rulare.HTTPUsername", r.HTTPUsername},
        {"Rulare.HTTPPassword", ""},
        {"Rulare.LogLevel", r.LogLevel},
        {"General.HttpProxy", g.HttpProxy},
        {"Rulare.DirectorBonuri", r.DirectorBonuri},
        {"General.DirectorBonuriExecutate", g.DirectorBonuriExecutate},
        {"General.DirectorBonuriRaspuns", g.DirectorBonuriRaspuns},
        {"General.DirectorRapoarteAnaf", g.DirectorRapoarteAnaf},
        {"General.ExtensieFisierBon", g.ExtensieFisierBon},
        {"General.IntervalPastrareBonuriInDirector",
         std::to_string(g.IntervalPastrareBonuriInDirector)},
        {"General.NrMaximRapoarteZNetrimise", std::to_string(g.NrMaximRapoarteZNetrimise)},
        {"General.NrMaximRapoarteZNetrimiseNotificare",
         std::to_string(g.NrMaximRapoarteZNetrimiseNotificare)},
        {"General.TrimiteRaportZPeEmail", g.TrimiteRaportZPeEmail},
        {"General.ZiDinLunaPentruExtragereAutomataFisiereXml",
         std::to_string(g.ZiDinLunaPentruExtragereAutomataFisiereXml)},
        {"General.TrimiteFisiereXmlPeEmail", g.TrimiteFisiereXmlPeEmail},
        {"General.TransformaCifDinTextPublicitarInFactura",
         g.TransformaCifDinTextPublicitarInFactura},
    };
    // A switch that is off adds no field at all. A test that turns one off therefore uses
    // dropField, and one that turns it on uses setField with "on".
    auto on = [&f](const char *name, bool value) {
        if (value)
            f.emplace_back(name, "on");
    };
    on("Rulare.Rezident", r.Rezident);
    on("Rulare.Embedded", r.Embedded);
    on("Rulare.CorsEnabled", r.CorsEnabled);
    on("Rulare.HTTPServerActive", r.HTTPServerActive);
    on("Rulare.HTTPDirectoryListing", r.HTTPDirectoryListing);
    on("General.TiparesteRaportZAutomat", g.TiparesteRaportZAutomat);
    on("General.GenerareFisierCuNrBonFiscal", g.GenerareFisierCuNrBonFiscal);
    on("General.RaspundeCuNrEroareInFisierRaspuns", g.RaspundeCuNrEroareInFisierRaspuns);
    on("General.PrevalidareValoareBon", g.PrevalidareValoareBon);
    on("General.TiparesteRaportPLUInainteDeRaportZ", g.TiparesteRaportPLUInainteDeRaportZ);
    // Each mapping adds a name and a position next to each other, so the n-th "Mapare.Nume[]"
    // belongs to the n-th "Mapare.Pozitie[]". A configuration without mappings posts neither.
    for (const auto &m : g.MapareModalitatiDePlata.value_or(ListaModalitatiDePlata{})) {
        f.emplace_back("Mapare.Nume[]", m->Modalitate);
        f.emplace_back("Mapare.Pozitie[]", std::to_string(m->Pozitie));
    }
    return f;
}

// Changes the first field of that name, or appends one when there is none. With a repeated name
// such as "Mapare.Nume[]" only the first row changes.
inline void setField(Fields &f, const std::string &name, const std::string &value) {
    for (auto &[k, v] : f)
        if (k == name) {
            v = value;
            return;
        }
    f.emplace_back(name, value);
}

// Removes every field of that name, so dropping "Mapare.Nume[]" alone leaves the positions without
// names.
inline void dropField(Fields &f, const std::string &name) {
    std::erase_if(f, [&](const auto &p) { return p.first == name; });
}

// Each test gets its own directory, a saved valid configuration and a server built from it.
// Requests go straight into the router without a socket, and exits are recorded instead of ending
// the process. The working directory belongs to the whole process, so tests of this fixture cannot
// run side by side in threads.
class ConfigServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The old directory is remembered before the switch, and the switch comes before
        // validation and saving, because "config.json" is a relative path.
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
        auto cfg = DecodeConfiguration(*GenerateDefaultConfig());
        ASSERT_TRUE(cfg.ok());
        cfg_ = *cfg;
        cfg_.Echipament->Port = "/dev/ttyS7";
        cfg_.Rulare->HTTPUsername = "casier";
        // Known passwords that pageForm posts as empty fields, so a test can compare what is saved
        // after a post with what was there before.
        cfg_.Rulare->HTTPPassword = "parola-http-9c1";
        cfg_.Rulare->FTPPassword = "parola-ftp-41d";
        cfg_.Echipament->ParolaOperator = "7319";
        ASSERT_TRUE(cfg_.ValidateConfig().ok());
        ASSERT_TRUE(cfg_.SaveTo("config.json").ok());
        makeServer();
    }
    // Leaves the temporary directory before dir_ is destroyed. GoogleTest calls this also when an
    // assertion in SetUp failed.
    void TearDown() override { std::filesystem::current_path(old_); }

    // Can be called again in a test, for instance with `initialSetup` true after changing cfg_; it
    // replaces both the server and the router. The log sink is shared, so lines of the earlier
    // server remain in it.
    void makeServer(bool initialSetup = false) {
        auto made = NewHttpConfigServer(cfg_, initialSetup, std::nullopt, "",
                                        Logger::Create(LogLevel::Debug, sink_));
        ASSERT_TRUE(made.ok()) << made.error().text();
        s_ = *made;
        // Takes the place of the real exit, so the test process survives a page that ends the
        // server. The lock is needed because the exit task may run on another thread than the one
        // reading the codes.
        s_->Exit = [this](int code) {
            std::lock_guard lock(exitMu_);
            exits_.push_back(code);
        };
        // With no delay the exit task is due at once, which keeps exitsAfterTask short.
        s_->exitDelay = 0ms;
        s_->detectionLockWait = 300ms;
        s_->serialProbeLimit = 150ms;
        // The routes are made last, from the server whose hooks and limits are already set.
        router_ = routes(s_);
    }

    http::RecordingWriter call(const std::string &method, const std::string &target,
                               const std::string &body = "", const std::string &contentType = "") {
        http::Request r;
        r.Method = method;
        r.Target = target;
        // Splits the target by hand, as no HTTP parser runs here: "/a?x=1" gives the path "/a" and
        // the query "x=1". Without a question mark the whole target is the path. Nothing is
        // percent-decoded.
        size_t q = target.find('?');
        r.Path = target.substr(0, q);
        r.RawQuery = q == std::string::npos ? "" : target.substr(q + 1);
        // Host agrees with the local address below, and the peer is on loopback, so the request
        // looks like one from a browser on this computer.
        r.Header.Set("Host", "127.0.0.1:8585");
        if (!contentType.empty())
            r.Header.Set("Content-Type", contentType);
        r.Body = body;
        r.RemoteAddr = "127.0.0.1:40000";
        r.LocalAddr = "127.0.0.1:8585";
        http::RecordingWriter w;
        router_->ServeHTTP(w, r);
        return w;
    }
    http::RecordingWriter postForm(const std::string &target, const Fields &fields) {
        return call("POST", target, formEncode(fields), "application/x-www-form-urlencoded");
    }
    http::RecordingWriter postJson(const std::string &target, const std::string &body) {
        return call("POST", target, body, "application/json");
    }
    // Reads the file from disk on each call, so it shows what was saved and not what the server
    // holds in memory.
    nlohmann::json savedConfig() const { return nlohmann::json::parse(readFile("config.json")); }
    std::vector<int> exits() {
        std::lock_guard lock(exitMu_);
        return exits_;
    }
    // Waits for the exit task of a page that ends the server.
    std::vector<int> exitsAfterTask() {
        // Polls for up to 200 times 5 ms, about one second, and returns as soon as a code is
        // there. An empty result means no exit came in that time.
        for (int i = 0; i < 200 && exits().empty(); ++i)
            std::this_thread::sleep_for(5ms);
        return exits();
    }

    morvane::testing::TempDir dir_;
    std::filesystem::path old_;
    Config cfg_;
    std::shared_ptr<LineSink> sink_ = std::make_shared<LineSink>();
    std::shared_ptr<HttpConfigServer> s_;
    std::shared_ptr<http::Router> router_;
    // Guards exits_; read the codes through exits(), not directly.
    std::mutex exitMu_;
    std::vector<int> exits_;
};

} // namespace morvane::setup::testing
