/*
 * Collects mDNS responses until a deadline and decodes their entries for tests to inspect.
 * receive_mdns_responses passes log_mdns_entry as the callback, with a fresh MdnsEntryLog for each
 * receive call as its user pointer, so entries of separate responses stay in separate lists.
 */
#include "tests/support/mdns_probe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "common/mdns/mdns_socket.hpp"

namespace tw::test {

int log_mdns_entry(net::Socket, const net::Ipv4Address&, MdnsEntryType section, uint16_t id, uint16_t type,
                   uint16_t rclass, uint32_t ttl, const uint8_t* msg, size_t size, size_t name_offset,
                   size_t name_length, size_t data_offset, size_t data_length, void* user) {
    auto& log = *static_cast<MdnsEntryLog*>(user);
    EXPECT_LE(name_offset + name_length, size);
    EXPECT_LE(data_offset + data_length, size);
    char buf[256];
    size_t off = name_offset;
    MdnsEntry e{section, id, type, rclass, ttl, std::string(mdns_extract_name(msg, size, off, buf, sizeof buf)),
                std::vector<uint8_t>(msg + data_offset, msg + data_offset + data_length), {}, 0};
    // Extraction advances off past the name, which must agree with the length passed in.
    EXPECT_EQ(off, name_offset + name_length);
    if (section != MdnsEntryType::question && (type == kDnsTypePtr || type == kDnsTypeSrv)) {
        // SRV data holds priority, weight and port, two bytes each, before the target name; PTR
        // data is just the name. Port bytes 0x11 0x70 give 4464.
        size_t t = data_offset + (type == kDnsTypeSrv ? 6 : 0);
        if (type == kDnsTypeSrv && data_length >= 6) e.srv_port = static_cast<uint16_t>((e.data[4] << 8) | e.data[5]);
        e.target = std::string(mdns_extract_name(msg, size, t, buf, sizeof buf));
    }
    log.entries.push_back(e);
    // A negative stop_after never yields 1; with 2, the second entry does.
    return (log.stop_after >= 0 && static_cast<int>(log.entries.size()) >= log.stop_after) ? 1 : 0;
}

std::vector<std::vector<MdnsEntry>> receive_mdns_responses(net::Socket sock, int ms) {
    std::vector<std::vector<MdnsEntry>> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    uint8_t buf[2048];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        // A wait that ends with nothing readable goes back to the deadline check.
        if (!net::wait_readable(sock, static_cast<int>(left))) continue;
        MdnsEntryLog log;
        if (mdns_receive_response(sock, buf, sizeof buf, log_mdns_entry, &log, 0) > 0) out.push_back(log.entries);
    }
    return out;
}

}  // namespace tw::test
