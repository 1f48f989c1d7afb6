// The handlers of the JSON API that talk to the fiscal device: reports, fiscal-memory reports
// and journal documents, status and information reads, cash and clock, the sale receipt and
// bulk receipts, the drawer and the customer display. Each is an operation of the environment,
// checks its method itself, and serialises its device work with every other user of the device
// through the device lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "morvane/core/clock.h"
#include "morvane/core/error.h"
#include "morvane/http/request.h"
#include "morvane/receipt/web_response.h"

namespace morvane::http {

using receipt::Env;

// The most a JSON body of "/receipts", "/receipts/bulk" and "/customer/display" may have.
inline constexpr size_t kJsonBodyLimit = 13107200;

// ---- reports ----
void printReportXHandler(const Env &env, ResponseWriter &w, Request &r);
void printReportZHandler(const Env &env, ResponseWriter &w, Request &r);
void printEcrReportHandler(const Env &env, ResponseWriter &w, Request &r);
void printDepartmentsReportHandler(const Env &env, ResponseWriter &w, Request &r);
void printProductGroupsReportHandler(const Env &env, ResponseWriter &w, Request &r);
void printReportPluHandler(const Env &env, ResponseWriter &w, Request &r);
void printReportOperatorsHandler(const Env &env, ResponseWriter &w, Request &r);
void printDetailedZReportHandler(const Env &env, ResponseWriter &w, Request &r);
void printSummaryZReportHandler(const Env &env, ResponseWriter &w, Request &r);
void printDetailedDateReportHandler(const Env &env, ResponseWriter &w, Request &r);
void printSummaryDateReportHandler(const Env &env, ResponseWriter &w, Request &r);

// ---- fiscal memory and journal (Datecs) ----
void getFiscalMemoryZReportByDateHandler(const Env &env, ResponseWriter &w, Request &r);
void getFiscalMemoryDocumentsHandler(const Env &env, ResponseWriter &w, Request &r);
void getFiscalMemoryDocumentsByNumberHandler(const Env &env, ResponseWriter &w, Request &r);

// ---- status and information ----
void getDeviceStatusHandler(const Env &env, ResponseWriter &w, Request &r);
void getDeviceNetworkStatusHandler(const Env &env, ResponseWriter &w, Request &r);
void getLastSyncStatus(const Env &env, ResponseWriter &w, Request &r);
void getLastReceiptStatus(const Env &env, ResponseWriter &w, Request &r);
void getReceiptHeaderLines(const Env &env, ResponseWriter &w, Request &r);
void getReceiptFooterLines(const Env &env, ResponseWriter &w, Request &r);
void getVatListHandler(const Env &env, ResponseWriter &w, Request &r);
void getUnitsListHandler(const Env &env, ResponseWriter &w, Request &r);

// ---- cash and clock ----
void depositMoneyHandler(const Env &env, ResponseWriter &w, Request &r);
void withdrawMoneyHandler(const Env &env, ResponseWriter &w, Request &r);
void syncDeviceDateTimeHandler(const Env &env, ResponseWriter &w, Request &r);

// ---- receipts ----
// One JSON sale receipt: decoded, copied to the executed folder, validated and built, then
// printed under the device lock; the reply also goes to the response file
// "bon_embedded_<stamp>.json". No reply when the client left before the receipt was closed.
void printSaleReceiptHandler(const Env &env, ResponseWriter &w, Request &r);
// Up to 50 sale receipts, all checked before the first is printed, then printed one after
// another through printSaleReceiptHandler, stopping at the first that fails.
void printSaleReceiptsBulkHandler(const Env &env, ResponseWriter &w, Request &r);

// The time budget of one bulk request.
class bulkSchedule {
public:
    // The start is read now; the write time-out is connTimeout + 600 s.
    bulkSchedule(Clock &clock, std::chrono::seconds connTimeout);
    Clock::Duration elapsed() const;
    // Moves the connection's write deadline to now plus the write time-out; false when the
    // writer chain offers no deadline control.
    bool extendWriteDeadline(ResponseWriter &w) const;
    // Empty when the next receipt may start, else the reason it may not.
    std::string canStartReceipt() const;

private:
    Clock &clock_;
    Clock::SteadyTime start_;
    Clock::Duration writeTimeout_;
};

// A bulk body refused before any receipt is looked at: the status (400, or 413 past the size
// limit), the message for the client, and the reader's error.
struct bulkDecodeError {
    int status = 400;
    std::string message;
    std::optional<Error> cause;
};
// The body of a bulk request read a token at a time within kJsonBodyLimit bytes: one JSON list
// of at most 50 elements and nothing after it; each element as its raw JSON text, whose syntax
// is checked.
std::variant<std::vector<std::string>, bulkDecodeError> decodeBulkReceipts(const Request &r);

// One accepted element of a bulk request: its JSON text as received, and its "uuid".
struct bulkReceipt {
    std::string raw;
    std::string uuid;
};

using SingleReceiptHandler = std::function<void(ResponseWriter &, Request &)>;
// Prints the accepted elements in order through `single` and answers.
void printBulkReceipts(const Env &env, ResponseWriter &w, Request &r,
                       const std::vector<bulkReceipt> &receipts, const SingleReceiptHandler &single,
                       const bulkSchedule &schedule);

// ---- peripherals ----
void drawerOpenHandler(const Env &env, ResponseWriter &w, Request &r);
void customerDisplayHandler(const Env &env, ResponseWriter &w, Request &r);

} // namespace morvane::http
