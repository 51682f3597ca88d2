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
    SenderOptions options = command_line.options;
    // Port 0 would bind an ephemeral port but advertise and register 0: a
    // sender no receiver can reach.
    if (options.port == 0) {
        std::fprintf(stderr, "Invalid stream port '%s': give a port from 1 to 65535\n",
                     terminal_safe(options.port_text).c_str());
        return 1;
    }

    // Before any thread starts, and before the hub browse and the picker,
    // which a stop ends.
    clear_running_on_stop_signals();
    arrange_console_restore_at_exit();

    bool hub_via_mdns = false;
    bool hub_is_default = false;
    if (options.hub.empty() && !options.hub_given) {
        options.hub = browse_hub_address();
        if (!options.hub.empty()) {
            hub_via_mdns = true;
        } else {
            options.hub = "127.0.0.1:" + std::to_string(kDefaultHubPort);
            hub_is_default = true;
        }
        if (!g_running.load()) return stopped_during_start_up();
    }

    // Two senders run from one folder on two ports are two endpoints.
    const std::string uuid =
        load_or_create_identity("sender", options.port == kDefaultStreamPort ? "" : std::to_string(options.port));
    const std::string host = host_label();
    if (options.name.empty()) options.name = host;
    const std::string lan_address = primary_ipv4();

    SenderBannerFacts facts;
    facts.buffer_ms = options.buffer_ms;
    facts.backend = audio_backend_name();
    facts.uuid = uuid;
    facts.name = options.name;
    facts.lan_address = lan_address;
    facts.port = options.port;
    facts.hub = options.hub;
    facts.hub_via_mdns = hub_via_mdns;
    facts.hub_is_default = hub_is_default;
    std::fputs(sender_banner(facts).c_str(), stdout);

    const uint16_t aac_port = aac_port_for(options.port);
    AacSettings aac;
    aac.ffmpeg_dir = options.ffmpeg_dir;
    aac.http_bind = options.http_bind;
    aac.port = aac_port;
    aac.ffmpeg_loaded = load_ffmpeg(options.ffmpeg_dir);
    std::fputs(aac_banner_line(aac.ffmpeg_loaded, options.http_bind, lan_address, aac_port).c_str(), stdout);
    std::fflush(stdout);

    std::vector<DeviceInfo> devices = enumerate_capture_devices();
    if (devices.empty()) {
        std::fputs("No input devices found.\n", stderr);
        return 1;
    }
    const int chosen = pick_device(devices, "Select INPUT device", stdout, &g_running);
    if (chosen == kPickInputEnded) {
        std::fputs("No input device chosen: standard input ended before a choice was made.\n", stderr);
        return 1;
    }
    if (!g_running.load()) return stopped_during_start_up();
    if (chosen < 0) return 0;
    const DeviceInfo& device = devices[static_cast<size_t>(chosen)];

    uint8_t channels = options.channels;
    if (device.channels != 0) channels = std::min(channels, static_cast<uint8_t>(device.channels & 0xFF));
    uint32_t sample_rate = options.sample_rate;
    if (device.sample_rate != 0 && device.sample_rate != sample_rate) {
        std::fprintf(stderr, "[capture] device native rate is %u Hz; capturing at that rate instead of %u Hz\n",
                     device.sample_rate, sample_rate);
        sample_rate = device.sample_rate;
    }

    // The view outlives the stream server, and both outlive every thread that
    // reaches them: the session (with the capture) and then the reporter go
    // first on every way out.
    StatusView view;
    StreamServer stream(options.port, sample_rate, channels);
    if (!stream.bind_control_socket()) {
        std::fprintf(stderr, "bind :%u failed \xE2\x80\x94 is port already in use?\n",
                     static_cast<unsigned>(options.port));
        return 1;
    }
    if (!stream.bind_audio_socket()) {
        std::fputs("audio socket open failed\n", stderr);
        return 1;
    }

    mdns_advertise(options.port, mdns_sender_label(mdns_default_label(), options.port, kDefaultStreamPort), sample_rate,
                   channels);

    aac.sample_rate = sample_rate;
    aac.channels = channels;
    if (aac.ffmpeg_loaded) {
        auto server = std::make_unique<AacHttpServer>();
        if (server->start(aac_port, sample_rate, channels, options.http_bind)) {
            stream.set_aac_server(std::move(server));
        } else {
            std::fputs("Failed to start AAC HTTP server\n", stderr);
        }
    }

    // The reporter's snapshot reads the view through the stream server, so
    // the view is in place before the reporter starts.
    view.skip_cursor_up = 1;
    view.lines = 0;
    std::snprintf(view.title, sizeof view.title, "Tidewhistler SENDER  |  waiting for receiver on :%u",
                  static_cast<unsigned>(options.port));
    std::snprintf(view.device, sizeof view.device, "%s", device.name.c_str());
    view.sample_rate.store(sample_rate);
    view.channels.store(channels);
    stream.set_status(&view);

    SenderSession session(g_running, stream, view, create_capture);
    session.devices = devices;
    session.device_status.assign(devices.size(), std::string());
    session.input_device_index.store(chosen);
    session.delivering_device_index.store(chosen);
    session.uuid = uuid;
    session.format = AudioFormat{sample_rate, channels, 1};
    session.buffer_frames = static_cast<uint32_t>(options.buffer_ms * sample_rate / 1000u);

    // Declared last, so destroyed (and stopped) first on every way out.
    HubReporter reporter;
    HubReporter* active_reporter = nullptr;
    if (!options.hub.empty()) {
        reporter.aac_available.store(stream.aac_server() != nullptr);
        HubReporter::Settings settings;
        settings.role = kRoleSender;
        settings.uuid = uuid;
        settings.hostname = host;
        settings.name = options.name;
        settings.port = stream.port();
        settings.snapshot_fn = [&stream] { return make_sender_snapshot(stream); };
        settings.packet_fn = [&session](const TWPacketHeader& h, const uint8_t* p, size_t n) {
            handle_hub_command(session, h, p, n);
        };
        const bool started = start_hub_reporter(reporter, options.hub, std::move(settings), devices,
                                                [&session] { return session.delivering_device_index.load(); });
        if (started) {
            active_reporter = &reporter;
        } else {
            std::fprintf(stderr, "warning: failed to start hub reporter for '%s'\n",
                         terminal_safe(options.hub).c_str());
        }
    }

    if (!start_first_capture(session, chosen)) return 1;

    std::thread control_thread([&stream] {
        platform::name_this_thread("tw-control");
        stream.serve_subscribers(g_running);
    });

    {
        const FullScreen screen;
        run_sender_console(session, aac, active_reporter);
    }
    g_running.store(false);  // the control thread ends on it, also after a q
    control_thread.join();
    if (session.capture) session.capture->stop();
    reporter.stop();
    if (AacHttpServer* server = stream.aac_server()) server->stop();
    std::fputs("Sender stopped.\n", stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace tw
