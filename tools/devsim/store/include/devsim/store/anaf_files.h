// The ANAF files of a Datecs device and their transfer over command 128: a selection of Z
// reports (by dates, by Z numbers, or one file by its name) kept between commands, "1\t"
// describing what is selected (name and size) and then handing it out in Base64 chunks until
// "-100003". The files are made from the fiscal memory: one signed container per Z report and
// the period file of each selection.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "devsim/store/anaf_documents.h"
#include "devsim/store/anaf_faults.h"
#include "devsim/store/anaf_signer.h"
#include "devsim/store/answer.h"
#include "devsim/store/fiscal_memory.h"

namespace devsim::store {

struct AnafOptions {
    // Base64 characters in one chunk answer.
    size_t chunkChars = 400;
    // Bytes the device copy carries behind each container.
    size_t trailingBytes = 0;
};

// A set of Z reports chosen by dates or by numbers.
struct AnafSelection {
    std::vector<uint64_t> zNumbers;
    DeviceTime from;
    DeviceTime to;
};

// One file as the device hands it out. `target` names it for faults: "period" or "Z<n>".
struct AnafFileCopy {
    std::string target;
    AnafListEntry entry;
    std::string bytes;
};

class AnafFiles {
public:
    // Without a signer, one is made at the first signing.
    AnafFiles(const FiscalMemory &memory, std::shared_ptr<AnafSigner> signer = nullptr,
              AnafIdentity identity = {}, AnafOptions options = {});

    // The fiscal memory the files are made from (its owner may have moved it).
    void useMemory(const FiscalMemory &memory) { memory_ = &memory; }
    morvane::Result<std::shared_ptr<AnafSigner>> signer();

    void setIdentity(AnafIdentity identity) { identity_ = std::move(identity); }
    const AnafIdentity &identity() const { return identity_; }
    void setOptions(AnafOptions options) { options_ = options; }
    const AnafOptions &options() const { return options_; }

    AnafSelection selectByZ(uint64_t from, uint64_t to) const;
    // Z reports closed between the two times, both included.
    AnafSelection selectByDate(const DeviceTime &from, const DeviceTime &to) const;
    // The files of a selection: one per Z report, then the period file; none when it is empty.
    morvane::Result<std::vector<AnafFileCopy>> filesOf(const AnafSelection &selection);
    morvane::Result<std::string> zFile(const ZRecord &z);
    morvane::Result<std::string> periodFile(const AnafSelection &selection);

    // Command 128: "0\t" + selection + "\t", "0\t" + file name + "\t", "1\t".
    Answer command128(std::string_view data);

    void addFault(AnafFault fault) { faults_.push_back(std::move(fault)); }
    void clearFaults() { faults_.clear(); }
    // Uses one occurrence of the first fault of that kind that has any left.
    std::optional<AnafFault> takeFault(AnafFaultKind kind);
    const std::vector<AnafFault> &faults() const { return faults_; }
    // Times each file was selected by name ("period", "Z12").
    int reads(std::string_view target) const;
    // The selection, every transfer described so far and the faults left.
    nlohmann::json state() const;

private:
    struct Transfer {
        std::string target;
        std::string name;
        std::string declared;
        std::string base64;
        size_t pos = 0;
        size_t chunkIndex = 0;
        std::optional<size_t> emptyAt;
        int emptyLeft = 0;
        std::optional<size_t> invalidAt;
        std::optional<size_t> refuseAt;
        std::string refuseCode;
    };
    struct Described {
        std::string target;
        std::string name;
        std::string declared;
        size_t size = 0;
        std::string outcome = "open";
    };

    std::optional<Answer> accessDenied();
    Answer select(const std::vector<std::string> &f);
    Answer selectName(const std::string &name);
    Answer next();
    morvane::Result<Transfer> startTransfer();
    morvane::Result<std::string> listBytes();
    void armFaults(Transfer &t, std::string &bytes);
    Answer chunk();
    morvane::Result<std::string> signCached(const std::string &xml);

    const FiscalMemory *memory_;
    std::shared_ptr<AnafSigner> signer_;
    AnafIdentity identity_;
    AnafOptions options_;
    std::vector<AnafFault> faults_;

    std::optional<AnafSelection> range_; // the last selection by dates or numbers
    std::optional<AnafFileCopy> file_;   // a file selected by name
    bool listSelected_ = false;          // "1\t" reads the list (else file_)
    std::optional<Transfer> transfer_;
    std::vector<Described> described_;
    std::map<std::string, int> reads_;
    std::map<std::string, std::string> signedCache_; // XML -> container
};

} // namespace devsim::store
