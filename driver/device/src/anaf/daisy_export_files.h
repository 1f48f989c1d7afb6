// The files of one Daisy export: at most one open at a time, each written under a temporary
// name in the export folder and renamed to its own name when it is closed, so that no file
// under a final name is ever half-written. The period file is started afresh by the first
// export block that opens it and grows only within this export.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/core/result.h"

namespace morvane::device::detail {

class DaisyExportFiles {
public:
    using NumberedName = std::function<std::string(uint32_t number)>;

    DaisyExportFiles(std::string folder, NumberedName numberedName);
    // Drops the file left open: its temporary name is removed, its final name left as it was.
    ~DaisyExportFiles();
    DaisyExportFiles(const DaisyExportFiles &) = delete;
    DaisyExportFiles &operator=(const DaisyExportFiles &) = delete;

    bool hasOpen() const { return open_.has_value(); }
    // Opens the numbered file (after closing the open one); gives its name.
    Result<std::string> startNumbered(uint32_t number);
    // Opens the period file; gives its name.
    Result<std::string> openPeriod();
    Status append(std::string_view bytes);
    // Gives the open file its final name; nothing to do when none is open.
    Status closeOpen();

private:
    struct OpenFile {
        std::string name;
        std::string path;
        std::string temp;
        int fd = -1;
        bool period = false;
    };
    Result<OpenFile> create(const std::string &name, bool period);
    void drop();

    std::string folder_;
    NumberedName numberedName_;
    std::optional<OpenFile> open_;
    bool periodPublished_ = false;
};

} // namespace morvane::device::detail
