// Test stand-in for the util component until it joins the build (same declarations).
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace morvane {
bool IsPermittedExtension(const std::vector<std::string>& extensions, std::string_view name);
} // namespace morvane
