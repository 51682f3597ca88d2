#include "receiver/receiver_main.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/audio/audio_playback.hpp"
#include "common/audio/device_layer.hpp"
#include "common/console/exit_restore.hpp"
#include "common/console/full_screen.hpp"
#include "common/console/key_polling.hpp"
#include "common/console/stop_flag.hpp"
#include "common/identity/host_label.hpp"
#include "common/identity/identity_file.hpp"
#include "common/platform/net.hpp"
#include "common/platform/socket_handle.hpp"
#include "common/platform/thread_priority.hpp"
#include "common/protocol/hub_address.hpp"
#include "common/protocol/udp_socket.hpp"
#include "common/reporter/hub_link.hpp"
#include "common/reporter/hub_reporter.hpp"
#include "common/text/terminal_text.hpp"
#include "common/version.hpp"
#include "receiver/console_loop.hpp"
#include "receiver/hub_bootstrap.hpp"
#include "receiver/hub_commands.hpp"
#include "receiver/hub_route_state.hpp"
#include "receiver/jitter_ring.hpp"
#include "receiver/output_switch.hpp"
#include "receiver/receive_thread.hpp"
#include "receiver/receiver_options.hpp"
#include "receiver/receiver_snapshot.hpp"
#include "receiver/sender_link.hpp"
#include "receiver/sender_picker.hpp"

namespace tw {

namespace {

constexpr int kBootstrapMs = 3000;
constexpr int kSocketTimeoutMs = 200;
// How often the prefill wait looks at the keyboard and the stop flag.
constexpr auto kKeyPoll = std::chrono::milliseconds(5);

// A thread that belongs to no object: it ends once the running flag is
// cleared, and is joined however the program leaves.
struct FlagThread {
    std::thread thread;
    ~FlagThread() { join(); }
    void join() {
        if (!thread.joinable()) return;
        g_running.store(false);
        thread.join();
    }
};

// Everything the threads and callbacks share, in the order it is made; the
// members below any other outlive its users, which are torn down first.
class ReceiverRun {
public:
    ReceiverRun(ReceiverOptions options, std::string uuid, std::string host)
        : o_(std::move(options)), uuid_(std::move(uuid)), host_(std::move(host)) {}

    int run();

private:
    enum class Choice { chosen, quit, no_input };
    Choice choose_sender();
    int open_sockets();
    bool build_audio_path();
    void start_reporter();
    bool prefill();
    size_t prefill_bytes() const {
        return static_cast<size_t>(jitter_ring_prefill_bytes(o_.prefill_ms, stream_.sample_rate, stream_.channels));
    }
    void run_full_screen();
    void shut_down_quietly();

    ReceiverOptions o_;
    const std::string uuid_, host_;
    bool sender_from_hub_ = false;
    bool hub_from_mdns_ = false;
    std::vector<DeviceInfo> devices_;

    SocketHandle control_, audio_, heartbeat_;
    uint16_t audio_port_ = 0;
    net::Ipv4Address sender_address_{};
    StreamFormat stream_;
    AudioFormat format_;
    uint32_t buffer_frames_ = 0;

