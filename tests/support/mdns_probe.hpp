#pragma once
// Test helpers for mDNS: a recording callback for the wire readers, a listener
// that gathers the responses arriving on a socket, and a way to run the
// independent peer (tests/tools/zeroconf_peer.py) or any other command.
#include <cstdint>
#include <string>
#include <vector>

#include "common/mdns/dns_messages.hpp"
#include "tests/support/command.hpp"

namespace tw::test {

struct MdnsEntry {
    MdnsEntryType section;
    uint16_t id, type, rclass;
    uint32_t ttl;
    std::string name;           // owner name, decoded
    std::vector<uint8_t> data;  // record data as on the wire
    std::string target;         // PTR and SRV: the decoded target name
    uint16_t srv_port = 0;
};

struct MdnsEntryLog {
    std::vector<MdnsEntry> entries;
    int stop_after = -1;  // the callback stops the walk once this many are logged
};

// An MdnsRecordCallback that appends to `log`, which must outlive it. It
// checks that every offset handed on lies inside the datagram.
MdnsRecordCallback log_mdns_entry(MdnsEntryLog& log);

// The records of every response that arrives on `sock` within `ms`, one list
// per datagram (datagrams without records, such as queries, are left out).
std::vector<std::vector<MdnsEntry>> receive_mdns_responses(net::Socket sock, int ms);

}  // namespace tw::test
