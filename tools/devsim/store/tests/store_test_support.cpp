#include "store_test_support.h"

#include <memory>

#include <expat.h>
#include <openssl/bio.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

namespace devsim::store::testing {

std::vector<std::string> rawLines(const Answer& answer) {
    std::string data = answer.datecsData();
    size_t tab = data.find('\t');
    std::string rest = data.substr(tab + 1);
    if (!rest.empty() && rest.back() == '\t') rest.pop_back();
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t at = rest.find('\t', start);
        out.push_back(rest.substr(start, at == std::string::npos ? at : at - start));
        if (at == std::string::npos) return out;
        start = at + 1;
    }
}

std::optional<std::string> pkcs7Content(const std::string& der, const std::string& certDer) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(
        d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())), PKCS7_free);
    if (!p7 || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
        return std::nullopt;
    const auto* c = reinterpret_cast<const unsigned char*>(certDer.data());
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        d2i_X509(nullptr, &c, static_cast<long>(certDer.size())), X509_free);
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> certs(
        sk_X509_new_null(), [](STACK_OF(X509)* s) { sk_X509_free(s); });
    sk_X509_push(certs.get(), cert.get());
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    if (PKCS7_verify(p7.get(), certs.get(), nullptr, nullptr, out.get(),
                     PKCS7_NOVERIFY | PKCS7_BINARY) != 1)
        return std::nullopt;
    char* bytes = nullptr;
    long n = BIO_get_mem_data(out.get(), &bytes);
    return std::string(bytes, static_cast<size_t>(n));
}

namespace {

struct ParseState {
    std::vector<XmlElement> elements;
    int depth = 0;
};

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attrs) {
    auto* st = static_cast<ParseState*>(data);
    XmlElement e{name, {}, st->depth++};
    for (int i = 0; attrs[i]; i += 2) e.attributes[attrs[i]] = attrs[i + 1];
    st->elements.push_back(std::move(e));
}

void XMLCALL onEnd(void* data, const XML_Char*) { --static_cast<ParseState*>(data)->depth; }

} // namespace

std::optional<std::vector<XmlElement>> parseXml(std::string_view xml) {
    std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
        XML_ParserCreate("UTF-8"), XML_ParserFree);
    ParseState st;
    XML_SetUserData(parser.get(), &st);
    XML_SetElementHandler(parser.get(), onStart, onEnd);
    if (XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), 1) != XML_STATUS_OK)
        return std::nullopt;
    return st.elements;
}

Transfer128 read128(AnafFiles& files, int maxAnswers) {
    Transfer128 t;
    Answer describe = files.command128("1\t");
    ++t.answers;
    if (!describe.ok()) {
        t.endCode = describe.code;
        return t;
    }
    t.described = describe.fields;
    int emptyRun = 0;
    while (t.answers < maxAnswers) {
        Answer a = files.command128("1\t");
        ++t.answers;
        if (!a.ok()) {
            t.endCode = a.code;
            return t;
        }
        std::string piece = a.fields.empty() ? "" : a.fields[0];
        if (piece.empty()) {
            t.longestEmptyRun = std::max(t.longestEmptyRun, ++emptyRun);
            continue;
        }
        emptyRun = 0;
        t.base64 += piece;
    }
    return t;
}

} // namespace devsim::store::testing
