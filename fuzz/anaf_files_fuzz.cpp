// What a device hands out for ANAF: the list document of a Datecs device and the signed P7B
// files (the DER object's end, the XML inside the container, its strict reading). Never a
// crash; every listed file is stored under a safe name, and cuts stay inside the bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "morvane/device/anaf_xml.h"
#include "morvane/device/xml_validate.h"

using namespace morvane::device;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char *>(data), size);
    if (auto files = parseXmlFileList(bytes); files.ok())
        for (const auto &f : *files)
            if (!isSafeXmlSaveAs(f.SaveAs) || f.SaveAs.find('/') != std::string::npos)
                std::abort();
    std::string_view der = cutAfterDerObject(bytes);
    if (der.data() != bytes.data() || der.size() > bytes.size())
        std::abort();
    if (auto xml = FindXmlInContainer(bytes); xml.ok())
        if (xml->data() < bytes.data() || xml->data() + xml->size() > bytes.data() + bytes.size())
            std::abort();
    (void)ValidateP7bXml(bytes);
    return 0;
}
