/*
 * Uploads an archive file to the relay in one POST, with the recipients and the details of the
 * device and firm in the query string. SendXmlArchiveByEmail opens the file, builds and checks the
 * URL, then streams the body from the open descriptor while the client sends. The total timeout
 * grows with the archive's size, and RelayAnswerStatus turns the HTTP status into the caller's
 * result.
 */
#include "morvane/util/email_relay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace morvane::util {

namespace {

// An open archive, closed on every way out.
class ArchiveFile {
public:
    static std::unique_ptr<ArchiveFile> open(const std::string &path) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return nullptr;
        // Owned before the checks below, so that their early returns close the descriptor through
        // the destructor.
        auto file = std::unique_ptr<ArchiveFile>(new ArchiveFile(fd));
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
            return nullptr;
        file->size_ = static_cast<uint64_t>(st.st_size);
        return file;
    }
    ~ArchiveFile() { ::close(fd_); }
    ArchiveFile(const ArchiveFile &) = delete;
    ArchiveFile &operator=(const ArchiveFile &) = delete;

    uint64_t size() const { return size_; }
    Result<size_t> read(char *buf, size_t len) {
        for (;;) {
            ssize_t n = ::read(fd_, buf, len);
            if (n >= 0)
                return static_cast<size_t>(n);
            // A read interrupted by a signal is repeated; a count of 0, the end of the file, is
            // returned above as a success.
            if (errno != EINTR)
                return systemError("read", "", errno);
        }
    }

private:
    explicit ArchiveFile(int fd) : fd_(fd) {}
    int fd_;
    uint64_t size_ = 0;
};

std::chrono::milliseconds archiveTotalTimeout(std::chrono::milliseconds base, uint64_t size) {
    // Multiplying before dividing keeps the part seconds: a size of half
    // kArchiveBytesPerExtraSecond adds 500 ms, where dividing first would add nothing.
    return base + std::chrono::milliseconds(size * 1000 / kArchiveBytesPerExtraSecond);
}

} // namespace

std::string RelayUserAgent() {
    return std::string("morvane driver v") + settings::kVersionWithDate;
}

HttpsClient RelayClient(const RelayEndpoint &endpoint, const std::optional<std::string> &proxy,
                        std::chrono::milliseconds totalTimeout) {
    HttpsClientOptions o;
    o.proxy = HttpsProxy::fixedOrNone(proxy);
    o.connectTimeout = endpoint.connectTimeout;
    o.answerTimeout = endpoint.answerTimeout;
    o.totalTimeout = totalTimeout;
    o.maxBodyBytes = kRelayMaxAnswerBody;
    o.testCaFile = endpoint.testCaFile;
    return HttpsClient(std::move(o));
}

Status RelayAnswerStatus(const HttpsResponse &response) {
    if (response.status == 200)
        return okStatus();
    // For a 400 the relay's own answer body becomes the error text; other statuses get a fixed
    // message.
    if (response.status == 400)
        return Error(response.body);
    return Error("problema la citirea raspunsului");
}

Status SendXmlArchiveByEmail(const std::vector<std::string> &emails, std::string_view deviceSerial,
                             const std::string &archivePath, std::string_view luna,
                             std::string_view cifFirma, std::string_view numeFirma,
                             const std::optional<std::string> &proxy,
                             const RelayEndpoint &endpoint) {
    if (emails.empty())
        return Error("nu exista adrese de email specificate pentru trimiterea fisierelor xml");
    auto archive = ArchiveFile::open(archivePath);
    if (!archive)
        return Error("nu s-a putut citi arhiva temporara");

    std::string joined;
    for (const auto &e : emails)
        joined += (joined.empty() ? "" : ",") + e;
    HttpHeaders query = {
        {"device_sn", std::string(deviceSerial)}, {"emails", joined}, {"luna", std::string(luna)}};
    // An empty firm code or name leaves its parameter out of the query instead of sending it
    // blank.
    if (!cifFirma.empty())
        query.emplace_back("cif_firma", std::string(cifFirma));
    if (!numeFirma.empty())
        query.emplace_back("nume_firma", std::string(numeFirma));

    HttpsRequest req;
    req.method = "POST";
    req.url = endpoint.baseUrl + "/email/xml/archive?" + EncodeForm(std::move(query));
    // Checked before the client is built, so a bad URL is reported as an upload problem and not as
    // a failed internet connection.
    if (auto checked = CheckRequestUrl(req.url); !checked.ok())
        return wrap(checked.error(), "problema intalnita la upload");
    req.headers = {{"Content-Type", "binary/octet-stream"}, {"User-Agent", RelayUserAgent()}};
    req.bodySize = archive->size();
    // The reader borrows the archive without owning it, so the archive must stay alive until send
    // returns; as a local of this function it does.
    req.bodyReader = [file = archive.get()](char *buf, size_t len) { return file->read(buf, len); };

    auto client =
        RelayClient(endpoint, proxy, archiveTotalTimeout(endpoint.totalTimeout, archive->size()));
    auto response = client.send(req);
    // Only a request that got no response ends here; an answer with an error status goes on to
    // RelayAnswerStatus.
    if (!response.ok())
        return Error("verificati conexiunea la internet", response.error());
    return RelayAnswerStatus(*response);
}

} // namespace morvane::util
