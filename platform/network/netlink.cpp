// The interfaces and their IPv4 addresses from rtnetlink: one socket, a dump
// of the links and a dump of the IPv4 addresses, instead of three sysfs files
// per interface and getifaddrs's dumps of every family.
#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/network/linux_network.h"

namespace platform::linux_network {
namespace {

namespace fs = std::filesystem;

// Large enough for any one datagram of a dump (the kernel sends at most 32 KiB).
constexpr std::size_t kReceiveBuffer = 32 * 1024;

// One message of a dump: its header and all its bytes, header included.
// Messages and their parts are copied out of the bytes, which carry no
// alignment of their own.
struct Message {
    nlmsghdr header;
    std::string_view bytes;
};

template <typename T>
T CopyOut(std::string_view bytes) {
    T value{};
    std::memcpy(&value, bytes.data(), std::min(sizeof value, bytes.size()));
    return value;
}

class RouteSocket {
  public:
    RouteSocket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
    ~RouteSocket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    RouteSocket(const RouteSocket&) = delete;
    RouteSocket& operator=(const RouteSocket&) = delete;

    // Sends a dump request of `type` with `header` as its body (for links
    // asking the kernel not to gather statistics nobody reads here) and hands
    // every answering message to `visit`; false when the dump fails.
    template <typename Header>
    bool Dump(std::uint16_t type, const Header& header,
              const std::function<void(const Message&)>& visit) {
        static_assert(sizeof header <= sizeof(ifinfomsg));
        return fd_ >= 0 && Send(type, &header, sizeof header, type == RTM_GETLINK) &&
               Receive(visit);
    }

  private:
    bool Send(std::uint16_t type, const void* body, std::size_t size, bool withoutStatistics);
    bool Receive(const std::function<void(const Message&)>& visit);

    int fd_;
    std::uint32_t sequence_ = 0;
};

bool RouteSocket::Send(std::uint16_t type, const void* body, std::size_t size,
                       bool withoutStatistics) {
    // The header, the request's fixed part and, for links, IFLA_EXT_MASK.
    struct {
        nlmsghdr header;
        char body[NLMSG_ALIGN(sizeof(ifinfomsg))];
        rtattr maskAttribute;
        std::uint32_t mask;
    } request{};
    request.header.nlmsg_len =
        withoutStatistics ? sizeof request : static_cast<std::uint32_t>(NLMSG_LENGTH(size));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = ++sequence_;
    std::memcpy(request.body, body, size);
    request.maskAttribute.rta_type = IFLA_EXT_MASK;
    request.maskAttribute.rta_len = RTA_LENGTH(sizeof request.mask);
    request.mask = RTEXT_FILTER_SKIP_STATS;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    while (true) {
        const ssize_t sent = ::sendto(fd_, &request, request.header.nlmsg_len, 0,
                                      reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
        if (sent >= 0 || errno != EINTR) {
            return sent == static_cast<ssize_t>(request.header.nlmsg_len);
        }
    }
}

bool RouteSocket::Receive(const std::function<void(const Message&)>& visit) {
    // Not cleared first: only what the kernel wrote is read.
    const auto buffer = std::make_unique_for_overwrite<char[]>(kReceiveBuffer);
    while (true) {
        const ssize_t received = ::recv(fd_, buffer.get(), kReceiveBuffer, 0);
        if (received < 0 && errno == EINTR) {
            continue;
        }
        if (received <= 0) {
            return false;
        }
        std::string_view rest(buffer.get(), static_cast<std::size_t>(received));
        while (rest.size() >= sizeof(nlmsghdr)) {
            const auto header = CopyOut<nlmsghdr>(rest);
            if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > rest.size()) {
                break;
            }
            const Message message{header, rest.substr(0, header.nlmsg_len)};
            rest.remove_prefix(std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), rest.size()));
            if (header.nlmsg_seq != sequence_) {
                continue;  // an answer to nothing this socket asked
            }
            if (header.nlmsg_type == NLMSG_DONE) {
                return true;
            }
            if (header.nlmsg_type == NLMSG_ERROR) {
                return false;
            }
            visit(message);
        }
    }
}

// The fixed part of type `Fixed` after a message's header, and the bytes of
// the attributes after it; nothing when the message is too short for it.
template <typename Fixed>
std::optional<std::pair<Fixed, std::string_view>> PartsOf(const Message& message) {
    const std::size_t attributes = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(Fixed));
    if (message.bytes.size() < attributes) {
        return std::nullopt;
    }
    return std::pair(CopyOut<Fixed>(message.bytes.substr(NLMSG_HDRLEN)),
                     message.bytes.substr(attributes));
}

// Each attribute's type and data.
template <typename Visit>
void ForEachAttribute(std::string_view attributes, Visit visit) {
    while (attributes.size() >= sizeof(rtattr)) {
        const auto attribute = CopyOut<rtattr>(attributes);
        if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > attributes.size()) {
            return;
        }
        visit(attribute.rta_type,
              attributes.substr(RTA_LENGTH(0), attribute.rta_len - RTA_LENGTH(0)));
        attributes.remove_prefix(
            std::min<std::size_t>(RTA_ALIGN(attribute.rta_len), attributes.size()));
    }
}

// A name attribute: its bytes up to the terminator.
std::string NameOf(std::string_view data) {
    return std::string(data.substr(0, data.find('\0')));
}

