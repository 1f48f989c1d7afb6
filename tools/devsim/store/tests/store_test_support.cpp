/*
 * Helpers that play the host side for the store tests: they split answers, open signed PKCS#7
 * files, parse XML, read transfers through command 128 and receive a Daisy block stream. The
 * readers run until the device reports an end or a limit is reached, and they collect what arrived
 * for the test to compare. StreamReader keeps its state between reads, because a block may arrive
 * in more than one piece.
 */
#include "store_test_support.h"

#include <memory>

#include <fmt/format.h>

#include <expat.h>
#include <openssl/bio.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

namespace devsim::store::testing {

// Drops the first field and one closing tab, then splits at the remaining tabs, keeping empty
// lines: "0\tA\t\tB\t" gives "A", "" and "B". If nothing is left after the first field, the result
// is one empty line.
std::vector<std::string> rawLines(const Answer &answer) {
    std::string data = answer.datecsData();
    size_t tab = data.find('\t');
    std::string rest = data.substr(tab + 1);
    if (!rest.empty() && rest.back() == '\t')
        rest.pop_back();
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t at = rest.find('\t', start);
        out.push_back(rest.substr(start, at == std::string::npos ? at : at - start));
        if (at == std::string::npos)
            return out;
        start = at + 1;
    }
}

std::optional<std::string> pkcs7Content(const std::string &der, const std::string &certDer) {
    const auto *p = reinterpret_cast<const unsigned char *>(der.data());
    std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(
        d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())), PKCS7_free);
    // d2i_PKCS7 moves p past what it parsed, so this comparison also refuses data with extra bytes
    // after the structure.
    if (!p7 || p != reinterpret_cast<const unsigned char *>(der.data()) + der.size())
        return std::nullopt;
    const auto *c = reinterpret_cast<const unsigned char *>(certDer.data());
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        d2i_X509(nullptr, &c, static_cast<long>(certDer.size())), X509_free);
    // Frees only the stack and not the certificates in it, because cert still owns its certificate
    // and would otherwise be freed twice.
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509) *)> certs(
        sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_free(s); });
    if (cert)
        sk_X509_push(certs.get(), cert.get());
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    // PKCS7_NOVERIFY skips the check of the certificate chain; the signature itself is still
    // checked. The null input data means that the content must be inside the structure.
    if (PKCS7_verify(p7.get(), cert ? certs.get() : nullptr, nullptr, nullptr, out.get(),
                     PKCS7_NOVERIFY | PKCS7_BINARY) != 1)
        return std::nullopt;
    char *bytes = nullptr;
    long n = BIO_get_mem_data(out.get(), &bytes);
    // Copied, because the memory behind bytes belongs to out and goes away with it.
    return std::string(bytes, static_cast<size_t>(n));
}

namespace {

struct ParseState {
    std::vector<XmlElement> elements;
    int depth = 0;
};

void XMLCALL onStart(void *data, const XML_Char *name, const XML_Char **attrs) {
    auto *st = static_cast<ParseState *>(data);
    // The depth is stored before it is raised, so the root element has 0 and its children 1; onEnd
    // lowers it again.
    XmlElement e{name, {}, st->depth++};
    // Expat passes names and values in turn and ends the list with a null pointer.
    for (int i = 0; attrs[i]; i += 2)
        e.attributes[attrs[i]] = attrs[i + 1];
    st->elements.push_back(std::move(e));
}

void XMLCALL onEnd(void *data, const XML_Char *) { --static_cast<ParseState *>(data)->depth; }

} // namespace

std::optional<std::vector<XmlElement>> parseXml(std::string_view xml) {
    std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
        XML_ParserCreate("UTF-8"), XML_ParserFree);
    ParseState st;
    XML_SetUserData(parser.get(), &st);
    XML_SetElementHandler(parser.get(), onStart, onEnd);
    // The final 1 says that this is the whole document, so input that breaks off early fails here.
    if (XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), 1) != XML_STATUS_OK)
        return std::nullopt;
    return st.elements;
}

