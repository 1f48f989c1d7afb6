/*
 * Finds Datecs fiscal devices on the local IPv4 networks. DetectFiscalDevicesTCP picks the
 * networks from the computer's interfaces, expands them to host addresses and hands these to
 * detectFiscalDevicesOnHosts. There a pool of threads first finds the hosts whose port accepts a
 * connection, and then each of those is asked in turn to identify itself. The address of the
 * configured device is kept out of the parallel scan and is contacted only while the device lock
 * is held, since a running driver may be using it. Addresses are compared as "a.b.c.d:port" text,
 * so addressText must build both sides.
 */
#include "morvane/setup/network_detection.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "morvane/core/discard.h"
#include "morvane/core/text.h"
#include "morvane/device/datecs_frame.h"
#include "morvane/device/device_lock.h"
#include "morvane/device/stream.h"
#include "morvane/util/lock_file.h"
#include "morvane/util/tasks.h"
#include "probe_streams.h"

namespace morvane::setup {

namespace {

using namespace std::chrono_literals;
using detail::logTo;
using detail::quotedList;

// Only the scan's own connections: it connects and closes, and sends nothing.
constexpr auto kScanKeepAlive = 30s;

// Returned in place of partial results whenever the context ends during the scan or between two
// probes.
const Error ErrSearchEnded("Cautarea in retea a depasit timpul maxim sau a fost oprita.");

std::string addressText(const IPv4 &address, int port) {
    return ipv4Text(address) + ":" + std::to_string(port);
}

// The prefix length of a mask of contiguous ones, or none.
std::optional<int> maskPrefix(std::uint32_t mask) {
    // Expects the mask in host byte order. 0xFFFFFF00 has 24 leading ones and nothing is left
    // after the shift, so the result is 24; 0xFF00FF00 has 8, and the shift leaves 0x00FF0000, so
    // there is none. The test for 32 comes first because shifting a 32-bit value by 32 is
    // undefined.
    int ones = std::countl_one(mask);
    if (ones < 32 && (mask << ones) != 0)
        return std::nullopt;
    return ones;
}

IPv4 ipv4Of(const in_addr &a) {
    IPv4 out{};
    // s_addr is in network byte order, so its bytes in memory are already the four octets from
    // left to right and need no swapping.
    std::memcpy(out.data(), &a.s_addr, 4);
    return out;
}

// The networks of the interfaces as they are, with their own masks.
std::vector<ScanNetwork> interfaceNetworks(const std::vector<InterfaceAddress> &addresses) {
    std::vector<ScanNetwork> networks;
    for (const auto &a : addresses)
        if (a.ipv4 && a.prefixLength)
            networks.push_back(ScanNetwork::of(*a.ipv4, *a.prefixLength));
    return networks;
}

// The part of a named network that lies in the networks the computer is on: the search never
// reaches an address outside them. Two overlapping networks share the smaller one whole.
Result<std::vector<ScanNetwork>>
namedNetworkOnInterfaces(const ScanNetwork &named, const std::vector<InterfaceAddress> &own) {
    std::vector<ScanNetwork> within;
    std::vector<std::string> ownTexts;
    for (const auto &network : interfaceNetworks(own)) {
        if (std::find(ownTexts.begin(), ownTexts.end(), network.text()) == ownTexts.end())
            ownTexts.push_back(network.text());
        if (!named.overlaps(network))
            continue;
        ScanNetwork part = named.prefixLength >= network.prefixLength ? named : network;
        // Two interfaces in the same network, such as cable and wireless, would otherwise have it
        // searched twice.
        if (std::find(within.begin(), within.end(), part) == within.end())
            within.push_back(part);
    }
    if (within.empty())
        return Error(fmt::format(
            "Reteaua {} nu este o retea a acestui calculator (retelele "
            "calculatorului: {}). Se poate cauta doar intr-o retea locala "
            "la care calculatorul este conectat.",
            named.text(), ownTexts.empty() ? std::string("niciuna") : joinText(ownTexts, ", ")));
    return within;
}

Result<std::vector<InterfaceAddress>> readInterfaceAddresses() {
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0)
        return systemError("getifaddrs", "", errno);
    std::vector<InterfaceAddress> out;
    for (ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
        // An interface can be listed without an address, so the pointer is tested before its
        // family is read below.
        if (i->ifa_addr == nullptr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK))
            continue;
        InterfaceAddress a;
        a.interfaceName = i->ifa_name;
        char text[INET6_ADDRSTRLEN] = {};
        if (i->ifa_addr->sa_family == AF_INET) {
            const auto *in = reinterpret_cast<const sockaddr_in *>(i->ifa_addr);
            a.ipv4 = ipv4Of(in->sin_addr);
            a.text = ipv4Text(*a.ipv4);
            if (i->ifa_netmask != nullptr) {
                const auto *mask = reinterpret_cast<const sockaddr_in *>(i->ifa_netmask);
                // Without a mask, or with one that is not contiguous, the prefix stays empty. Such
                // an address yields no network to search, but its text still keeps the computer
                // from probing itself.
                a.prefixLength = maskPrefix(ntohl(mask->sin_addr.s_addr));
            }
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(i->ifa_addr);
            ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
            // An IPv6 address is kept as text only; with ipv4 empty, the network selection passes
            // over it.
            a.text = text;
        } else {
            continue;
        }
        out.push_back(std::move(a));
    }
    ::freeifaddrs(list);
    return out;
}

