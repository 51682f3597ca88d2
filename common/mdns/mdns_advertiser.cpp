#include "common/mdns/mdns_advertiser.hpp"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "common/mdns/mdns_services.hpp"
#include "common/mdns/mdns_socket.hpp"
#include "common/platform/host.hpp"

namespace tw {
namespace {

constexpr size_t kMessageBuffer = 2048;
constexpr size_t kNameBuffer = 256;
constexpr uint32_t kAnswerTtl = 60;
constexpr int kOpenAttempts = 10;
constexpr int kOpenRetryPauseMs = 500;
constexpr int kListenWaitMs = 250;

// Written once by the start call before the thread starts, read by the thread
// for the rest of the process. Never destroyed: the detached thread may still
// be answering while static destructors run at exit.
MdnsAdvertisement& advertisement() {
    static MdnsAdvertisement* state = new MdnsAdvertisement;
    return *state;
}

void start_thread() { std::thread(mdns_advertise_thread).detach(); }

}  // namespace

// Label "desk" and service "_x._udp.local." give the instance "desk._x._udp.local." and the host
// "desk.local.". Decoded question names end in a dot and are compared as they are, so the service
// has to carry its trailing dot as well.
MdnsAdvertisement mdns_make_advertisement(const std::string& label, std::string_view service, uint16_t port,
                                          uint32_t sample_rate, uint8_t channels, std::vector<uint32_t> ipv4) {
    MdnsAdvertisement ad;
    ad.service = std::string(service);
    ad.instance = label + "." + ad.service;
    ad.host = label + ".local.";
    ad.port = port;
    ad.sample_rate = sample_rate;
    ad.channels = channels;
    ad.ipv4 = std::move(ipv4);
    return ad;
}

void mdns_advertise(uint16_t port, const std::string& name, uint32_t sample_rate, uint8_t channels) {
    const std::string label = name.empty() ? mdns_default_label() : mdns_cut_label(name);
    advertisement() =
        mdns_make_advertisement(label, kSenderServiceType, port, sample_rate, channels, local_ipv4_list());
    start_thread();
    std::fprintf(stderr, "[mdns] advertising as '%s' on port %u\n", label.c_str(), static_cast<unsigned>(port));
}

void advertise_hub(uint16_t udp_port, const std::string& host_label) {
    const std::string label = host_label.empty() ? mdns_default_label() : mdns_cut_label(host_label);
    advertisement() = mdns_make_advertisement(label, kHubServiceType, udp_port, 0, 0, local_ipv4_list());
    start_thread();
    std::fprintf(stderr, "[mdns] advertising hub as '%s' on UDP :%u\n", label.c_str(), static_cast<unsigned>(udp_port));
}

void mdns_advertise_thread() {
    net::Socket sock = mdns_open_socket_retrying(kOpenAttempts, kOpenRetryPauseMs);
    if (sock == net::kInvalidSocket) {
        std::fprintf(stderr, "[mdns] advertise: socket open failed after retries; mDNS advertisement disabled\n");
        return;
    }
    uint8_t buffer[kMessageBuffer];
    const MdnsRecord announcement = mdns_ptr_record(advertisement());
    mdns_send_answer(sock, buffer, sizeof buffer, announcement, nullptr, 0, nullptr, 0, kDnsClassIn | kDnsClassTopBit,
                     kAnswerTtl);
    for (;;) {
        if (!net::wait_readable(sock, kListenWaitMs)) continue;
        MdnsAnsweredQuestions answered;  // one datagram per call
        mdns_listen(sock, buffer, sizeof buffer, [sock, &answered](const MdnsEntryView& entry) {
            mdns_answer_query(sock, entry, &answered);
            return false;
        });
    }
}

// The views point into `ad`, which must outlive the record. Class and TTL stay 0, so the record
// takes those of the message it is sent in.
MdnsRecord mdns_ptr_record(const MdnsAdvertisement& ad) {
    MdnsRecord r;
    r.name = ad.service;
    r.type = kDnsTypePtr;
    r.data.ptr = ad.instance;
    return r;
}

// ANY matches the instance and host names, while the service name is answered for PTR alone. With
// no IPv4 address known, a question for the host name is turned down rather than answered with an
// empty address.
bool mdns_reply_for(const MdnsAdvertisement& ad, std::string_view name, uint16_t qtype, MdnsReply& reply) {
    const bool any = qtype == kDnsTypeAny;
    const bool service = qtype == kDnsTypePtr && name == ad.service;
    const bool srv = (qtype == kDnsTypeSrv || any) && name == ad.instance;
    const bool txt = (qtype == kDnsTypeTxt || any) && name == ad.instance;
    const bool a = (qtype == kDnsTypeA || any) && name == ad.host && !ad.ipv4.empty();
    if (!service && !srv && !txt && !a) return false;

    MdnsRecord srv_record;
    srv_record.name = ad.instance;
    srv_record.type = kDnsTypeSrv;
    srv_record.data.srv = MdnsRecordSrv{0, 0, ad.port, ad.host};

    std::vector<MdnsRecord> txt_records;
    // The pairs are views into reply.txt, so the strings live as long as the reply that carries
    // the records.
    for (const MdnsTxtPair& p : mdns_txt_strings(ad, reply.txt)) {
        MdnsRecord r;
        r.name = ad.instance;
        r.type = kDnsTypeTxt;
        r.data.txt = MdnsRecordTxt{p.first, p.second};
        txt_records.push_back(r);
    }

    MdnsRecord a_record;
    a_record.name = ad.host;
    a_record.type = kDnsTypeA;
    if (!ad.ipv4.empty()) a_record.data.a.ip_be = ad.ipv4.front();

    // The order of the branches picks the main answer. A PTR answer brings SRV, TXT and then A
    // along, so a browser can learn name, port, format and address from one message.
    reply.additional.clear();
    if (service) {
        reply.answer = mdns_ptr_record(ad);
        reply.additional.push_back(srv_record);
        reply.additional.insert(reply.additional.end(), txt_records.begin(), txt_records.end());
        if (!ad.ipv4.empty()) reply.additional.push_back(a_record);
    } else if (srv) {
        reply.answer = srv_record;
        // Both flags are set only for an ANY question on the instance name; a plain SRV question
        // gets no additional records.
        if (txt) reply.additional = txt_records;
    } else if (txt) {
        // front() needs at least one record, and mdns_txt_strings yields one or more in both of
        // its branches. The remaining strings travel as additional records.
        reply.answer = txt_records.front();
        reply.additional.assign(txt_records.begin() + 1, txt_records.end());
    } else {
        reply.answer = a_record;
    }
    return true;
}

void mdns_answer_query(net::Socket sock, const MdnsEntryView& entry, MdnsAnsweredQuestions* answered) {
    if (entry.section != MdnsEntryType::question) return;
    char name_buffer[kNameBuffer];
    size_t offset = entry.name_offset;
    const std::string_view name = mdns_extract_name(entry.msg, entry.size, offset, name_buffer, sizeof name_buffer);
    MdnsReply reply;
    if (!mdns_reply_for(advertisement(), name, entry.rtype, reply)) return;
    // Only questions we answer are kept, so the list stays as short as the
    // few distinct ones there are.
    if (answered) {
        const std::pair<std::string_view, uint16_t> question{name, entry.rtype};
        for (const auto& [n, t] : answered->asked)
            if (n == question.first && t == question.second) return;
        answered->asked.emplace_back(std::string(name), entry.rtype);
    }
    uint8_t buffer[kMessageBuffer];
    // Answered by multicast even when a unicast reply was asked for.
    mdns_send_answer(sock, buffer, sizeof buffer, reply.answer, nullptr, 0, reply.additional.data(),
                     reply.additional.size(), kDnsClassIn, kAnswerTtl);
}

std::vector<MdnsTxtPair> mdns_txt_strings(const MdnsAdvertisement& ad, std::vector<std::string>& strings) {
    strings.clear();
    // Both values must be 0 to count as a hub. A sender with 48000 and 2 gets "sr=48000", "ch=2",
    // "fmt=pcm16" and "role=sender".
    if (ad.sample_rate == 0 && ad.channels == 0) {
        strings.push_back("role=hub");
    } else {
        strings.push_back("sr=" + std::to_string(ad.sample_rate));
        strings.push_back("ch=" + std::to_string(static_cast<unsigned>(ad.channels)));
        strings.push_back("fmt=pcm16");
        strings.push_back("role=sender");
    }
    // The views are taken only after the last push_back: a growing vector moves its strings, and
    // views into short ones would be left dangling.
    std::vector<MdnsTxtPair> pairs;
    for (const std::string& s : strings) {
        const std::string_view v(s);
        const size_t eq = v.find('=');
        pairs.emplace_back(v.substr(0, eq), eq == std::string_view::npos ? std::string_view() : v.substr(eq + 1));
    }
    return pairs;
}

std::string mdns_label_from_computer_name(const std::string& computer_name) {
    const std::string label = mdns_cut_label(std::string_view(computer_name).substr(0, computer_name.find('.')));
    return label.empty() ? "Tidewhistler-host" : label;
}

std::string mdns_default_label() { return mdns_label_from_computer_name(host::computer_name()); }

std::string mdns_cut_label(std::string_view label, size_t room) {
    size_t keep = std::min(label.size(), room);
    // Back to the start of a character: continuation bytes are 10xxxxxx.
    if (keep < label.size())
        while (keep > 0 && (static_cast<uint8_t>(label[keep]) & 0xC0) == 0x80) --keep;
    return std::string(label.substr(0, keep));
}

std::string mdns_sender_label(const std::string& host_label, uint16_t port, uint16_t default_port) {
    const std::string suffix = port == default_port ? "" : "-" + std::to_string(port);
    return mdns_cut_label(host_label, kMdnsMaxLabel - suffix.size()) + suffix;
}

std::vector<uint32_t> local_ipv4_list() {
    uint32_t loopback = 0;
    net::parse_ipv4("127.0.0.1", loopback);
    std::vector<uint32_t> out;
    for (const host::InterfaceAddress& a : host::ipv4_interface_addresses()) {
        if (a.ip_be != loopback) out.push_back(a.ip_be);
    }
    return out;
}

}  // namespace tw
