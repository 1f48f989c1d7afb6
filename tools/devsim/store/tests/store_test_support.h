// Readers that play the driver's side against the stored memory, and checks of what it hands
// out (PKCS#7 containers, XML).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devsim/store/anaf_files.h"
#include "devsim/store/answer.h"

namespace devsim::store::testing {

// The lines of a journal answer as the reader cuts them: the data after the result code and
// its TAB, one final TAB dropped, split at every TAB.
std::vector<std::string> rawLines(const Answer& answer);

// The signed content of a DER PKCS#7 container whose signature checks with the certificate.
std::optional<std::string> pkcs7Content(const std::string& der, const std::string& certDer);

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
Transfer128 read128(AnafFiles& files, int maxAnswers = 100000);

} // namespace devsim::store::testing
