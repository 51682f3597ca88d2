#pragma once
// One-shot mDNS browse: one PTR query, then every record that arrives within
// the time limit is folded into a table of instances.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/mdns/dns_messages.hpp"

namespace tw {

struct MdnsPeer {
    std::string name;   // instance label
    std::string ip;     // from the host's A record; empty until known
    uint16_t port = 0;  // from SRV; 0 until known
    uint32_t sample_rate = 0;
    uint8_t channels = 0;
};

// Most instances one browse keeps. A flood of made-up instances would
// otherwise grow the table without end and make every A record walk all of
// it; a network never holds this many of our services.
inline constexpr size_t kMdnsMaxBrowsePeers = 1024;

struct MdnsBrowseContext {
    std::map<std::string, MdnsPeer> peers;  // by full instance name, with its trailing dot; at most kMdnsMaxBrowsePeers
    std::string service;                    // with its trailing dot
};

// Browses `service` (ending with a dot) for `timeout_ms`, always waiting the
// whole time. Instances with both an address and a port, by instance name.
std::vector<MdnsPeer> mdns_browse(const std::string& service, int timeout_ms);
std::vector<MdnsPeer> browse_hub(int timeout_ms);
std::vector<MdnsPeer> browse_senders(int timeout_ms);

// The browse's callback: every record it is handed goes to mdns_browse_record,
// every exception that leaves it is caught and reported, and it never stops
// the walk. `context` must outlive it.
MdnsRecordCallback mdns_browse_callback(MdnsBrowseContext& context);
// Folds one record into `context`. Throws on a malformed TXT number (after
// the pairs before it are applied).
void mdns_browse_record(MdnsBrowseContext& context, const MdnsEntryView& entry);

// The finished entries of a browse, in instance-name order.
std::vector<MdnsPeer> mdns_browse_results(const MdnsBrowseContext& context);

// An unsigned 32-bit decimal TXT value: leading white space and a "+"
// accepted, digits up to the first other character. Nothing when there is no
// digit, when it is negative or when it exceeds 32 bits: a value that is not
// a number says nothing about the stream.
std::optional<uint32_t> mdns_txt_number(std::string_view text);

}  // namespace tw
