#include "sender/sender_main.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/audio/audio_capture.hpp"
#include "common/audio/device_layer.hpp"
#include "common/console/device_picker.hpp"
#include "common/console/exit_restore.hpp"
#include "common/console/full_screen.hpp"
#include "common/console/stop_flag.hpp"
#include "common/identity/host_label.hpp"
#include "common/identity/identity_file.hpp"
#include "common/mdns/mdns_advertiser.hpp"
#include "common/platform/thread_priority.hpp"
#include "common/protocol/default_ports.hpp"
#include "common/reporter/hub_link.hpp"
#include "common/reporter/hub_reporter.hpp"
#include "common/text/terminal_text.hpp"
#include "common/version.hpp"
#include "sender/aac/aac_http_server.hpp"
#include "sender/aac/ffmpeg_loader.hpp"
#include "sender/aac_start.hpp"
#include "sender/primary_address.hpp"
#include "sender/sender_banner.hpp"
#include "sender/sender_console.hpp"
#include "sender/sender_options.hpp"
#include "sender/sender_session.hpp"
#include "sender/stream_server.hpp"

namespace tw {
namespace {

int stopped_during_start_up() {
    std::fputs("Sender stopped.\n", stdout);
    std::fflush(stdout);
    return 0;
}

// Everything the threads and callbacks share, in the order it is made. The
// view outlives the stream server, and both outlive every thread that
// reaches them: the reporter and then the session (with the capture) go
// first on every way out.
class SenderRun {
public:
    explicit SenderRun(SenderOptions options) : o_(std::move(options)) {}

    int run();

private:
    enum class Choice { chosen, stopped, cancelled, failed };
    bool choose_hub();
    void identify();
    void print_banner();
    Choice choose_device();
    bool open_servers();
    void prepare_session();
    void start_reporter();
    void run_console();
    void shut_down();

    SenderOptions o_;
    bool hub_via_mdns_ = false;
    bool hub_is_default_ = false;
    std::string uuid_, host_, lan_address_;
    AacSettings aac_;
    std::vector<DeviceInfo> devices_;
    int chosen_ = -1;
    uint32_t sample_rate_ = 0;
    uint8_t channels_ = 0;

