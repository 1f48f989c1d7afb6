// Signs the ANAF XML documents the way the device hands them out: a DER PKCS#7 signed-data
// container holding the XML, signed with a test key and self-signed certificate made when the
// simulator starts.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "morvane/core/result.h"

namespace devsim::store {

class AnafSigner {
public:
    // Generates the key and the certificate; the certificate's subject names the device.
    static morvane::Result<std::shared_ptr<AnafSigner>> create(std::string_view serialNumber);
    ~AnafSigner();
    AnafSigner(const AnafSigner &) = delete;
    AnafSigner &operator=(const AnafSigner &) = delete;

    // The DER container with `xml` as its signed content.
    morvane::Result<std::string> sign(std::string_view xml) const;
    // The certificate in DER, for checking a container.
    std::string certificateDer() const;

    // The serial number of the certificate. Its bytes 7D 7C 7E are the three that the Daisy
    // export stream must escape, so every container exercises the stuffing.
    static constexpr long kCertificateSerial = 0x7D7C7E;

private:
    struct Keys;
    explicit AnafSigner(std::unique_ptr<Keys> keys);
    std::unique_ptr<Keys> keys_;
};

} // namespace devsim::store
