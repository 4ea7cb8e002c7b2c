// The interfaces and their IPv4 addresses from rtnetlink: one socket, a dump
// of the links and a dump of the IPv4 addresses, instead of three sysfs files
// per interface and getifaddrs's dumps of every family.
#include <arpa/inet.h>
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

#include "platform/network/linux_network.h"

namespace platform::linux_network {
namespace {

namespace fs = std::filesystem;

// Large enough for any one datagram of a dump (the kernel sends at most 32 KiB).
constexpr std::size_t kReceiveBuffer = 32 * 1024;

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
              const std::function<void(const nlmsghdr&)>& visit) {
        static_assert(sizeof header <= sizeof(ifinfomsg));
        return fd_ >= 0 && Send(type, &header, sizeof header, type == RTM_GETLINK) &&
               Receive(visit);
    }

  private:
    bool Send(std::uint16_t type, const void* body, std::size_t size, bool withoutStatistics);
    bool Receive(const std::function<void(const nlmsghdr&)>& visit);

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

bool RouteSocket::Receive(const std::function<void(const nlmsghdr&)>& visit) {
    std::vector<char> buffer(kReceiveBuffer);
    while (true) {
        const ssize_t received = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (received < 0 && errno == EINTR) {
            continue;
        }
        if (received <= 0) {
            return false;
        }
        auto left = static_cast<unsigned>(received);
        for (const auto* message = reinterpret_cast<const nlmsghdr*>(buffer.data());
             NLMSG_OK(message, left); message = NLMSG_NEXT(message, left)) {
            if (message->nlmsg_seq != sequence_) {
                continue;  // an answer to nothing this socket asked
            }
            if (message->nlmsg_type == NLMSG_DONE) {
                return true;
            }
            if (message->nlmsg_type == NLMSG_ERROR) {
                return false;
            }
            visit(*message);
        }
    }
}

// The attributes after a message's fixed part of `fixed` bytes, by type.
template <typename Visit>
void ForEachAttribute(const nlmsghdr& message, std::size_t fixed, Visit visit) {
    auto left = static_cast<int>(message.nlmsg_len - NLMSG_LENGTH(fixed));
    for (const auto* attribute = reinterpret_cast<const rtattr*>(
             reinterpret_cast<const char*>(NLMSG_DATA(&message)) + NLMSG_ALIGN(fixed));
         RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
        visit(attribute->rta_type, static_cast<const char*>(RTA_DATA(attribute)),
              static_cast<std::size_t>(RTA_PAYLOAD(attribute)));
    }
}

// A name attribute: its bytes up to the terminator.
std::string NameOf(const char* data, std::size_t size) {
    return {data, strnlen(data, size)};
}

std::optional<Link> LinkOf(const nlmsghdr& message, const fs::path& sysRoot) {
    if (message.nlmsg_type != RTM_NEWLINK || message.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) {
        return std::nullopt;
    }
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(&message));
    Link link;
    link.index = static_cast<std::uint32_t>(info->ifi_index);
    link.arpType = info->ifi_type;
    bool hasParent = false;
    bool newerAttributes = false;
    ForEachAttribute(message, sizeof(ifinfomsg),
                     [&](unsigned type, const char* data, std::size_t size) {
                         if (type == IFLA_IFNAME) {
                             link.name = NameOf(data, size);
                         } else if (type == IFLA_ADDRESS) {
                             link.hardwareAddress.assign(data, data + size);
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

std::optional<Ipv4Address> Ipv4AddressOf(const nlmsghdr& message) {
    if (message.nlmsg_type != RTM_NEWADDR || message.nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) {
        return std::nullopt;
    }
    const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(&message));
    if (info->ifa_family != AF_INET) {
        return std::nullopt;
    }
    Ipv4Address address{info->ifa_index, {}, {}};
    // As getifaddrs: the local address when there is one (a point-to-point
    // link's IFA_ADDRESS is its peer), else IFA_ADDRESS.
    const char* local = nullptr;
    const char* other = nullptr;
    ForEachAttribute(message, sizeof(ifaddrmsg),
                     [&](unsigned type, const char* data, std::size_t size) {
                         if (type == IFA_LABEL) {
                             address.label = NameOf(data, size);
                         } else if (size == sizeof(in_addr) && type == IFA_LOCAL) {
                             local = data;
                         } else if (size == sizeof(in_addr) && type == IFA_ADDRESS) {
                             other = data;
                         }
                     });
    const char* bytes = local != nullptr ? local : other;
    char text[INET_ADDRSTRLEN] = {};
    if (bytes == nullptr || inet_ntop(AF_INET, bytes, text, sizeof text) == nullptr) {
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
    if (!socket.Dump(RTM_GETLINK, linkRequest, [&](const nlmsghdr& message) {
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
    if (!socket.Dump(RTM_GETADDR, addressRequest, [&](const nlmsghdr& message) {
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

}  // namespace platform::linux_network