    StatusView view_;
    std::unique_ptr<StreamServer> stream_;
    std::unique_ptr<SenderSession> session_;
    std::thread control_thread_;
    // Declared last, so destroyed (and stopped) first on every way out.
    HubReporter reporter_;
    HubReporter* active_reporter_ = nullptr;  // null without a hub or when it failed to start
};

// False when a stop came during the browse.
bool SenderRun::choose_hub() {
    if (!o_.hub.empty() || o_.hub_given) return true;
    o_.hub = browse_hub_address();
    if (!o_.hub.empty()) {
        hub_via_mdns_ = true;
    } else {
        o_.hub = "127.0.0.1:" + std::to_string(kDefaultHubPort);
        hub_is_default_ = true;
    }
    return g_running.load();
}

void SenderRun::identify() {
    // Two senders run from one folder on two ports are two endpoints.
    uuid_ = load_or_create_identity("sender", o_.port == kDefaultStreamPort ? "" : std::to_string(o_.port));
    host_ = host_label();
    if (o_.name.empty()) o_.name = host_;
    lan_address_ = primary_ipv4();
}

// The banner, then the AAC line once FFmpeg is looked for.
void SenderRun::print_banner() {
    SenderBannerFacts facts;
    facts.buffer_ms = o_.buffer_ms;
    facts.backend = audio_backend_name();
    facts.uuid = uuid_;
    facts.name = o_.name;
    facts.lan_address = lan_address_;
    facts.port = o_.port;
    facts.hub = o_.hub;
    facts.hub_via_mdns = hub_via_mdns_;
    facts.hub_is_default = hub_is_default_;
    std::fputs(sender_banner(facts).c_str(), stdout);

    aac_.ffmpeg_dir = o_.ffmpeg_dir;
    aac_.http_bind = o_.http_bind;
    aac_.port = aac_port_for(o_.port);
    aac_.ffmpeg_loaded = load_ffmpeg(o_.ffmpeg_dir);
    std::fputs(aac_banner_line(aac_.ffmpeg_loaded, o_.http_bind, lan_address_, aac_.port).c_str(), stdout);
    std::fflush(stdout);
}

// The input device from the picker, and the format it is captured in.
SenderRun::Choice SenderRun::choose_device() {
    devices_ = enumerate_capture_devices();
    if (devices_.empty()) {
        std::fputs("No input devices found.\n", stderr);
        return Choice::failed;
    }
    chosen_ = pick_device(devices_, "Select INPUT device", stdout, &g_running);
    if (chosen_ == kPickInputEnded) {
        std::fputs("No input device chosen: standard input ended before a choice was made.\n", stderr);
        return Choice::failed;
    }
    if (!g_running.load()) return Choice::stopped;
    if (chosen_ < 0) return Choice::cancelled;
    const DeviceInfo& device = devices_[static_cast<size_t>(chosen_)];

    channels_ = o_.channels;
    if (device.channels != 0) channels_ = std::min(channels_, static_cast<uint8_t>(device.channels & 0xFF));
    sample_rate_ = o_.sample_rate;
    if (device.sample_rate != 0 && device.sample_rate != sample_rate_) {
        std::fprintf(stderr, "[capture] device native rate is %u Hz; capturing at that rate instead of %u Hz\n",
                     device.sample_rate, sample_rate_);
        sample_rate_ = device.sample_rate;
    }
    return Choice::chosen;
}

// The stream server's sockets, the mDNS advertisement and, with FFmpeg, the
// AAC server. False with the message on stderr when a socket fails.
bool SenderRun::open_servers() {
    stream_ = std::make_unique<StreamServer>(o_.port, sample_rate_, channels_);
    if (!stream_->bind_control_socket()) {
        std::fprintf(stderr, "bind :%u failed \xE2\x80\x94 is port already in use?\n", static_cast<unsigned>(o_.port));
        return false;
    }
    if (!stream_->bind_audio_socket()) {
        std::fputs("audio socket open failed\n", stderr);
        return false;
    }

    mdns_advertise(o_.port, mdns_sender_label(mdns_default_label(), o_.port, kDefaultStreamPort), sample_rate_,
                   channels_);

    aac_.sample_rate = sample_rate_;
    aac_.channels = channels_;
    if (aac_.ffmpeg_loaded && !start_aac_server(aac_, *stream_)) std::fputs("Failed to start AAC HTTP server\n", stderr);
    return true;
}

// The reporter's snapshot reads the view through the stream server, so the
// view is in place before the reporter starts.
void SenderRun::prepare_session() {
    view_.skip_cursor_up = 1;
    view_.lines = 0;
    std::snprintf(view_.device, sizeof view_.device, "%s", devices_[static_cast<size_t>(chosen_)].name.c_str());
    view_.sample_rate.store(sample_rate_);
    view_.channels.store(channels_);
    stream_->set_status(&view_);

    session_ = std::make_unique<SenderSession>(g_running, *stream_, view_, create_capture);
    SenderSession& session = *session_;
    session.devices = devices_;
    session.device_status.assign(devices_.size(), std::string());
    session.input_device_index.store(chosen_);
    session.delivering_device_index.store(chosen_);
    session.uuid = uuid_;
    session.format = AudioFormat{sample_rate_, channels_, 1};
    session.buffer_frames = static_cast<uint32_t>(o_.buffer_ms * sample_rate_ / 1000u);
}

void SenderRun::start_reporter() {
    if (o_.hub.empty()) return;
    SenderSession& session = *session_;
    StreamServer& stream = *stream_;
    reporter_.aac_available.store(stream.aac_server() != nullptr);
    HubReporter::Settings settings;
    settings.role = kRoleSender;
    settings.uuid = uuid_;
    settings.hostname = host_;
    settings.name = o_.name;
    settings.port = stream.port();
    settings.snapshot_fn = [&stream] { return make_sender_snapshot(stream); };
    settings.packet_fn = [&session](const TWPacketHeader& h, const uint8_t* p, size_t n) {
        handle_hub_command(session, h, p, n);
    };
    const bool started = start_hub_reporter(reporter_, o_.hub, std::move(settings), devices_,
                                            [&session] { return session.delivering_device_index.load(); });
    if (started) {
        active_reporter_ = &reporter_;
    } else {
        std::fprintf(stderr, "warning: failed to start hub reporter for '%s'\n", terminal_safe(o_.hub).c_str());
    }
}

// The subscribers' control thread and the full-screen console, until q or a stop.
void SenderRun::run_console() {
    control_thread_ = std::thread([this] {
        platform::name_this_thread("tw-control");
        stream_->serve_subscribers(g_running);
    });
    const FullScreen screen;
    run_sender_console(*session_, aac_, active_reporter_);
}

void SenderRun::shut_down() {
    g_running.store(false);  // the control thread ends on it, also after a q
    control_thread_.join();
    if (session_->capture) session_->capture->stop();
    reporter_.stop();
    if (AacHttpServer* server = stream_->aac_server()) server->stop();
}

int SenderRun::run() {
    if (!choose_hub()) return stopped_during_start_up();
    identify();
    print_banner();
    switch (choose_device()) {
        case Choice::chosen:
            break;
        case Choice::stopped:
            return stopped_during_start_up();
        case Choice::cancelled:
            return 0;
        case Choice::failed:
            return 1;
    }
    if (!open_servers()) return 1;
    prepare_session();
    start_reporter();
    if (!start_first_capture(*session_, chosen_)) return 1;
    run_console();
    shut_down();
    std::fputs("Sender stopped.\n", stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int sender_main(int argc, char** argv) {
    const SenderCommandLine command_line =
        parse_sender_command_line(std::vector<std::string>(argv + 1, argv + argc), read_sender_environment());
    if (command_line.command == SenderCommand::version) {
        std::printf("tw_sender %s\n", TW_VERSION);
        return 0;
    }
    if (command_line.command == SenderCommand::unknown_option) {
        std::fprintf(stderr, "Unknown option: %s\n", terminal_safe(command_line.bad_option).c_str());
        std::fputs(kSenderUsage, stderr);
        return 2;
    }
    // Port 0 would bind an ephemeral port but advertise and register 0: a
    // sender no receiver can reach.
    if (command_line.options.port == 0) {
        std::fprintf(stderr, "Invalid stream port '%s': give a port from 1 to 65535\n",
                     terminal_safe(command_line.options.port_text).c_str());
        return 1;
    }

    // Before any thread starts, and before the hub browse and the picker,
    // which a stop ends.
    clear_running_on_stop_signals();
    arrange_console_restore_at_exit();
    auto run = std::make_unique<SenderRun>(command_line.options);
    return run->run();
}

}  // namespace tw