Transfer128 read128(AnafFiles &files, int maxAnswers) {
    return read128([&](std::string_view data) { return files.command128(data); }, maxAnswers);
}

// The first request brings the description and the following ones the base64 text, joined in
// order. An empty answer is counted but does not end the transfer. The description counts towards
// maxAnswers, and when that limit is reached endCode is not set.
Transfer128 read128(const std::function<Answer(std::string_view)> &command128, int maxAnswers) {
    Transfer128 t;
    Answer describe = command128("1\t");
    ++t.answers;
    if (!describe.ok()) {
        t.endCode = describe.code;
        return t;
    }
    t.described = describe.fields;
    int emptyRun = 0;
    while (t.answers < maxAnswers) {
        Answer a = command128("1\t");
        ++t.answers;
        if (!a.ok()) {
            t.endCode = a.code;
            return t;
        }
        std::string text = a.fields.empty() ? "" : a.fields[0];
        if (text.empty()) {
            t.longestEmptyRun = std::max(t.longestEmptyRun, ++emptyRun);
            continue;
        }
        emptyRun = 0;
        t.base64 += text;
    }
    return t;
}

void StreamReader::run(DaisyStream &stream, int maxRounds) {
    for (int round = 0; round < maxRounds && !stream.over(); ++round) {
        auto writes = stream.takeWrites();
        if (writes.empty())
            return;
        for (auto &w : writes) {
            reads.push_back(w);
            // A write that does not finish a block gives no code, so nothing is confirmed until
            // the rest has come.
            if (auto code = onRead(w))
                stream.feed(confirmation(*code));
        }
    }
}

std::optional<uint8_t> StreamReader::onRead(std::string_view data) {
    if (!inBlock_) {
        // An answer frame may stand directly before the first block; it is skipped up to its 0x03.
        // Other data outside a block, such as a trailer, is ignored.
        if (!data.empty() && data[0] == 0x01) {
            size_t etx = data.find('\x03');
            if (etx == std::string_view::npos)
                return std::nullopt;
            data.remove_prefix(etx + 1);
        }
        if (data.empty() || static_cast<uint8_t>(data[0]) != kBlockStart)
            return std::nullopt;
        inBlock_ = true;
        block_.clear();
    } else {
        // An escape still pending at the start of a read means that its pair was split between two
        // writes.
        splitAcrossReads = splitAcrossReads || carry_;
    }
    for (char ch : data) {
        auto c = static_cast<uint8_t>(ch);
        if (carry_) {
            // Undoes the stuffing: 7D 5C gives back 7C. A byte restored here is not compared with
            // the end marker, so it cannot close the block.
            block_ += static_cast<char>(c ^ 0x20);
            carry_ = false;
        } else if (c == kBlockEscape) {
            carry_ = true;
        } else {
            block_ += ch;
            if (c == kBlockEnd) {
                inBlock_ = false;
                return onBlock();
            }
        }
    }
    return std::nullopt;
}

uint8_t StreamReader::onBlock() {
    auto type = static_cast<uint8_t>(block_[1]);
    types.push_back(type);
    if (type == kBlockFileStart) {
        uint32_t number = 0;
        // The number comes lowest byte first, so 0C 00 00 00 is 12.
        for (int i = 0; i < 4; ++i)
            number |= static_cast<uint32_t>(static_cast<uint8_t>(block_[2 + i])) << (8 * i);
        open_ = fmt::format("_XML_{:04d}.p7b", number);
        // Creates the entry at once, so a file without data still appears in the result.
        files[open_];
    } else if (type == kBlockFileEnd) {
        open_.clear();
    }
    // Payload that comes while no file is open belongs to the period file. It starts at byte 10,
    // after the markers and header fields.
    if (block_.size() > kBlockOverhead && type != kBlockExportEnd) {
        if (open_.empty())
            open_ = "Perioada_raportare.p7b";
        files[open_] += block_.substr(10, block_.size() - kBlockOverhead);
    }
    return confirmationCode(type);
}

} // namespace devsim::store::testing
