// Enrollment of the device in the cloud with a temporary code, the restore of an existing
// enrollment with its UUID and a key kept on this computer, and the enrollment request built
// from the device. The command line and the configuration page call them; they set the
// configuration's cloud section in memory and leave saving it to their callers.
#pragma once

#include <string>
#include <string_view>

#include "morvane/cloud/messages.h"
#include "morvane/config/config.h"
#include "morvane/core/context.h"
#include "morvane/core/logger.h"
#include "morvane/core/result.h"
#include "morvane/device/conn.h"
#include "morvane/device/device_information.h"

namespace morvane::cloud {

// The description of the device for an enrollment; with `initialCursor` also the journal
// position and device time that uploads start from.
Result<EnrollmentRequest> BuildCloudEnrollmentRequest(const Context &ctx,
                                                      device::ReadWriteCloserConn *link,
                                                      const device::DeviceInformation *info,
                                                      const Config &cfg, bool initialCursor);

// Enrolls with a temporary code: a new key pair, the pending key file written before anything
// is sent, the key file once the server confirmed. Gives the clock warning (may be empty).
Result<std::string> Enroll(const Context &ctx, Config &cfg, std::string_view code,
                           EnrollmentRequest request, const Logger &logger = Logger());

// Re-attaches the device to an existing enrollment with the key file's key or the pending
// one, whichever the server accepts first. Gives the clock warning (may be empty).
Result<std::string> RestoreEnrollment(const Context &ctx, Config &cfg, std::string_view uuid,
                                      const EnrollmentRequest &request,
                                      const Logger &logger = Logger());

} // namespace morvane::cloud
