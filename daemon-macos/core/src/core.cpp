/*
 * Sets up the daemon's shared core from its options and holds the small helpers the other parts
 * call on it. The constructor fills in defaults for the clock, process table and release keys that
 * a caller left out. Log lines and the gateway's recorded steps end in one log file, while
 * progress is both kept as pending and sent to the event hub.
 */
#include "daemon-macos/core/core.hpp"

namespace vorlo {

Core::Core(Sys sys_in, Layout layout_in, const DaemonOptions& options, std::shared_ptr<EventHub> hub_in,
           std::shared_ptr<FileLog> log_in, std::filesystem::path sing_box_in, SingBoxVersion version)
    : sing_box(std::move(sing_box_in)),
      sing_box_version(version),
      engine_backoff(options.engine_backoff),
      probe_interval_secs(options.probe_interval_secs),
      state_event_gap(options.state_event_gap),
      lang(options.lang),
      sys(std::move(sys_in)),
      layout(std::move(layout_in)),
      patrol(std::make_unique<PollingWatcher>(), options.patrol_min_gap, options.patrol_full_every),
      relaunch_grace(options.relaunch_grace),
      clock(options.clock),
      monotonic(options.monotonic ? options.monotonic : [] { return MonoClock::now(); }),
      network(options.network),
      processes(options.processes ? options.processes : std::make_shared<procs::SystemProcesses>()),
      hub(std::move(hub_in)),
      log_file(std::move(log_in)) {
    // Keys given in the options win. If there are none and the built-in set cannot be had either,
    // release_keys keeps its initial value.
    if (options.release_keys) {
        release_keys = *options.release_keys;
    } else if (auto built_in = TrustedKeys::production()) {
        release_keys = std::move(*built_in);
    }
    started_at = now();
}

void Core::log(std::string text) { log_file->line(text); }

ManagedValues Core::managed_values(std::string api_base) const {
    // Needs a receipt, which is read unchecked. With the fence off the settings are direct,
    // otherwise they lead through the receipt's port.
    return ManagedValues{layout.libexec_dir(), std::move(api_base), receipt->port, !fence.enabled};
}

Result<void, Fail> Core::write_managed_settings() {
    VORLO_TRY_VOID(managed::write_fragment(sys, layout, managed_values(managed::recorded_api_base(sys, layout))));
    return {};
}

void Core::drain_steps() {
    for (const auto& step : sys.take_steps()) log_file->line("step: " + step);
}

void Core::set_receipt(std::optional<Receipt> loaded) {
    receipt = std::move(loaded);
    // The gate exists only when the daemon made its own peer policy; it learns the install group
    // here, as soon as a receipt is known.
    if (receipt && peer_gate) peer_gate->set_install_gid(receipt->gid);
}

void Core::emit_progress(ProgressStep step) {
    const ProgressStepRow& row = progress::step_row(step);
    pending = Pending{row.op, std::string(row.text), row.percent};
    // Sorted keys give the order op, percent, text.
    hub->emit("progress", {{"op", wire::name_of(row.op)}, {"percent", row.percent}, {"text", row.text}});
}

namespace daemon {

RpcError internal(const Fail& fail) { return RpcError{ErrorCode::DaemonNotRunning, fail.display()}; }

Language lang_of(const nlohmann::json& args, Language fallback) {
    if (!args.is_object()) return fallback;
    auto it = args.find("lang");
    if (it == args.end() || !it->is_string()) return fallback;
    // A missing, non-string or unknown language falls back rather than failing the command.
    return language::from_name(it->get_ref<const std::string&>()).value_or(fallback);
}

}  // namespace daemon
}  // namespace vorlo
