#include "tests/support/mdns_probe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "common/mdns/mdns_socket.hpp"

namespace tw::test {

MdnsRecordCallback log_mdns_entry(MdnsEntryLog& log) {
    return [&log](const MdnsEntryView& v) {
        EXPECT_LE(v.name_offset + v.name_length, v.size);
        EXPECT_LE(v.data_offset + v.data_length, v.size);
        char buf[256];
        size_t off = v.name_offset;
        MdnsEntry e{v.section,
                    v.id,
                    v.rtype,
                    v.rclass,
                    v.ttl,
                    std::string(mdns_extract_name(v.msg, v.size, off, buf, sizeof buf)),
                    std::vector<uint8_t>(v.msg + v.data_offset, v.msg + v.data_offset + v.data_length),
                    {},
                    0};
        EXPECT_EQ(off, v.name_offset + v.name_length);
        if (v.section != MdnsEntryType::question && (v.rtype == kDnsTypePtr || v.rtype == kDnsTypeSrv)) {
            size_t t = v.data_offset + (v.rtype == kDnsTypeSrv ? 6 : 0);
            if (v.rtype == kDnsTypeSrv && v.data_length >= 6)
                e.srv_port = static_cast<uint16_t>((e.data[4] << 8) | e.data[5]);
            e.target = std::string(mdns_extract_name(v.msg, v.size, t, buf, sizeof buf));
        }
        log.entries.push_back(e);
        return log.stop_after >= 0 && static_cast<int>(log.entries.size()) >= log.stop_after;
    };
}

std::vector<std::vector<MdnsEntry>> receive_mdns_responses(net::Socket sock, int ms) {
    std::vector<std::vector<MdnsEntry>> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    uint8_t buf[2048];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        if (!net::wait_readable(sock, static_cast<int>(left))) continue;
        MdnsEntryLog log;
        if (mdns_receive_response(sock, buf, sizeof buf, log_mdns_entry(log), 0) > 0) out.push_back(log.entries);
    }
    return out;
}

}  // namespace tw::test
