// The two device families, as the configuration names them. What differs between them on the
// wire is asked of their frame format (frame_format.h), everything else of their Family
// (family.h).
#pragma once

namespace morvane::device {

enum class DeviceFamily { Datecs, Daisy };

} // namespace morvane::device