std::pair<std::function<Status()>, bool> lockDeviceFile(const Context &ctx, Duration limit) {
    // The returned function shares ownership of the lock, so the LockFile lives until the caller
    // has released it and dropped the function. A failed wait and a wait that ran out look the
    // same to the caller: not taken, with no function to call.
    auto lock = std::make_shared<LockFile>(device::kDeviceLockFile);
    auto taken = device::waitForLock(ctx, *lock, limit);
    if (!taken.ok() || !*taken)
        return {nullptr, false};
    return {[lock] { return lock->unlock(); }, true};
}

} // namespace

// Detection calls the interface list and the device lock through these two variables, so assigning
// another function replaces what it uses.
std::function<Result<std::vector<InterfaceAddress>>()> localInterfaceAddresses =
    LocalInterfaceAddresses;
DeviceProbeLock lockDeviceForProbe = lockDeviceFile;

Result<std::vector<InterfaceAddress>> LocalInterfaceAddresses() { return readInterfaceAddresses(); }

std::vector<ScanNetwork> scanNetworksFromAddresses(const std::vector<InterfaceAddress> &addresses) {
    std::vector<ScanNetwork> networks;
    for (const auto &a : addresses) {
        if (!a.ipv4 || !a.prefixLength || (*a.ipv4)[0] == 127 || !isPrivateIPv4(*a.ipv4))
            continue;
        // A wide network is cut down to the part around the computer's own address, which bounds
        // the number of hosts to try. If the limit were 24, an interface with a /8 mask would be
        // searched as a /24; a /28 is already narrower and stays as it is.
        auto network = ScanNetwork::of(*a.ipv4, std::max(*a.prefixLength, kOwnNetworkMinPrefix));
        if (std::find(networks.begin(), networks.end(), network) == networks.end())
            networks.push_back(network);
    }
    return networks;
}

std::vector<IPv4> networkHosts(const ScanNetwork &network, const std::set<std::string> &own) {
    std::vector<IPv4> hosts;
    if (network.prefixLength < 0 || network.prefixLength > 32)
        return hosts;
    const std::uint64_t size = std::uint64_t{1} << (32 - network.prefixLength);
    const std::uint64_t base = ipv4Bits(network.address);
    std::uint64_t first = base, last = base + size - 1;
    if (size > 2) {
        ++first;
        --last;
    }
    for (std::uint64_t bits = first; bits <= last; ++bits) {
        IPv4 host = ipv4FromBits(static_cast<std::uint32_t>(bits));
        if (!own.count(ipv4Text(host)))
            hosts.push_back(host);
    }
    return hosts;
}

std::string configuredTCPAddress(const std::string &port) {
    std::string text = trimSpaceCopy(port);
    if (!startsWith(toLowerAscii(text), "tcp://"))
        return "";
    std::string_view rest = std::string_view(text).substr(6);
    auto colon = rest.rfind(':');
    if (colon == std::string_view::npos || rest.find(':') != colon)
        return "";
    auto host = parseIPv4(rest.substr(0, colon));
    std::string_view portText = rest.substr(colon + 1);
    // At most five digits are let through, so std::stoi below cannot throw; "99999" still gets
    // that far and is refused by the range check.
    if (!host || portText.empty() || portText.size() > 5 ||
        portText.find_first_not_of("0123456789") != std::string_view::npos)
        return "";
    int number = std::stoi(std::string(portText));
    if (number < 1 || number > 65535)
        return "";
    return addressText(*host, number);
}

