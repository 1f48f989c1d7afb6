// Finding Datecs devices in the computer's local network: the private IPv4 networks of its
// interfaces that are up (or one of them the user names), a parallel connect scan of the device
// port, and the identification probe of every address that accepted. The configured device may
// be in use by a running driver: its address is probed last and only under the device lock.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "morvane/core/context.h"
#include "morvane/core/result.h"
#include "morvane/setup/detection.h"
#include "morvane/setup/probe_frame.h"
#include "morvane/setup/scan_network.h"

namespace morvane::setup {

inline constexpr int kDefaultDevicePort = 3999;
inline constexpr int kScanWorkers = 64;
inline constexpr std::chrono::milliseconds kScanConnectTimeout{400};
inline constexpr std::chrono::seconds kProbeConnectTimeout{2};
inline constexpr std::chrono::seconds kProbeWriteLimit{2};
inline constexpr std::chrono::seconds kProbeReadLimit{2};
inline constexpr std::chrono::seconds kConfiguredDeviceLockWait{3};
// The computer's own networks are searched with at least this prefix length.
inline constexpr int kOwnNetworkMinPrefix = 24;

struct NetworkDetectionOptions {
    // "a.b.c.d/n"; empty: the computer's own networks.
    std::string Network;
    // The device port; 0 means 3999.
    int Port = 0;
    // The configured device's port text (config.json), or empty.
    std::string ConfiguredPort;
    DetectionLog InfoLog;
    DetectionLog DebugLog;
};

// One address of an interface that is up and is not loopback.
struct InterfaceAddress {
    std::string interfaceName;
    std::optional<IPv4> ipv4;        // none for another family
    std::string text;                // the address's text form
    std::optional<int> prefixLength; // a 4-byte mask of contiguous ones, when the address has one
};

// The addresses of the computer's interfaces; LocalInterfaceAddresses unless replaced.
extern std::function<Result<std::vector<InterfaceAddress>>()> localInterfaceAddresses;
Result<std::vector<InterfaceAddress>> LocalInterfaceAddresses();

// Takes the device lock, waiting at most the limit: the release and whether it was taken.
using DeviceProbeLock =
    std::function<std::pair<std::function<Status()>, bool>(const Context &, Duration limit)>;
extern DeviceProbeLock lockDeviceForProbe;

Result<std::vector<DetectedDevice>> DetectFiscalDevicesTCP(const Context &ctx,
                                                           const NetworkDetectionOptions &options);

// The private IPv4 networks of the addresses, each at least a /24, once each, in order.
std::vector<ScanNetwork> scanNetworksFromAddresses(const std::vector<InterfaceAddress> &addresses);
// The host addresses of the network, without its network and broadcast addresses (when it has
// more than two) and without the computer's own.
std::vector<IPv4> networkHosts(const ScanNetwork &network, const std::set<std::string> &own);
// "a.b.c.d:port" of a "tcp://a.b.c.d:port" text (a port required), or empty.
std::string configuredTCPAddress(const std::string &port);

std::vector<std::string> scanOpenTCPHosts(const Context &ctx, const std::vector<IPv4> &hosts,
                                          int port, Duration connectTimeout, int workers);
Result<std::vector<DetectedDevice>>
detectFiscalDevicesOnHosts(const Context &ctx, const std::vector<IPv4> &hosts, int port,
                           const NetworkDetectionOptions &options);
Result<DetectedDevice> probeTCPFiscalDevice(const Context &ctx, const std::string &address,
                                            const NetworkDetectionOptions &options);

} // namespace morvane::setup