std::optional<Link> LinkOf(const Message& message, const fs::path& sysRoot) {
    const auto parts =
        message.header.nlmsg_type == RTM_NEWLINK ? PartsOf<ifinfomsg>(message) : std::nullopt;
    if (!parts) {
        return std::nullopt;
    }
    const auto& [info, attributes] = *parts;
    Link link;
    link.index = static_cast<std::uint32_t>(info.ifi_index);
    link.arpType = info.ifi_type;
    bool hasParent = false;
    bool newerAttributes = false;
    ForEachAttribute(attributes, [&](unsigned type, std::string_view data) {
        if (type == IFLA_IFNAME) {
            link.name = NameOf(data);
        } else if (type == IFLA_ADDRESS) {
            link.hardwareAddress.assign(data.begin(), data.end());
        }
        hasParent = hasParent || type == IFLA_PARENT_DEV_NAME;
        newerAttributes = newerAttributes || type > IFLA_PARENT_DEV_BUS_NAME;
    });
    if (link.name.empty()) {
        return std::nullopt;
    }
    link.folder = sysRoot / "class/net" / link.name;
    // The kernel names the parent device exactly when sysfs links "device"
    // to it. A kernel that sends attributes newer than that name knows it,
    // so its silence means no device; older kernels are asked through sysfs.
    struct stat status {};
    link.backedByDevice =
        newerAttributes ? hasParent : ::stat((link.folder / "device").c_str(), &status) == 0;
    return link;
}

// The name getifaddrs gives an IPv4 address: its label, else its interface's name.
struct Ipv4Address {
    std::uint32_t index = 0;
    std::string label;
    std::string text;
};

std::optional<Ipv4Address> Ipv4AddressOf(const Message& message) {
    const auto parts =
        message.header.nlmsg_type == RTM_NEWADDR ? PartsOf<ifaddrmsg>(message) : std::nullopt;
    if (!parts || parts->first.ifa_family != AF_INET) {
        return std::nullopt;
    }
    Ipv4Address address{parts->first.ifa_index, {}, {}};
    // As getifaddrs: the local address when there is one (a point-to-point
    // link's IFA_ADDRESS is its peer), else IFA_ADDRESS.
    std::optional<in_addr> local;
    std::optional<in_addr> other;
    ForEachAttribute(parts->second, [&](unsigned type, std::string_view data) {
        if (type == IFA_LABEL) {
            address.label = NameOf(data);
        } else if (data.size() == sizeof(in_addr) && type == IFA_LOCAL) {
            local = CopyOut<in_addr>(data);
        } else if (data.size() == sizeof(in_addr) && type == IFA_ADDRESS) {
            other = CopyOut<in_addr>(data);
        }
    });
    const auto bytes = local ? local : other;
    char text[INET_ADDRSTRLEN] = {};
    if (!bytes || inet_ntop(AF_INET, &*bytes, text, sizeof text) == nullptr) {
        return std::nullopt;
    }
    address.text = text;
    return address;
}

}  // namespace

std::optional<NetlinkFacts> ReadNetlinkFacts(const fs::path& sysRoot) {
    RouteSocket socket;
    NetlinkFacts facts;
    ifinfomsg linkRequest{};
    linkRequest.ifi_family = AF_UNSPEC;
    if (!socket.Dump(RTM_GETLINK, linkRequest, [&](const Message& message) {
            if (auto link = LinkOf(message, sysRoot)) {
                facts.links.push_back(std::move(*link));
            }
        })) {
        return std::nullopt;
    }
    std::sort(facts.links.begin(), facts.links.end(),
              [](const Link& a, const Link& b) { return a.index < b.index; });
    ifaddrmsg addressRequest{};
    addressRequest.ifa_family = AF_INET;
    if (!socket.Dump(RTM_GETADDR, addressRequest, [&](const Message& message) {
            auto address = Ipv4AddressOf(message);
            if (!address) {
                return;
            }
            if (address->label.empty()) {
                const auto link = std::find_if(
                    facts.links.begin(), facts.links.end(),
                    [&](const Link& candidate) { return candidate.index == address->index; });
                if (link == facts.links.end()) {
                    return;  // an interface that came after the link dump
                }
                address->label = link->name;
            }
            facts.addresses.emplace(std::move(address->label), std::move(address->text));
        })) {
        return std::nullopt;
    }
    return facts;
}

namespace {

// A socket in the link and IPv4 address groups, told of every link and
// address made, changed or removed.
int SubscribeToChanges() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) {
        return -1;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether anything was told since the last call; reads all that waits. A
// queue that overflowed lost some, which counts as a change too.
bool HeardOfChanges(int fd) {
    char buffer[4096];  // only counted: a longer message is cut
    bool heard = false;
    while (true) {
        if (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) {
            heard = true;
        } else if (errno != EINTR) {
            return heard || (errno != EAGAIN && errno != EWOULDBLOCK);
        }
    }
}

}  // namespace

std::optional<NetlinkFacts> WatchedNetlinkFacts(const fs::path& sysRoot) {
    struct Watch {
        std::mutex mutex;
        int fd = -1;
        pid_t owner = 0;
        fs::path sysRoot;
        std::optional<NetlinkFacts> facts;
    };
    static auto* watch = new Watch;  // report threads may still ask at exit
    const std::lock_guard lock(watch->mutex);
    // A child of fork shares its parent's socket, whose messages only one of
    // them would read: it subscribes anew. Subscribed before the dump, so
    // that a change during it is heard.
    if (const pid_t self = ::getpid(); watch->owner != self) {
        if (watch->fd >= 0) {
            ::close(watch->fd);
        }
        watch->fd = SubscribeToChanges();
        watch->owner = self;
        watch->facts.reset();
    }
    if (watch->fd < 0) {
        return ReadNetlinkFacts(sysRoot);
    }
    if (HeardOfChanges(watch->fd) || !watch->facts || watch->sysRoot != sysRoot) {
        watch->facts = ReadNetlinkFacts(sysRoot);
        watch->sysRoot = sysRoot;
    }
    return watch->facts;
}

}  // namespace platform::linux_network
