/*
 * Resolves an enum value, a configuration or a word to one of the two shared family objects, and
 * holds the code both implementations use. A configuration is first reduced to the enum, then to
 * the object. Family::report looks up a command in the family's traits table, while the detail
 * helpers format the clock, date and number texts that the command builders insert.
 */
#include "morvane/device/family.h"

#include <ctime>

#include <fmt/format.h>

#include "family_parts.h"
#include "morvane/config/config.h"
#include "morvane/core/text.h"
#include "morvane/util/dates.h"

namespace morvane::device {

const Family &familyOf(DeviceFamily family) {
    // Every value other than Datecs gives Daisy, so a further family needs its own branch here.
    return family == DeviceFamily::Datecs ? DatecsFamily() : DaisyFamily();
}

DeviceFamily FamilyFromConfig(const Config &cfg) {
    return cfg.EsteEchipamentDatecs() ? DeviceFamily::Datecs : DeviceFamily::Daisy;
}

const Family &familyOf(const Config &cfg) { return familyOf(FamilyFromConfig(cfg)); }

std::optional<DeviceFamily> familyNamed(std::string_view name) {
    for (const Family *f : {&DatecsFamily(), &DaisyFamily()})
        if (equalFold(name, f->name()))
            return f->id();
    return std::nullopt;
}

std::optional<CommandRequest> Family::report(Report report) const {
    const ReportCommands &r = traits_.reports;
    const std::optional<FixedCommand> *command = nullptr;
    switch (report) {
    case Report::X:
        command = &r.x;
        break;
    case Report::Z:
        command = &r.z;
        break;
    case Report::ReceiptFileZ:
        command = &r.receiptFileZ;
        break;
    case Report::Department:
        command = &r.department;
        break;
    case Report::Operators:
        command = &r.operators;
        break;
    case Report::PluZ:
        command = &r.pluZ;
        break;
    case Report::Ecr:
        command = &r.ecr;
        break;
    case Report::ItemGroups:
        command = &r.itemGroups;
        break;
    }
    // The pointer is null for a value outside the enum; the optional is empty where the family's
    // table leaves the report out, as Daisy does for ecr.
    if (command == nullptr || !*command)
        return std::nullopt;
    return (*command)->request();
}

namespace detail {

LocalClockText localClockText(Clock::SysTime now) {
    std::time_t secs = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    ::localtime_r(&secs, &local);
    // tm_mon counts from 0 and tm_year from 1900, so 124 gives 24. A negative tm_isdst means
    // unknown and counts as no summer time.
    return {fmt::format("{:02}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_mday, local.tm_mon + 1,
                        local.tm_year % 100, local.tm_hour, local.tm_min, local.tm_sec),
            local.tm_isdst > 0};
}

std::string compactDate(std::string_view date, Clock &today) {
    ZonedTime now{today.systemNow(), Zone::Local};
    CivilTime c = ToCivil(GetDateFromString(date).valueOr(now));
    return fmt::format("{:02}{:02}{:02}", c.day, c.month, c.year % 100);
}

std::string positiveOr(int64_t n, std::string_view otherwise) {
    return n > 0 ? std::to_string(n) : std::string(otherwise);
}

} // namespace detail

} // namespace morvane::device