// Returns the hosts that accepted a connection, as "address:port" in numeric order. There must be
// at least one worker, or nothing empties the slot and the hand-out waits forever. When the
// context ends, the list covers only the hosts handed out so far, so the caller has to check the
// context itself.
std::vector<std::string> scanOpenTCPHosts(const Context &ctx, const std::vector<IPv4> &hosts,
                                          int port, Duration connectTimeout, int workers) {
    // The caller hands one address at a time to a free worker; a worker ends when the hand-out
    // ends.
    std::mutex mu;
    std::condition_variable handed, taken;
    std::optional<IPv4> next;
    bool finished = false;
    std::vector<IPv4> open;

    auto work = [&] {
        for (;;) {
            IPv4 host;
            {
                std::unique_lock lock(mu);
                handed.wait(lock, [&] { return next.has_value() || finished; });
                if (!next)
                    return;
                // The slot is emptied under the lock, which gives each address to one worker, and
                // the lock is dropped before dialling so that connections are tried in parallel.
                host = *next;
                next.reset();
                taken.notify_one();
            }
            auto conn = device::DialTcp(addressText(host, port), connectTimeout, kScanKeepAlive);
            if (!conn.ok())
                continue;
            Discard((*conn)->close(), "the port answered, which is all the scan asks");
            std::lock_guard lock(mu);
            open.push_back(host);
        }
    };
    std::vector<TaskHandle> pool;
    for (int i = 0; i < workers; ++i)
        pool.emplace_back([&work](std::stop_token) { work(); });
    for (const auto &host : hosts) {
        // Cancelling stops the hand-out only; a connection already being tried runs until it is
        // answered or connectTimeout passes.
        if (ctx.done())
            break;
        std::unique_lock lock(mu);
        taken.wait(lock, [&] { return !next.has_value(); });
        next = host;
        handed.notify_one();
    }
    {
        std::unique_lock lock(mu);
        // Once the last address has been taken the slot stays empty, so a worker that wakes to an
        // empty slot knows there is no more work.
        taken.wait(lock, [&] { return !next.has_value(); });
        finished = true;
    }
    // Any number of workers may be waiting, and each has to wake to see that the work is over.
    handed.notify_all();
    // The workers use this function's locals by reference, so they must end before it returns.
    // After the joins, open can be read without the lock.
    for (auto &t : pool)
        t.join();

    std::sort(open.begin(), open.end(),
              [](const IPv4 &a, const IPv4 &b) { return ipv4Bits(a) < ipv4Bits(b); });
    std::vector<std::string> texts;
    for (const auto &host : open)
        texts.push_back(addressText(host, port));
    return texts;
}

// Asks one address to identify itself as a Datecs device. The context is not looked at: the
// connect, write and read limits bound the probe, and the caller checks for cancellation between
// probes.
Result<DetectedDevice> probeTCPFiscalDevice(const Context &, const std::string &address,
                                            const NetworkDetectionOptions &options) {
    auto conn = TRY(device::DialTcp(address, kProbeConnectTimeout, kScanKeepAlive));
    // Declared after conn and so destroyed before it, this closes the connection on every way out
    // below while the stream still exists.
    struct CloseOnExit {
        device::Stream &conn;
        ~CloseOnExit() { Discard(conn.close(), "the probe's outcome is decided"); }
    } closeOnExit{*conn};

    const std::string request = identificationFrame("datecs");
    logTo(options.DebugLog, fmt::format("TX {} bytes={}", address, formatSerialFrame(request)));
    if (auto put = conn->writeAll(request, kProbeWriteLimit); !put.ok())
        return Error::wrap(put.error(), "trimiterea comenzii de identificare a esuat");

    detail::StreamProbeReader reader(conn);
    auto frame = readSerialProbeFrame(reader, "datecs", kProbeReadLimit);
    // Logged before the status is checked, so bytes received ahead of a failure also reach the
    // debug log.
    logTo(options.DebugLog, fmt::format("RX {} bytes={}", address, formatSerialFrame(frame.bytes)));
    if (!frame.status.ok())
        return frame.status.error();
    auto answer = device::decode(frame.bytes, device::DeviceFamily::Datecs);
    if (!answer.ok())
        return Error("raspunsul primit nu identifica un echipament fiscal");
    return detectedDeviceFromResponse(*answer, "tcp://" + address, "datecs", 115200);
}

