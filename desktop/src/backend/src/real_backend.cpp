#include "backend/real_backend.hpp"

#include <system_error>
#include <thread>

#include "app_files.hpp"
#include "base/text.hpp"
#include "backend/answers.hpp"
#include "backend/wire_readers.hpp"
#include "ipc/local_ports.hpp"
#include "ipc/record_io.hpp"
#include "ipc/strict_json.hpp"
#include "os/unix_time.hpp"

namespace vorlo {

using nlohmann::json;
using nlohmann::ordered_json;

namespace backend {

ordered_json err(std::string_view code) { return ordered_json{{"code", std::string(code)}}; }

ordered_json err_with_detail(std::string_view code, std::string_view detail) {
    return ordered_json{{"code", std::string(code)}, {"detail", std::string(detail)}};
}

ordered_json err_with_owned_detail(std::string_view code, std::string detail) {
    return ordered_json{{"code", std::string(code)}, {"detail", std::move(detail)}};
}

}  // namespace backend

namespace {

std::optional<ExitCacheRecord> load_exit_cache(const std::filesystem::path& file) {
    auto text = app_files::read_small(file);
    if (!text) return std::nullopt;
    auto v = app_wire::parse_record(*text);
    if (!v) return std::nullopt;
    auto record = ExitCacheRecord::from_value(*v);
    if (!record) return std::nullopt;
    return std::move(*record);
}

// The engine port the install recorded: a non-negative integer below 65536.
std::optional<std::uint16_t> load_local_port(const std::filesystem::path& file) {
    auto text = app_files::read_small(file);
    if (!text) return std::nullopt;
    auto v = strict_json::parse(*text, strict_json::kLenient);
    if (!v || !v->is_object()) return std::nullopt;
    auto port = v->find("port");
    if (port == v->end() || !port->is_number_unsigned()) return std::nullopt;
    const auto n = port->get<std::uint64_t>();
    if (n > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(n);
}

// A built-in key that does not read leaves an empty set: nothing verifies.
TrustedKeys release_key_set(const std::optional<TrustedKeys>& given) {
    if (given) return *given;
    auto production = TrustedKeys::production();
    return production ? std::move(*production) : TrustedKeys{};
}

}  // namespace

RealBackend::RealBackend(BackendConfig config, BackendSeams seams)
    : config_(std::move(config)),
      mode_(config_.install_mode),
      seams_(std::move(seams)),
      settings_(config_.data_dir / "settings.json"),
      last_report_path_(config_.data_dir / "last-report.json"),
      release_keys_(release_key_set(config_.release_keys)),
      pulse_(std::make_shared<DaemonPulse>()),
      client_(std::make_shared<DaemonClient>(config_.socket_path, pulse_)) {
    state_.exit_cache = load_exit_cache(config_.data_dir / "exit-cache.json");
    state_.exit_cache_saved = state_.exit_cache.has_value();
    state_.local_port = load_local_port(config_.data_dir / "install.json");
    if (!seams_.unix_now) seams_.unix_now = os::unix_now;
    if (!seams_.pacer) seams_.pacer = std::make_shared<SteadyPacer>();
    if (!seams_.daemon_clock) seams_.daemon_clock = std::make_shared<SteadyDaemonClock>();
    keeper_ = mode_.daemon_keeper(config_.socket_path, seams_.daemon_clock);
    if (!seams_.keychain_probe) seams_.keychain_probe = login::keychain_has_credentials;
    if (!seams_.scan_installs) {
        // With the signature checks: their outcome is each entry's `trusted`.
        seams_.scan_installs = [](const std::filesystem::path& home) {
            return health::discover_claude_installs(home, true);
        };
    }
}

std::shared_ptr<RealBackend> RealBackend::create(BackendConfig config, BackendSeams seams) {
    std::error_code ec;
    std::filesystem::create_directories(config.data_dir, ec);  // a failure leaves the defaults
    return std::shared_ptr<RealBackend>(new RealBackend(std::move(config), std::move(seams)));
}

// The keeper, going first, ends the daemon child.
RealBackend::~RealBackend() { stop_threads(); }

void RealBackend::stop_threads() {
    quitting_.store(true);
    os::StoppableThread subscriber, worker;
    {
        std::lock_guard lock(threads_mutex_);
        subscriber = std::move(subscriber_);
        worker = std::move(update_worker_);
    }
    // Both asked first, then joined: they wind down side by side.
    subscriber.request_stop();
    worker.request_stop();
    worker.stop();
    subscriber.stop();
    // The sign-in ends through its own teardown (its tool's group killed,
    // its readers joined) when `login` goes.
    std::optional<LoginSession> login;
    {
        std::lock_guard lock(state_mutex_);
        login = std::move(state_.login);
        state_.login.reset();
    }
}

std::shared_ptr<ShellHooks> RealBackend::hooks() const {
    std::lock_guard lock(hooks_mutex_);
    return hooks_;
}

void RealBackend::start(std::shared_ptr<ShellHooks> hooks) {
    {
        std::lock_guard lock(hooks_mutex_);
        if (!hooks_) hooks_ = std::move(hooks);
    }
    keep_installed_daemon();
    ensure_subscriber();
    std::weak_ptr<RealBackend> self = weak_from_this();
    if (self.expired() || !config_.start_background_worker) return;
    std::lock_guard lock(threads_mutex_);
    if (update_worker_.running() || quitting_.load()) return;
    auto worker = os::StoppableThread::start([self = std::move(self), sleep = seams_.update_sleep](
                                                 const os::StopSignal& stop) { update::worker_thread(self, sleep, stop); });
    // Without a thread: no background checks; the app still works.
    if (worker) update_worker_ = std::move(*worker);
}

json RealBackend::state() { return state_snapshot(); }

std::string RealBackend::language() const { return language::english(settings_.language()) ? "en" : "zh-CN"; }

json RealBackend::settings() const { return settings_.to_json(); }

json RealBackend::cmd_settings_get(const json& args) const {
    if (auto k = args.find("key"); k != args.end() && k->is_string()) {
        if (auto key = setting_key::from_name(k->get_ref<const std::string&>())) {
            return json{{"key", std::string(setting_key::name(*key))}, {"value", settings_.value_of(*key)}};
        }
    }
    return settings_.to_json();
}

CallResult RealBackend::cmd_settings_set(const json& args) {
    std::optional<SettingKey> key;
    if (auto k = args.find("key"); k != args.end() && k->is_string())
        key = setting_key::from_name(k->get_ref<const std::string&>());
    if (!key) return unexpected(backend::err("UNKNOWN_SETTING"));
    const auto v = args.find("value");
    const json value = v == args.end() ? json(nullptr) : *v;
    // The rules hold ports from 1024 up only: a lower one would read as
    // allowed and never be.
    if (*key == SettingKey::AllowLocalPorts && value.is_array())
        for (const auto& p : value)
            if (p.is_number_integer() && p.get<std::int64_t>() < allow_local_ports::kLowest)
                return unexpected(backend::err_with_detail("CONFIG_INVALID", "PORT_BELOW_1024"));
    if (auto set = settings_.set(*key, value); !set) {
        // An API base of the wrong form is named as such; any other refusal
        // is a value of the wrong type.
        if (set.error() == "API_BASE_INVALID") return unexpected(backend::err("API_BASE_INVALID"));
        return unexpected(backend::err_with_detail("UNKNOWN_SETTING", "TYPE"));
    }
    switch (*key) {
        case SettingKey::Language:
        case SettingKey::PreferredSurface: emit("state:changed", fetch_state()); break;
        case SettingKey::Autostart:
            if (auto h = hooks()) h->apply_autostart(value == json(true));
            break;
        case SettingKey::TrayColorIcons: emit_state_changed(); break;
        case SettingKey::AllowLocalPorts:
        case SettingKey::CustomApiBase: {
            {
                auto st = lock_state();
                (*key == SettingKey::AllowLocalPorts ? st->ports_saved : st->api_base_saved) = true;
            }
            return apply_install_settings();
        }
        case SettingKey::EnhancedProtection: break;  // the daemon is not told; the install reads them
    }
    return json{{"ok", true}, {"error_code", nullptr}};
}

json RealBackend::apply_install_settings() {
    const auto s = settings_.snapshot();
    json ports = json::array();
    for (auto p : s.allow_local_ports)
        if (allow_local_ports::holds(p)) ports.push_back(p);
    const bool own_base = s.custom_api_base && !text::trim_unicode(*s.custom_api_base).empty();
    const json args{{"allow_local_ports", ports}, {"api_base", own_base ? json(*s.custom_api_base) : json(nullptr)}};

    using Outcome = InstallSettingsApply::Outcome;
    // Recorded before the answer goes back, and shown: the page reads where
    // the settings stand from the state, also after Settings is reopened.
    auto fared = [&](InstallSettingsApply outcome, json answer) {
        lock_state()->install_settings = std::move(outcome);
        emit_state_changed();
        return answer;
    };
    auto not_applied = [](json failure) {
        failure["applied"] = false;
        return failure;
    };
    const json for_install{{"applied", false}, {"error_code", nullptr}, {"ok", true}};
    if (!DaemonClient::connect(config_.socket_path)) {
        // Nothing installed: the install is given both when it runs.
        if (!mode_.daemon_installed()) return fared({Outcome::ForInstall, {}, {}}, for_install);
        // The rules the daemon loaded stand; only the service is away, and
        // it is given the settings when it answers again.
        return fared({Outcome::Waiting, {}, {}}, not_applied(answer::failure("DAEMON_NOT_RUNNING", "SOCKET_UNAVAILABLE")));
    }
    auto answer = daemon_call(Command::SettingsApply, args, std::chrono::seconds(30));
    if (answer) return fared({Outcome::Taken, {}, {}}, json{{"applied", true}, {"error_code", nullptr}, {"ok", true}});
    const auto& e = answer.error();
    if (e.kind == DaemonError::Kind::Rpc && e.rpc.detail == "NOT_INSTALLED")
        return fared({Outcome::ForInstall, {}, {}}, for_install);
    json failure = not_applied(json::parse(answer::daemon_failure(e).dump()));
    if (e.kind != DaemonError::Kind::Rpc) return fared({Outcome::Waiting, {}, {}}, std::move(failure));
    return fared({Outcome::Refused, std::string(to_string(e.rpc.code)), e.rpc.detail.value_or("")}, std::move(failure));
}

Result<json, DaemonError> RealBackend::daemon_call(Command cmd, json args, std::chrono::seconds read_timeout,
                                                   bool once) {
    if (!args.is_object()) args = json::object();
    args["lang"] = language();
    auto outcome = client_->call(rpc::command_name(cmd), std::move(args), read_timeout, once);
    // Taken only after the client's lock is released.
    if (!outcome) note_failure(outcome.error());
    if (state_due_.load() || settings_due_.load()) run_due();
    return outcome;
}

void RealBackend::note_failure(const DaemonError& e) {
    // A read that ran out says the daemon is down only when the event
    // connection does not hear it either: a daemon busy with a long command
    // still answers there.
    const bool heard = pulse_->heard() == DaemonPulse::Heard::Answering;
    if (e.kind == DaemonError::Kind::SocketUnavailable || e.kind == DaemonError::Kind::NotAnswering ||
        (e.kind == DaemonError::Kind::Timeout && !heard))
        lock_state()->daemon_up = false;
}

ordered_json RealBackend::daemon_call_json(Command cmd, json args, std::chrono::seconds read_timeout,
                                           const ordered_json& extra) {
    auto outcome = daemon_call(cmd, std::move(args), read_timeout);
    if (outcome) return std::move(*outcome);
    ordered_json out = answer::daemon_failure(outcome.error());
    if (extra.is_object()) {
        for (auto it = extra.begin(); it != extra.end(); ++it) out[it.key()] = it.value();
    }
    return out;
}

}  // namespace vorlo
