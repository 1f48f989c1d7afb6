// A receipt run over the scripted fake device of the device tests: a link on a fake clock, a
// device record with known VAT and unit lists, the default configuration, and answers chosen
// per command.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "morvane/device/error_tables.h"
#include "morvane/receipt/receipt_file.h"
#include "morvane/testing/device/link_fixture.h"

namespace morvane::receipt::testing {

using device::DeviceFamily;
using device::testing::Request;

// One answer of the fake device: data and status bytes (empty: the clean status), or silence.
struct Answer {
    std::string data;
    std::string status;
    bool silent = false;
};

inline Answer silence() { return Answer{"", "", true}; }

// A Datecs refusal with a result code.
inline Answer datecsRefusal(std::string code) { return Answer{code + "\t", "", false}; }

// A Daisy refusal: "F" with the error number in status byte 3.
inline Answer daisyRefusal(int errorNumber) {
    std::string status(6, '\x80');
    status[3] = static_cast<char>(0x80 | errorNumber);
    return Answer{"F", status, false};
}

struct ReceiptFixture {
    explicit ReceiptFixture(DeviceFamily family = DeviceFamily::Datecs) : link(family) {
        link.device.script = [this](device::testing::FakeDevice &d, const Request &r) {
            Answer a = answerFor(r);
            if (!a.silent)
                d.answer(r, a.data, a.status);
        };
        link.open();
        info.SerialNumber = "XY123456";
        info.LogicalNumber = 1;
        if (family == DeviceFamily::Datecs) {
            info.SetVats({{1, 21}, {2, 11}, {3, 0}, {4, 19}, {5, 100.02}, {6, 100}, {7, 100.01}});
        } else {
            info.SetVats({{1, 21}, {2, 11}, {3, 19}, {4, 100.02}});
            info.SetUnits({{1, "BUC"}, {2, "KG"}, {3, "L"}, {10, "M"}});
        }
        config = DefaultConfig();
    }

    Receipt receipt(std::string_view text) {
        return NewReceipt(*link.link, info, config, text, link.log);
    }
    // Validates the first kept line of a one-line file.
    LineValidation line(std::string_view text) { return receipt(text).validareComandaDinBon(0); }

    InformatiiBonFinalizat run(std::string_view text) {
        auto r = receipt(text);
        return r.ValidateAndExecuteReceiptFromClient();
    }

    // The commands the device received, in order, without the probes of a receipt left open.
    std::vector<int> commands() const {
        std::vector<int> out;
        for (const auto &r : link.device.requests())
            out.push_back(r.cmd);
        return out;
    }
    std::vector<Request> requests(int cmd) const {
        std::vector<Request> out;
        for (const auto &r : link.device.requests())
            if (r.cmd == cmd)
                out.push_back(r);
        return out;
    }

    // Answers: queued per command (consumed in order), then `byDefault`.
    std::map<int, std::vector<Answer>> queued;
    std::function<Answer(const Request &)> byDefault = [this](const Request &r) {
        return defaultAnswer(r);
    };

    Answer answerFor(const Request &r) {
        auto &q = queued[r.cmd];
        if (!q.empty()) {
            Answer a = q.front();
            q.erase(q.begin());
            return a;
        }
        return byDefault(r);
    }

    Answer defaultAnswer(const Request &r) const {
        bool datecs = link.device.family() == DeviceFamily::Datecs;
        if (r.cmd == 76)
            return {datecs ? "0\t0\t" : "0", "", false}; // no receipt open
        if (r.cmd == 56)
            return {datecs ? "0\t17\t42\t5\t" : "P,17,5", "", false};
        return {datecs ? "0\t" : "P", "", false};
    }

    device::testing::LinkFixture link;
    device::DeviceInformation info;
    Config config;
};

} // namespace morvane::receipt::testing
