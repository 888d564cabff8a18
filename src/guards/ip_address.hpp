// IPv4 and IPv6 addresses and networks in text form, read as the host's
// ipaddress module reads them: ip_address(text) and ip_network(text,
// strict=False). Dotted quads take exactly four decimal octets without leading
// zeros; IPv6 texts take at most one "::", an IPv4 tail and a scope id after
// "%" (ignored for membership); a network's prefix is a length, or for IPv4 a
// netmask or hostmask in dotted form. Anything else reads as nothing.
#pragma once
#include <optional>
#include <string_view>

namespace vk::ip {

using U128 = unsigned __int128;

struct Address {
    bool v6 = false;
    U128 value = 0;  // IPv4 in the low 32 bits
};

struct Network {
    bool v6 = false;
    U128 base = 0;  // the network address: host bits below the prefix cleared
    int prefix = 0;
};

// ip_address(text): nullopt when the text is neither an IPv4 nor an IPv6 address.
std::optional<Address> parse_address(std::string_view text);
// ip_network(text, strict=False): nullopt when the text is no network of either family.
std::optional<Network> parse_network(std::string_view text);
// `address in network`: false across families.
bool contains(const Network& net, const Address& a);

}  // namespace vk::ip
