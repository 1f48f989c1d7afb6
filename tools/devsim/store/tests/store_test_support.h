// Readers that play the driver's side against the stored memory, and checks of what it hands
// out (PKCS#7 containers, XML).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devsim/store/anaf_files.h"
#include "devsim/store/answer.h"
#include "devsim/store/daisy_stream.h"

namespace devsim::store::testing {

// The lines of a journal answer as the reader cuts them: the data after the result code and
// its TAB, one final TAB dropped, split at every TAB.
std::vector<std::string> rawLines(const Answer &answer);

// The signed content of a DER PKCS#7 container whose signature checks with the certificate
// (without one, with the certificate the container carries).
std::optional<std::string> pkcs7Content(const std::string &der, const std::string &certDer = "");

struct XmlElement {
    std::string name;
    std::map<std::string, std::string> attributes;
    int depth = 0;
};
// Every element of a well-formed XML document, in document order; nullopt when it is not one.
std::optional<std::vector<XmlElement>> parseXml(std::string_view xml);

// One transfer over command 128 as the driver reads it: "1\t" describes (name and size), then
// "1\t" again for every chunk until "-100003" or another refusal.
struct Transfer128 {
    std::vector<std::string> described;
    std::string base64;
    std::string endCode;
    int answers = 0;
    int longestEmptyRun = 0;
};
Transfer128 read128(const std::function<Answer(std::string_view data)> &command128,
                    int maxAnswers = 100000);
Transfer128 read128(AnafFiles &files, int maxAnswers = 100000);

// The driver's side of the Daisy export stream, one read at a time: a read that starts with an
// answer frame has it dropped; blocks are unstuffed across reads (a 0x7D at the end of one read
// pairs with the first byte of the next); each whole block gives its confirmation code and its
// payload goes to the open file (the period file while no numbered file is open).
class StreamReader {
public:
    std::map<std::string, std::string> files; // "_XML_0012.p7b", "Perioada_raportare.p7b"
    std::vector<std::string> reads;
    std::vector<uint8_t> types;
    bool splitAcrossReads = false;

    // The confirmation code when the read completes a block.
    std::optional<uint8_t> onRead(std::string_view data);
    // Plays the whole stream in process, each write one read.
    void run(DaisyStream &stream, int maxRounds = 100000);

private:
    uint8_t onBlock();

    std::string open_;
    std::string block_;
    bool inBlock_ = false;
    bool carry_ = false;
};

} // namespace devsim::store::testing
