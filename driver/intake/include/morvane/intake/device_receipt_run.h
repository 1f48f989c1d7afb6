// The receipt run of the intake on the fiscal device: the receipt-file code's parse, validation
// and execution, with its result reduced to what the result files and the failure event use.
#pragma once

#include "morvane/config/config.h"
#include "morvane/device/conn.h"
#include "morvane/device/device_information.h"
#include "morvane/intake/receipt_run.h"
#include "morvane/receipt/receipt_file.h"

namespace morvane::intake {

// The response lines, flags, numbers and remarks of a run.
ReceiptRunResult FromReceiptRun(const receipt::InformatiiBonFinalizat &result);

// Runs each text as one receipt file on `client` (the caller holds the device lock); the run's
// records go to the logger it is given. The three must outlive the executor.
ReceiptExecutor DeviceReceiptRun(device::ReadWriteCloserConn &client,
                                 device::DeviceInformation &device, const Config &config);

} // namespace morvane::intake
