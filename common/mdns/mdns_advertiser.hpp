#pragma once
// Makes a sender or the hub findable by multicast DNS: a detached thread that
// announces the service once and answers questions about it until the process ends.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/mdns/dns_messages.hpp"

namespace tw {

struct MdnsAdvertisement {
    std::string instance;  // label + "." + service
    std::string service;
    std::string host;  // label + ".local."
    uint16_t port = 0;
    uint32_t sample_rate = 0;    // 0 for the hub
    uint8_t channels = 0;        // 0 for the hub
    std::vector<uint32_t> ipv4;  // network order, taken once at start
};

// The sender's start: its stream port, a label (empty: mdns_default_label) and
// its stream format. Returns at once; the thread opens the socket later.
void mdns_advertise(uint16_t port, const std::string& name, uint32_t sample_rate, uint8_t channels);
// The hub's start: its UDP port and host label (empty: mdns_default_label).
void advertise_hub(uint16_t udp_port, const std::string& host_label);

// Body of the advertisement thread: never returns once its socket is open.
void mdns_advertise_thread();

// The questions of one received query that have been answered: a query that
// repeats a question draws one answer to it, not one per copy.
struct MdnsAnsweredQuestions {
    std::vector<std::pair<std::string, uint16_t>> asked;  // name, type
};

// The work of mdns_listen's callback in the advertiser: answers one question about the
// process's advertisement by multicast on `sock`, and never stops the walk. `answered`
// is null, or fresh for each received query; then a question already answered
// in that query is not answered again.
void mdns_answer_query(net::Socket sock, const MdnsEntryView& entry, MdnsAnsweredQuestions* answered);

using MdnsTxtPair = std::pair<std::string_view, std::string_view>;
// Fills `strings` with the advertisement's TXT strings and returns each split at
// its first "="; the pairs point into `strings`.
std::vector<MdnsTxtPair> mdns_txt_strings(const MdnsAdvertisement& ad, std::vector<std::string>& strings);

// The bytes a DNS label holds: an advertisement under a longer one cannot be sent.
constexpr size_t kMdnsMaxLabel = 63;

// The longest start of `label` that fits `room` bytes without splitting a
// UTF-8 character. Every label the advertiser takes from a host name passes
// through it, and each start call cuts the label it is given.
std::string mdns_cut_label(std::string_view label, size_t room = kMdnsMaxLabel);

// The computer name up to its first ".", cut to a DNS label, or
// "Tidewhistler-host" when empty.
std::string mdns_default_label();
std::string mdns_label_from_computer_name(const std::string& computer_name);

// A sender's instance label: the host label, followed by "-<port>" for any
// stream port but the default one, so two senders on one host are two
// instances. The host part is cut so that the whole fits a DNS label.
std::string mdns_sender_label(const std::string& host_label, uint16_t port, uint16_t default_port);

// IPv4 addresses (network order) of the interfaces that are up, 127.0.0.1 left out.
std::vector<uint32_t> local_ipv4_list();

// The state a start call builds: names from the label and service type.
MdnsAdvertisement mdns_make_advertisement(const std::string& label, std::string_view service, uint16_t port,
                                          uint32_t sample_rate, uint8_t channels, std::vector<uint32_t> ipv4);

// What one question gets: an answer record and the additional ones, whose
// texts point into the advertisement and `txt`. Not copyable, so the views stay put.
struct MdnsReply {
    MdnsReply() = default;
    MdnsReply(const MdnsReply&) = delete;
    MdnsReply& operator=(const MdnsReply&) = delete;

    std::vector<std::string> txt;
    MdnsRecord answer;
    std::vector<MdnsRecord> additional;
};

// The announcement's one record: service type -> instance.
MdnsRecord mdns_ptr_record(const MdnsAdvertisement& ad);

// Chooses the reply to a question of type `qtype` for the decoded `name`
// (with its trailing dot; letter case counts). False when nothing is ours to answer.
bool mdns_reply_for(const MdnsAdvertisement& ad, std::string_view name, uint16_t qtype, MdnsReply& reply);

}  // namespace tw
