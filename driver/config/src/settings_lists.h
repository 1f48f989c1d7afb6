// The three process-wide lists that ValidateConfig fills. Each list is replaced whole under a
// mutex and read as a copy, so a reader sees either the previous list or the new one.
#pragma once

#include <string>
#include <vector>

namespace morvane::config_detail {

enum class SettingsList { Extensions, ReportEmails, XmlEmails };

void PublishList(SettingsList which, std::vector<std::string> items);
std::vector<std::string> ReadList(SettingsList which);

} // namespace morvane::config_detail