    std::unique_ptr<JitterRing> ring_;
    StatusView view_;
    std::unique_ptr<ReceiveContext> receive_;
    PullContext pull_{};
    std::atomic<bool> muted_{false};
    std::atomic<int> pending_device_index_{-1};
    std::atomic<int> output_device_index_{0};
    SenderTarget target_;
    HubRouteState route_;
    std::unique_ptr<HubPacketTargets> packet_targets_;
    std::unique_ptr<OutputSwitcher> outputs_;
    std::unique_ptr<HubReporter> reporter_;
    FlagThread receive_thread_, keepalive_thread_;
};

ReceiverRun::Choice ReceiverRun::choose_sender() {
    if (!o_.sender_ip.empty()) return Choice::chosen;
    if (!o_.hub.empty()) {
        const HubAddress hub = split_hub_address_at_first_colon(o_.hub);
        std::printf("Asking hub %s:%u for assignment...", terminal_safe(hub.ip).c_str(), unsigned{hub.port});
        std::fflush(stdout);
        const BootstrapResult r = hub_bootstrap(hub.ip, hub.port, uuid_, host_, o_.name, kBootstrapMs);
        if (r.answered && !r.ip.empty()) {
            o_.sender_ip = r.ip;
            o_.port = r.port;
            sender_from_hub_ = true;
            std::printf(" got %s:%u\n", terminal_safe(r.ip).c_str(), unsigned{r.port});
        } else if (r.answered) {
            std::printf(" hub says idle (no primary sender configured for this receiver).\n");
            std::printf("Falling back to interactive selection.\n");
        } else {
            std::printf(" no response (hub down or unreachable).\n");
            std::printf("Falling back to interactive selection.\n");
        }
        std::fflush(stdout);
    }
    if (!o_.sender_ip.empty()) return Choice::chosen;
    if (!g_running.load()) return Choice::quit;
    const PickedSender picked = discover_sender(g_running);
    if (picked.input_ended) {
        std::fprintf(stderr, "\nNo sender chosen: standard input ended before a choice was made.\n");
        return Choice::no_input;
    }
    if (picked.ip.empty()) return Choice::quit;
    o_.sender_ip = picked.ip;
    o_.port = picked.port;
    return Choice::chosen;
}

// 0 when all is open and connected, else the exit code.
int ReceiverRun::open_sockets() {
    if (!bind_udp_socket(control_.sock, 0)) {
        std::fprintf(stderr, "ctrl socket failed\n");
        return 1;
    }
    if (!bind_udp_socket(audio_.sock, 0)) {
        std::fprintf(stderr, "audio socket failed\n");
        return 1;
    }
    // Without it no keepalive goes out, and the sender drops this receiver
    // about 3 s after the handshake while the console would claim to play.
    if (!bind_udp_socket(heartbeat_.sock, 0)) {
        std::fprintf(stderr, "heartbeat socket open failed\n");
        return 1;
    }
    audio_port_ = net::local_port(audio_.sock);
    net::set_recv_timeout_ms(control_.sock, kSocketTimeoutMs);
    net::set_recv_timeout_ms(audio_.sock, kSocketTimeoutMs);
    uint32_t ip_be = 0;
    if (!net::parse_ipv4(o_.sender_ip, ip_be)) {
        std::fprintf(stderr, "Bad sender IP: %s\n", terminal_safe(o_.sender_ip).c_str());
        return 1;
    }
    sender_address_ = net::make_address(ip_be, o_.port);
    if (!net::connect_socket(control_.sock, sender_address_)) {
        std::fprintf(stderr, "connect failed\n");
        return 1;
    }
    return 0;
}

bool ReceiverRun::build_audio_path() {
    const uint64_t capacity = jitter_ring_capacity(o_.prefill_ms, stream_.sample_rate, stream_.channels);
    try {
        ring_ = std::make_unique<JitterRing>(static_cast<size_t>(capacity));
    } catch (const std::exception&) {
        std::fprintf(stderr, "Cannot allocate the jitter ring (%llu bytes)\n",
                     static_cast<unsigned long long>(capacity));
        return false;
    }
    set_receiver_title(view_, stream_.slot, o_.sender_ip, o_.port);
    set_view_device(view_, devices_[output_device_index_.load()].name);
    view_.sample_rate.store(stream_.sample_rate);
    view_.channels.store(stream_.channels);

    format_ = AudioFormat{stream_.sample_rate, stream_.channels, 1};
    pull_ = PullContext{ring_.get(), stream_.channels, &view_, prefill_bytes(), stream_.sample_rate};
    buffer_frames_ = stream_.sample_rate * o_.buffer_ms / 1000;
    auto make_pull = [this]() -> PullCallback { return make_output_pull(pull_, muted_); };
    outputs_ =
        std::make_unique<OutputSwitcher>(devices_, output_device_index_, format_, buffer_frames_, make_pull, view_);
    if (!outputs_->open_current()) {
        std::fprintf(stderr, "Failed to open playback device\n");
        return false;
    }
    receive_ = std::make_unique<ReceiveContext>(audio_, ring_.get(), &view_, stream_.channels, stream_.sample_rate);
    // The chosen sender is let in before the thread takes its first datagram.
    retarget(target_, *receive_, o_.sender_ip, o_.port);
    receive_thread_.thread = std::thread([this] {
        platform::name_this_thread("tw-receive");
        run_receive(*receive_, g_running);
    });
    return true;
}

void ReceiverRun::start_reporter() {
    route_.set_own_uuid(uuid_);
    packet_targets_ =
        std::make_unique<HubPacketTargets>(HubPacketTargets{route_, pending_device_index_, muted_, uuid_});
    reporter_ = std::make_unique<HubReporter>();
    if (o_.hub.empty()) return;
    HubReporter::Settings settings;
    settings.role = kRoleReceiver;
    settings.uuid = uuid_;
    settings.hostname = host_;
    settings.name = o_.name;
    settings.port = audio_port_;
    settings.snapshot_fn = [this] { return make_receiver_snapshot(stream_, target_, view_, muted_); };
    settings.packet_fn = [this](const TWPacketHeader& h, const uint8_t* p, size_t n) {
        handle_hub_packet(*packet_targets_, h, p, n);
    };
    const bool started = start_hub_reporter(*reporter_, o_.hub, std::move(settings), devices_,
                                            [this] { return output_device_index_.load(); });
    if (!started)
        std::fprintf(stderr, "warning: failed to start hub reporter for '%s'\n", terminal_safe(o_.hub).c_str());
}

// True once the prefill is buffered; false after q or a stop signal.
bool ReceiverRun::prefill() {
    std::printf("Buffering... (press 'q' to quit)");
    std::fflush(stdout);
    echo_off();
    const size_t target = prefill_bytes();
    while (g_running.load()) {
        if (ring_->wait_for_fill(target, kKeyPoll)) break;
        if (is_quit_key(poll_key())) {
            g_running.store(false);
            break;
        }
    }
    echo_restore();
    std::printf(" ready.\n");
    std::fflush(stdout);
    return g_running.load();
}

void ReceiverRun::run_full_screen() {
    const FullScreen screen;
    ConsoleLoop loop{route_,    target_, *receive_, *outputs_, view_, muted_, pending_device_index_,
                     g_running, format_, stdout,    stderr,    0,     false,  {}};
    loop.run();
}

// The reporter goes before the state its callbacks read, the threads before
// the ring and contexts they use.
void ReceiverRun::shut_down_quietly() {
    keepalive_thread_.join();
    receive_thread_.join();
    if (reporter_) reporter_->stop();
    if (outputs_) outputs_->stop();
}

int ReceiverRun::run() {
    if (o_.sender_ip.empty() && o_.hub.empty()) {
        o_.hub = browse_hub_address();
        hub_from_mdns_ = !o_.hub.empty();
    }
    switch (choose_sender()) {
        case Choice::chosen:
            break;
        case Choice::quit:
            return 0;
        case Choice::no_input:
            return 1;
    }

    arrange_console_restore_at_exit();
    BannerFacts banner{o_.sender_ip, o_.port, o_.buffer_ms, o_.prefill_ms,    audio_backend_name(),
                       uuid_,        o_.name, o_.hub,       sender_from_hub_, hub_from_mdns_};
    std::fputs(receiver_banner(banner).c_str(), stdout);
    std::fflush(stdout);

    devices_ = enumerate_playback_devices();
    if (devices_.empty()) {
        std::fprintf(stderr, "No output devices found.\n");
        return 1;
    }
    for (size_t i = 0; i < devices_.size(); ++i) {
        if (devices_[i].is_default) {
            output_device_index_.store(static_cast<int>(i));
            break;
        }
    }
    if (const int code = open_sockets()) return code;

    std::printf("Connecting to sender at %s:%u ...\n", o_.sender_ip.c_str(), unsigned{o_.port});
    std::fflush(stdout);
    auto refused = [](const StreamFormat& f) {
        std::fprintf(stderr,
                     "The sender answers with a stream this receiver cannot play (%u Hz, %u ch); "
                     "still waiting (press 'q' to quit)\n",
                     unsigned{f.sample_rate}, unsigned{f.channels});
    };
    // Line input and echo off, so a single q ends the wait.
    echo_off();
    const bool subscribed = subscribe_handshake(control_.sock, audio_port_, g_running, stream_, steady_now_ms, refused,
                                                [] { return is_quit_key(poll_key()); });
    echo_restore();
    if (!subscribed) return 0;
    std::printf("Connected. Stream: %u Hz, %u ch, PCM16\n\n", unsigned{stream_.sample_rate},
                unsigned{stream_.channels});
    std::fflush(stdout);
    if (stream_.slot == 0)
        std::fprintf(stderr,
                     "The sender's receiver table is full: no audio comes until it lets this receiver in "
                     "(press 'q' to quit)\n");

    if (!build_audio_path()) {
        shut_down_quietly();
        return 1;
    }
    // Before the prefill, so a receiver the sender could not take yet is let
    // in once a slot frees, and a slow prefill is not dropped after 3 s.
    keepalive_thread_.thread = std::thread([this] {
        platform::name_this_thread("tw-keepalive");
        run_keepalive(audio_port_, target_, heartbeat_, g_running);
    });
    start_reporter();

    if (!prefill()) {
        shut_down_quietly();
        return 0;
    }
    if (!outputs_->start_current()) {
        std::fprintf(stderr, "Failed to start playback\n");
        g_running.store(false);
        shut_down_quietly();
        return 1;
    }
    run_full_screen();
    shut_down_quietly();
    std::printf("Receiver stopped.\n");
    std::fflush(stdout);
    return 0;
}

}  // namespace

int receiver_main(int argc, char** argv) {
    const ReceiverCommandLine cl =
        parse_receiver_command_line(std::vector<std::string>(argv + 1, argv + argc), std::getenv("TW_HUB"));
    switch (cl.command) {
        case ReceiverCommand::version:
            std::printf("tw_receiver %s\n", TW_VERSION);
            return 0;
        case ReceiverCommand::bad_option:
            std::fprintf(stderr, "Unknown option: %s\n", terminal_safe(cl.bad_option).c_str());
            std::fputs(kReceiverUsage, stderr);
            return 2;
        case ReceiverCommand::run:
            break;
    }
    // Two receivers run from one folder are two endpoints once each has a name.
    const std::string uuid = load_or_create_identity("receiver", cl.options.name);
    const std::string host = host_label();
    ReceiverOptions options = cl.options;
    if (options.name.empty()) options.name = host;
    // Before any wait: a stop signal then ends the hub query and the picker
    // with the terminal restored, instead of killing the process in raw mode.
    clear_running_on_stop_signals();
    auto run = std::make_unique<ReceiverRun>(options, uuid, host);
    return run->run();
}

}  // namespace tw