Result<std::vector<DetectedDevice>>
detectFiscalDevicesOnHosts(const Context &ctx, const std::vector<IPv4> &hosts, int port,
                           const NetworkDetectionOptions &options) {
    const std::string configured = configuredTCPAddress(options.ConfiguredPort);
    std::vector<IPv4> toScan;
    bool configuredInList = false;
    for (const auto &host : hosts) {
        // The scan would open a connection without the device lock, so the configured address is
        // set aside here and joins the list after the scan, whether or not its port is open.
        if (!configured.empty() && addressText(host, port) == configured)
            configuredInList = true;
        else
            toScan.push_back(host);
    }
    auto open = scanOpenTCPHosts(ctx, toScan, port, kScanConnectTimeout, kScanWorkers);
    if (ctx.done())
        return ErrSearchEnded;
    logTo(options.InfoLog, fmt::format("Adrese cu portul {} deschis: {}", port, quotedList(open)));
    if (configuredInList)
        open.push_back(configured);

    std::vector<DetectedDevice> found;
    std::vector<std::string> busy;
    for (const auto &address : open) {
        if (ctx.done())
            return ErrSearchEnded;
        // Only a placeholder: both branches below assign the real outcome or skip the address.
        Result<DetectedDevice> probed = Error("");
        if (address == configured) {
            auto [release, taken] = lockDeviceForProbe(ctx, kConfiguredDeviceLockWait);
            if (!taken) {
                logTo(options.InfoLog,
                      fmt::format("{} (casa configurata) este ocupata de driverul pornit; nu a "
                                  "fost identificata",
                                  address));
                busy.push_back(address);
                continue;
            }
            probed = probeTCPFiscalDevice(ctx, address, options);
            // The function may be empty even though the lock was reported as taken, and calling an
            // empty std::function throws.
            if (release)
                Discard(release(), "a lock that does not release goes with its descriptor");
        } else {
            probed = probeTCPFiscalDevice(ctx, address, options);
        }
        if (!probed.ok()) {
            logTo(options.InfoLog, fmt::format("{} nu este o casa Datecs: {}", address,
                                               rootDeviceDetectionError(probed.error()).text()));
            // An open port that does not answer as a Datecs device is an expected result, so it is
            // logged and the search goes on.
            continue;
        }
        logTo(options.InfoLog, fmt::format("Casa gasita la {}: model={}, serie={}", address,
                                           quote(probed->Model), quote(probed->SerialNumber)));
        found.push_back(*probed);
    }
    // The busy device becomes an error only when nothing else was found; otherwise the found
    // devices are returned and the log alone mentions it.
    if (found.empty() && !busy.empty())
        return Error(fmt::format("Casa configurata ({}) este ocupata de driverul pornit si nu a "
                                 "putut fi identificata. Asteptati terminarea operatiei in curs "
                                 "sau opriti driverul, apoi incercati din nou.",
                                 joinText(busy, ", ")));
    return found;
}

Result<std::vector<DetectedDevice>> DetectFiscalDevicesTCP(const Context &ctx,
                                                           const NetworkDetectionOptions &options) {
    // Zero stands for a port that was not given; a negative one or one above 65535 is refused
    // below.
    const int port = options.Port == 0 ? kDefaultDevicePort : options.Port;
    if (port < 1 || port > 65535)
        return Error(fmt::format("Portul TCP {} nu este valid.", port));
    auto own = localInterfaceAddresses();
    if (!own.ok())
        return Error::wrap(own.error(), "retelele calculatorului nu au putut fi citite");

    std::vector<ScanNetwork> networks;
    // A network named by the user is limited to what the interfaces reach, while the automatic
    // choice takes private IPv4 networks only.
    if (!options.Network.empty()) {
        auto named = TRY(ParseScanNetwork(options.Network));
        networks = TRY(namedNetworkOnInterfaces(named, *own));
    } else {
        networks = scanNetworksFromAddresses(*own);
        if (networks.empty())
            return Error("Calculatorul nu este conectat la o retea locala (IPv4 privat). "
                         "Introduceti manual adresa IP a casei.");
    }
    // The computer's own addresses are collected from all its interfaces, since an address of one
    // may lie in the network of another.
    std::set<std::string> ownTexts;
    for (const auto &a : *own)
        ownTexts.insert(a.text);
    std::vector<IPv4> hosts;
    std::vector<std::string> networkTexts;
    for (const auto &network : networks) {
        auto some = networkHosts(network, ownTexts);
        hosts.insert(hosts.end(), some.begin(), some.end());
        networkTexts.push_back(network.text());
    }
    logTo(options.InfoLog, fmt::format("Cautare casa in retea: {}, port {}, {} adrese",
                                       quotedList(networkTexts), port, hosts.size()));
    auto found = TRY(detectFiscalDevicesOnHosts(ctx, hosts, port, options));
    // The inner search reports finding nothing as an empty list; here that becomes an error with
    // advice, so a successful result holds at least one device.
    if (!found.empty())
        return found;
    return Error(fmt::format("Nu a fost gasita nicio casa Datecs in reteaua {} pe portul {}. "
                             "Verificati ca, pe casa, conexiunea PC este setata pe LAN si ca, in "
                             "casa si in calculator, este aceeasi retea.",
                             listText(networkTexts), port));
}

} // namespace morvane::setup
