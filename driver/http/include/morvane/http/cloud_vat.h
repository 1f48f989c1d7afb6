// GET and POST "/cloud/vat": the VAT rates of a Datecs device read, or the five rates A to E
// programmed into its fiscal memory (which cannot be undone), for the cloud's VAT commands and
// the desktop application. A change is refused while the firm is not registered for VAT or a
// Z report is due, rates already on the device are not programmed again, and a programming the
// device did not confirm is judged by reading the rates back. The driver's cached VAT list
// follows the device.
#pragma once

#include <string>
#include <vector>

#include "morvane/device/device_settings.h"
#include "morvane/http/request.h"
#include "morvane/receipt/web_response.h"

namespace morvane::http {

using receipt::Env;

void cloudVatHandler(const Env &env, ResponseWriter &w, Request &r);

// "A=19 B=9 C=5 D=0 E=inactiva F=100 G=100.01": each group letter, "=" and the rate in its
// shortest form, or "inactiva" for a disabled group.
std::string vatListText(const std::vector<device::Vat> &vats);
// The same for the five requested rates, as groups A to E.
std::string vatRatesText(const std::vector<double> &rates);

} // namespace morvane::http
