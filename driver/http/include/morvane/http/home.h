// The home pages, which answer every path no other route takes, and the receipt upload
// POST "/bonuri" of resident mode, which stores a posted receipt file in the scan directory
// for the scan loop to print.
#pragma once

#include <string>
#include <string_view>

#include "morvane/core/clock.h"
#include "morvane/core/result.h"
#include "morvane/http/request.h"
#include "morvane/receipt/web_response.h"

namespace morvane::http {

using receipt::Env;

// The most a receipt upload reads of its body: the receipt-file size limit.
inline constexpr size_t kReceiptUploadLimit = 209715;

// One of the four pages, built once: with or without the folder links, resident or embedded.
const std::string &HomePage(bool listing, bool embedded);

// Every method: 200 text/html with the page the listing flag and the mode select now.
void homepage(const Env &env, ResponseWriter &w, Request &r);
// POST "/bonuri": stores the body as a receipt file; answers its name.
void printareBon(const Env &env, ResponseWriter &w, Request &r);
// Makes the receipt file in the scan directory under "<name>_<client address>_<stamp><ext>"
// and gives its name (no folder). The body goes to a temporary file without a receipt
// extension first, then is moved in at once.
Result<std::string> createBonFileFromHTTPRequest(const Env &env, std::string_view name,
                                                 std::string_view body,
                                                 std::string_view remoteAddr);

// YYYY_MM_DD_hh_mm_ss_mmm of now, local time, never the same twice in this process: a stamp
// already given moves on to the next millisecond.
std::string UniqueFileStamp(Clock &clock = RealClock());

} // namespace morvane::http
