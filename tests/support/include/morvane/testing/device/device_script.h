// A fake device that answers by a table of requests, for the tests of the device operations:
// each request (command number and exact data) has its answer, which a later entry for the
// same request replaces; after queue() the next entry is answered after the ones before it
// instead (the last answer repeats). A request without an entry is refused. Every request is
// recorded as "cmd data".
#pragma once

#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "morvane/testing/device/link_fixture.h"

namespace morvane::device::testing {

// Status bytes of a Daisy answer with an error number in byte 3.
inline std::string daisyErrorStatus(unsigned number) {
    std::string s(6, '\x80');
    s[3] = static_cast<char>(0x80 | number);
    return s;
}

class ScriptedDevice {
public:
    struct Answer {
        std::string data;
        std::string status; // empty: clean status bytes
        bool silent = false;
    };

    explicit ScriptedDevice(LinkFixture &f) : f_(f) {
        f_.device.script = [this](FakeDevice &d, const Request &r) { respond(d, r); };
    }

    // Answers the request with `data` (the whole DATA field, result code included).
    ScriptedDevice &on(int cmd, const std::string &data, std::string answer,
                       std::string status = {}) {
        return add(cmd, data, Answer{std::move(answer), std::move(status), false});
    }
    // The next entry comes after the answers its request already has.
    ScriptedDevice &queue() {
        queueNext_ = true;
        return *this;
    }
    // Accepted with these fields: Datecs "0\tf1\tf2\t", Daisy "P,f1,f2".
    ScriptedDevice &ok(int cmd, const std::string &data, const std::vector<std::string> &fields,
                       std::string status = {}) {
        return on(cmd, data, accepted(fields), std::move(status));
    }
    // Refused: Datecs with a result code, Daisy with an error number.
    ScriptedDevice &refuse(int cmd, const std::string &data, const std::string &code) {
        if (datecs())
            return on(cmd, data, code + "\t");
        return on(cmd, data, "F", daisyErrorStatus(static_cast<unsigned>(std::stoi(code))));
    }
    // Never answered: on a serial link the exchange ends with ErrNoByteFromDevice.
    ScriptedDevice &silent(int cmd, const std::string &data) {
        return add(cmd, data, Answer{{}, {}, true});
    }

    std::string accepted(const std::vector<std::string> &fields) const {
        std::string out = datecs() ? "0\t" : "P";
        for (const auto &f : fields)
            out += datecs() ? f + "\t" : "," + f;
        return out;
    }

    // "cmd data" of every request in order.
    std::vector<std::string> sent() const {
        std::vector<std::string> out;
        for (const auto &r : f_.device.requests())
            out.push_back(std::to_string(r.cmd) + " " + r.data);
        return out;
    }
    std::vector<int> commands() const {
        std::vector<int> out;
        for (const auto &r : f_.device.requests())
            out.push_back(r.cmd);
        return out;
    }

private:
    ScriptedDevice &add(int cmd, const std::string &data, Answer a) {
        auto &answers = answers_[{cmd, data}];
        if (!queueNext_)
            answers.clear();
        queueNext_ = false;
        answers.push_back(std::move(a));
        return *this;
    }
    bool datecs() const { return f_.device.family() == DeviceFamily::Datecs; }

    void respond(FakeDevice &d, const Request &r) {
        auto it = answers_.find({r.cmd, r.data});
        if (it == answers_.end() || it->second.empty()) {
            if (datecs())
                d.answer(r, "-100005\t");
            else
                d.answer(r, "F", std::string("\x82\x80\x80\x80\x80\x80", 6)); // unknown command
            return;
        }
        Answer a = it->second.front();
        if (it->second.size() > 1)
            it->second.pop_front();
        if (a.silent)
            return;
        d.answer(r, a.data, a.status);
    }

    LinkFixture &f_;
    std::map<std::pair<int, std::string>, std::deque<Answer>> answers_;
    bool queueNext_ = false;
};

} // namespace morvane::device::testing
