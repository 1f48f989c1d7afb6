/*
 * Checks how a fiscal device is recognized, first from prepared identification answers and then
 * over TCP. The prepared answers are encoded by the simulator's code and read by the driver's own
 * decoders before detectedDeviceFromResponse turns them into a device or an error. The TCP tests
 * call VerifyFiscalDevice against a simulator, a listener that stays silent, or a port nobody
 * listens on. The silent listener records its connections, which shows both that refused requests
 * never connect and what a real attempt sends.
 */
#include "morvane/setup/detection.h"

#include <gtest/gtest.h>

#include "devsim/frame.h"
#include "morvane/device/daisy_frame.h"
#include "morvane/device/datecs_frame.h"
#include "morvane/testing/setup/detection_fixture.h"

namespace morvane::setup {
namespace {

using namespace std::chrono_literals;

// Gives the tests a Response as the driver would parse it from the wire. It throws on a bad frame
// because it runs while the case table is being filled, where a GoogleTest ASSERT cannot be used
// in a function that returns a value.
std::optional<device::Response> decoded(devsim::Family family, uint16_t cmd,
                                        const std::string &data) {
    // The two families differ in frame length and decoder: Datecs gets 8 bytes of 0x80 after the
    // data, Daisy 6.
    bool datecs = family == devsim::Family::Datecs;
    auto frame = devsim::encodeAnswer(family, {1, cmd, data, std::string(datecs ? 8 : 6, '\x80')});
    auto r = datecs ? device::decode(frame) : device::decodeDaisy(frame);
    if (!r.ok())
        throw std::runtime_error(r.error().text());
    return *r;
}

// The type is matched in any letter case and comes back in lower case, and " FP-700 " comes back
// trimmed. The Datecs answer with a blank field is refused even though its model and serial number
// are present. For Daisy the model is the second comma-separated field and the serial number the
// sixth, so five fields are too few. An answer to command 74 and no answer at all give the same
// error.
TEST(DetectedDeviceFromResponse, ModelAndSerialNumberFromTheIdentification) {
    using devsim::Family;
    struct Case {
        const char *name;
        std::optional<device::Response> answer;
        const char *type;
        DetectedDevice device; // empty port: refused with `error`
        const char *error;
    } cases[] = {
        {"Datecs",
         decoded(Family::Datecs, 90, "0\t FP-700 \t1.0\t01Jan24\t1200\tABCD\t1010\tDT123456\t"),
         "DATECS",
         {"/dev/ttyUSB0", "datecs", 115200, "FP-700", "DT123456"},
         ""},
        {"Datecs with a blank field",
         decoded(Family::Datecs, 90, "0\tFP-700\t1.0\t \t1200\tABCD\t1010\tDT1\t"),
         "datecs",
         {},
         "raspunsul Datecs de identificare este incomplet"},
        {"Daisy",
         decoded(Family::Daisy, 90, "P,ONYX 1.0 01Jan24,ABCD,1010,FM001,DY445566"),
         "daisy",
         {"/dev/ttyUSB0", "daisy", 115200, "ONYX 1.0 01Jan24", "DY445566"},
         ""},
        {"Daisy short",
         decoded(Family::Daisy, 90, "P,ONYX,ABCD,1010,FM001"),
         "daisy",
         {},
         "raspunsul Daisy de identificare este incomplet"},
        {"another command",
         decoded(Family::Datecs, 74, "0\t1\t2\t3\t4\t5\t6\t7\t"),
         "datecs",
         {},
         "raspunsul primit nu identifica un echipament fiscal"},
        {"no answer",
         std::nullopt,
         "datecs",
         {},
         "raspunsul primit nu identifica un echipament fiscal"},
    };
    for (const auto &c : cases) {
        auto device = detectedDeviceFromResponse(c.answer, "/dev/ttyUSB0", c.type, 115200);
        // The ASSERTs come before the value or the error is read, since a result holds only one of
        // them; the case name tells which row failed.
        if (!c.device.Port.empty()) {
            ASSERT_TRUE(device.ok()) << c.name << ": " << device.error().text();
            EXPECT_EQ(*device, c.device) << c.name;
        } else {
            ASSERT_FALSE(device.ok()) << c.name;
            EXPECT_EQ(device.error().text(), c.error) << c.name;
        }
    }
}

TEST(DetectedDevice, EveryKeyIsWritten) {
    // The whole text is compared, so key order counts too, and an empty model or serial number
    // must appear as "" and not be left out.
    auto text = WriteJson(ToJson({"tcp://10.0.0.5:3999", "datecs", 115200, "", ""}));
    EXPECT_EQ(*text, "{\"port\":\"tcp://10.0.0.5:3999\",\"equipment_type\":\"datecs\","
                     "\"baud_rate\":115200,\"model\":\"\",\"serial_number\":\"\"}");
}

// The cause sits under two wrappers, "problema" and the dial message, and both are removed. An
// error that wraps nothing is returned as it is.
TEST(RootDeviceDetectionError, TheInnermostCause) {
    Error root("connection refused");
    Error wrapped = Error::wrap(Error::wrap(root, "dial tcp 10.0.0.5:3999"), "problema");
    EXPECT_EQ(rootDeviceDetectionError(wrapped).text(), "connection refused");
    EXPECT_EQ(rootDeviceDetectionError(root).text(), "connection refused");
}

TEST(VerifyFiscalDevice, RefusesIncompleteRequestsBeforeAnyConnection) {
    testing::SilentListener listener;
    const std::string tcp = "tcp://127.0.0.1:" + std::to_string(listener.port());
    struct Case {
        std::string port;
        const char *type;
        std::uint64_t speed;
        const char *error;
    } cases[] = {
        {"  ", "datecs", 115200, "Selectati portul sau introduceti adresa TCP/IP."},
        {tcp, "epson", 115200, "Tipul echipamentului trebuie sa fie Datecs sau Daisy."},
        {tcp, "datecs", 0, "Selectati viteza de comunicare."},
        {"TCP://127.0.0.1:" + std::to_string(listener.port()), "Daisy", 9600,
         "Conexiunea TCP/IP este disponibila numai pentru echipamente Datecs."},
    };
    for (const auto &c : cases) {
        DeviceDetectionOptions options{c.port, c.type, c.speed};
        auto device = VerifyFiscalDevice(Context::Background(), options);
        ASSERT_FALSE(device.ok()) << c.error;
        EXPECT_EQ(device.error().text(), c.error);
    }
    // A context cancelled before the call must stop a request that is otherwise complete, with the
    // cancellation as its error.
    Context ended = Context::WithCancel(Context::Background());
    ended.cancel();
    auto late = VerifyFiscalDevice(ended, {tcp, "datecs", 115200});
    ASSERT_FALSE(late.ok());
    EXPECT_TRUE(late.error().is(ErrCanceled));
    EXPECT_TRUE(listener.connections().empty());
}

// The expected model and serial number are read from the simulator's state, so the test holds
// whatever identity the simulator has.
TEST(VerifyFiscalDevice, ADatecsDeviceOnTcp) {
    auto sim = testing::simulatorOnTcp();
    const std::string port = "tcp://127.0.0.1:" + sim->address();
    auto device = VerifyFiscalDevice(Context::Background(), {port, "datecs", 115200});
    ASSERT_TRUE(device.ok()) << device.error().text();
    auto state = sim->state();
    EXPECT_EQ(*device,
              (DetectedDevice{port, "datecs", 115200, state["modelName"], state["serialNumber"]}));
}

// A peer that accepts the connection and never answers cannot hold a verification past its
// context: the connection is closed when the context ends.
TEST(VerifyFiscalDevice, APeerThatNeverAnswersEndsWithTheContext) {
    testing::SilentListener listener;
    const std::string port = "tcp://127.0.0.1:" + std::to_string(listener.port());
    Context ctx = Context::WithTimeout(Context::Background(), 300ms);
    auto device = VerifyFiscalDevice(ctx, {port, "datecs", 115200});
    ASSERT_FALSE(device.ok());
    EXPECT_TRUE(device.error().is(ErrDeadlineExceeded)) << device.error().text();
    // Waits for the driver's side to close, so the recorded bytes are complete before they are
    // decoded. A second connection would mean the verification had tried again.
    auto seen = listener.connectionsOnceClosed();
    ASSERT_EQ(seen.size(), 1u);
    // The identification command went out, once.
    auto request = devsim::decodeRequest(devsim::Family::Datecs, seen[0].received);
    ASSERT_TRUE(request.ok()) << request.error().text();
    EXPECT_EQ(request->cmd, 90);
    EXPECT_EQ(request->data, "\t");
}

TEST(VerifyFiscalDevice, AClosedPortFailsWithTheConnectionError) {
    // The listener lives only in the inner block: it supplies a port number, then closes, so the
    // connection is refused at once.
    int port;
    {
        testing::SilentListener gone;
        port = gone.port();
    }
    auto device = VerifyFiscalDevice(Context::Background(),
                                     {"tcp://127.0.0.1:" + std::to_string(port), "datecs", 115200});
    ASSERT_FALSE(device.ok());
    // The message must keep both the step that failed and the system's own cause.
    EXPECT_NE(device.error().text().find("problema deschidere port TCP: "), std::string::npos)
        << device.error().text();
    EXPECT_NE(device.error().text().find("connection refused"), std::string::npos);
}

} // namespace
} // namespace morvane::setup
