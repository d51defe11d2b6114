// The subscriber thread (with its question to a quiet daemon), the mapping
// of daemon events to interface events, what the backend does as the daemon
// comes, goes and falls silent, and the backend's emitters.
#include "backend/events.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>

#include "backend/daemon_client.hpp"
#include "backend/real_backend.hpp"
#include "backend/wire_readers.hpp"
#include "core/copy.hpp"
#include "ipc/frames.hpp"
#include "ipc/progress_steps.hpp"
#include "os/io.hpp"
#include "os/thread_name.hpp"
#include "texts/translate.hpp"

namespace vorlo {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kStopCheck = 200ms;
constexpr auto kFirstPause = 2s;
constexpr auto kPauseCap = 5s;  // doubled: at most 10 s between attempts
// A subscription made again at once after a loss and lost within this too:
// the daemon keeps closing it, and the loss is told.
constexpr std::chrono::milliseconds kResubscribeGap = 1s;

enum class Ready { Yes, No, Stopped };

// Waits until `fd` has bytes (or its end) to read, up to `deadline`,
// looking at the stop flag every kStopCheck, so an app that quits is not
// held up by a quiet daemon.
Ready wait_readable(int fd, os::Deadline deadline, const std::atomic<bool>& stop) {
    switch (os::wait_readable(fd, deadline, kStopCheck, [&] { return !stop.load(); })) {
        case os::Readable::Ready: return Ready::Yes;
        case os::Readable::TimedOut: return Ready::No;
        case os::Readable::CalledOff: break;
    }
    return Ready::Stopped;
}

// "subscribe" with `id`: the subscription itself (id 0), and the question put
// to a daemon that has been quiet (ids from 1). The daemon's connection
// thread answers a second "subscribe" at once, never waiting behind a command
// it runs, so a busy daemon answers and only a stopped or hung one does not.
bool ask(int fd, std::uint64_t id) {
    return rpc::write_frame(fd, Request{id, "subscribe", json::object()},
                            os::Deadline::after(DaemonClient::kSendTimeout))
        .ok();
}

enum class Subscribed { Yes, No, Stopped };

// Sends "subscribe" (id 0, no `lang`) and waits for its answer, skipping
// other frames. Only an answer with ok true is an accepted subscription. An
// answer that does not come within the answer wait tells the daemon silent,
// and is waited for on: a stopped daemon answers once it runs again.
Subscribed subscribe(int fd, DaemonEvents& events, const std::atomic<bool>& stop, const SubscriberTimes& times) {
    if (!ask(fd, 0)) return Subscribed::No;
    bool told = false;
    for (;;) {
        const Ready ready = wait_readable(fd, told ? os::Deadline::never() : os::Deadline::after(times.answer_wait), stop);
        if (ready == Ready::Stopped) return Subscribed::Stopped;
        if (ready == Ready::No) {
            events.on_silent();
            told = true;
            continue;
        }
        auto frame = app_wire::read_frame(fd, os::Deadline::after(times.answer_wait));
        if (!frame) return Subscribed::No;
        const Response* r = frame->response();
        if (r && r->id == 0) return r->ok ? Subscribed::Yes : Subscribed::No;
    }
}

// Reads events until the stream breaks (false) or the stop flag is seen
// (true). A stream quiet for `quiet` gets the question; no answer within the
// answer wait tells the daemon silent, and the next frame that arrives tells
// it answering again.
bool relay_events(int fd, DaemonEvents& events, const std::atomic<bool>& stop, const SubscriberTimes& times) {
    std::uint64_t next_id = 1;
    std::uint64_t asked = 0;  // the question still unanswered; 0: none
    bool silent = false;
    for (;;) {
        const os::Deadline until =
            silent ? os::Deadline::never() : os::Deadline::after(asked != 0 ? times.answer_wait : times.quiet);
        const Ready ready = wait_readable(fd, until, stop);
        if (ready == Ready::Stopped) return true;
        if (ready == Ready::No) {
            if (asked == 0) {
                if (!ask(fd, next_id)) return false;
                asked = next_id++;
            } else {
                events.on_silent();
                silent = true;
            }
            continue;
        }
        auto frame = app_wire::read_frame(fd, os::Deadline::after(times.answer_wait));
        if (!frame) {
            // Nothing of a frame yet is no frame; a frame cut off by the
            // deadline leaves the stream out of step, so that one ends it.
            if (frame.error().kind == FrameError::Kind::TimedOut && !frame.error().started) continue;
            return false;
        }
        if (silent) {
            silent = false;
            events.on_answering();
        }
        if (const EventFrame* e = frame->event()) {
            events.on_event(e->event, e->payload);
        } else if (const Response* r = frame->response(); r && asked != 0 && r->id == asked) {
            asked = 0;
        }
    }
}

bool english(RealBackend& b) { return language::english(b.settings_store().language()); }

// The daemon's progress texts are fixed Chinese on the wire; each step is
// known by its operation and percent in the table the daemon emits from, and
// shown in the interface language.
std::optional<std::string_view> daemon_step_key(const json& payload) {
    const auto op = payload.find("op");
    const auto percent = payload.find("percent");
    if (op == payload.end() || !op->is_string() || percent == payload.end() || !percent->is_number_integer())
        return std::nullopt;
    const ProgressStepRow* step = progress::find_step(op->get_ref<const std::string&>(), percent->get<std::int64_t>());
    if (!step) return std::nullopt;
    return step->key;
}

// A step the table does not know (a newer daemon's) keeps its Chinese text
// only for a Chinese interface; an empty one lets the page say its own.
json daemon_progress(RealBackend& b, const json& payload) {
    if (!payload.is_object()) return payload;
    json out = payload;
    if (auto key = daemon_step_key(payload)) {
        out["text"] = copy::translate(b.language(), *key);
    } else if (english(b)) {
        out["text"] = "";
    }
    return out;
}

std::optional<ErrorCode> daemon_error_code(const json& payload) {
    if (!payload.is_object()) return std::nullopt;
    const auto code = payload.find("code");
    if (code == payload.end() || !code->is_string()) return std::nullopt;
    return error_code_from_name(code->get_ref<const std::string&>());
}

}  // namespace

bool Pacer::pause(std::chrono::milliseconds total, const std::atomic<bool>& stop) {
    const auto end = now() + total;
    for (;;) {
        if (stop.load()) return false;
        const auto at = now();
        if (at >= end) return true;
        sleep(std::min<std::chrono::milliseconds>(kStopCheck, std::chrono::ceil<std::chrono::milliseconds>(end - at)));
    }
}

std::chrono::steady_clock::time_point SteadyPacer::now() { return std::chrono::steady_clock::now(); }

void SteadyPacer::sleep(std::chrono::milliseconds step) { std::this_thread::sleep_for(step); }

void run_subscriber(const std::filesystem::path& socket_path, DaemonEvents& events, const std::atomic<bool>& stop,
                    Pacer& pacer, const SubscriberTimes& times) {
    if (stop.load()) return;
    // Set once: the pause grows across failed attempts, and only the very
    // first failure tells the backend.
    std::chrono::milliseconds pause = kFirstPause;
    bool first_attempt = true;
    // An accepted subscription was lost and the backend not yet told: the
    // daemon may have closed it to make room, or be back already.
    bool lost = false;
    // The subscription being made is the one made at once after a loss.
    bool again = false;
    for (;;) {
        if (auto fd = DaemonClient::connect(socket_path)) {
            const Subscribed subscribed = subscribe(fd->get(), events, stop, times);
            if (subscribed == Subscribed::Stopped || stop.load()) return;
            if (subscribed == Subscribed::Yes) {
                lost = false;
                events.on_connected();
                const auto since = pacer.now();
                if (relay_events(fd->get(), events, stop, times)) return;
                pause = kFirstPause;
                lost = true;
                // Subscribed again at once, before the daemon is said to be
                // down; unless the one made so is lost within a second too,
                // from a daemon that keeps closing it, which is then told
                // and waited for as any failed attempt.
                const bool lost_again_at_once = again && pacer.now() - since < kResubscribeGap;
                again = !lost_again_at_once;
                if (!lost_again_at_once) continue;
            }
        }
        again = false;
        if (lost) {
            events.on_disconnected(true);
            lost = false;
        } else if (first_attempt) {
            events.on_disconnected(false);
        }
        if (!pacer.pause(pause, stop)) return;
        pause = 2 * std::min<std::chrono::milliseconds>(pause, kPauseCap);
        first_attempt = false;
        if (stop.load()) return;
    }
}

void BackendEvents::on_event(std::string_view name, const json& payload) {
    auto b = backend_.lock();
    if (!b) return;
    if (name == "state.changed") {
        auto pushed = app_wire::read_state(payload);
        if (!pushed) return;
        // The daemon pushes its own language; English texts need a fresh
        // ask, the pushed state standing in should that fail.
        if (english(*b)) {
            b->show_daemon_state(std::move(*pushed));
            return;
        }
        const std::uint64_t seq = b->remember_state(*pushed);
        b->emit("state:changed", b->state_snapshot(std::move(*pushed), seq));
    } else if (name == "progress") {
        b->emit("progress", daemon_progress(*b, payload));
    } else if (name == "error") {
        // The daemon makes its events in its default language from the shared
        // error texts; the code gives them again in the interface language.
        const auto code = daemon_error_code(payload);
        if (code) {
            b->emit_error(*code);
        } else if (english(*b)) {
            b->emit_error(ErrorCode::InternalError);
        } else {
            b->emit("error", payload);
        }
    } else if (name == "consent.required") {
        b->emit("consent:required", payload);
    }
}

void BackendEvents::on_connected() {
    if (auto b = backend_.lock()) b->daemon_answering();
}

void BackendEvents::on_answering() {
    if (auto b = backend_.lock()) b->daemon_answering();
}

void BackendEvents::on_silent() {
    if (auto b = backend_.lock()) b->daemon_silent();
}

void BackendEvents::on_disconnected(bool lost) {
    auto b = backend_.lock();
    if (!b) return;
    b->pulse().set(DaemonPulse::Heard::Unknown);
    {
        auto st = b->lock_state();
        st->daemon_up = false;
        st->cached_state.reset();
    }
    if (lost) b->emit_state_changed();
}

void RealBackend::daemon_answering() {
    pulse_->set(DaemonPulse::Heard::Answering);
    {
        auto st = lock_state();
        st->daemon_up = true;
        // Saved while the daemon did not answer: handed over now.
        if (st->install_settings && st->install_settings->outcome == InstallSettingsApply::Outcome::Waiting)
            settings_due_.store(true);
    }
    show_daemon_state();
}

void RealBackend::daemon_silent() {
    pulse_->set(DaemonPulse::Heard::Silent);
    // What it said last may still hold: the offline state names what it
    // knew (a window that may still be open) and claims nothing else.
    lock_state()->daemon_up = false;
    emit_state_changed();
}

void RealBackend::show_daemon_state(std::optional<State> pushed) {
    state_due_.store(true);
    json args{{"lang", language()}};
    auto asked = client_->call_if_free(rpc::command_name(Command::StateGet), std::move(args), DaemonClient::kStateWait);
    // The request holding the connection asks when it ends.
    if (!asked) return;
    state_due_.store(false);
    if (!*asked) note_failure(asked->error());
    std::optional<State> chosen;
    if (*asked) {
        if (auto st = app_wire::read_state(**asked)) chosen = std::move(*st);
    }
    if (!chosen) chosen = std::move(pushed);
    if (chosen) {
        const std::uint64_t seq = remember_state(*chosen);
        emit("state:changed", state_snapshot(std::move(*chosen), seq));
    } else {
        emit_state_changed();
    }
    // The connection was free a moment ago: what else waited for it goes now.
    run_due();
}

void RealBackend::run_due() {
    if (settings_due_.exchange(false)) apply_install_settings();
    if (state_due_.exchange(false)) emit("state:changed", fetch_state());
}

void RealBackend::ensure_subscriber() {
    std::weak_ptr<RealBackend> self = weak_from_this();
    std::lock_guard lock(threads_mutex_);
    if (subscriber_.running() || self.expired() || quitting_.load()) return;
    auto started = os::StoppableThread::start(
        [events = BackendEvents(self), path = config_.socket_path, pacer = seams_.pacer,
         times = seams_.subscriber_times](const os::StopSignal& stop) mutable {
            os::name_thread("brenmoor-daemon-events");
            run_subscriber(path, events, stop.flag(), *pacer, times);
        });
    if (!started) {
        std::fputs("spawn subscriber thread\n", stderr);
        std::abort();
    }
    subscriber_ = std::move(*started);
}

void RealBackend::emit(std::string_view event, const json& payload) {
    auto h = hooks();
    if (!h) return;
    if (event != "state:changed") {
        h->emit(event, payload);
        return;
    }
    // Snapshots are built on several threads at once; one built before a
    // snapshot already sent is older than it and is dropped unless it says
    // the same, so that neither the page nor the tray goes back to a state
    // that no longer holds.
    std::uint64_t seq = 0;
    json content = payload;
    if (content.is_object()) {
        if (auto n = content.find("seq"); n != content.end() && n->is_number_unsigned()) seq = n->get<std::uint64_t>();
        content.erase("seq");
    }
    std::lock_guard lock(emit_mutex_);
    if (seq != 0) {
        if (seq < emitted_seq_ && content != emitted_state_) return;
        emitted_seq_ = std::max(emitted_seq_, seq);
        emitted_state_ = std::move(content);
    }
    h->emit(event, payload);
}

void RealBackend::emit_consent(std::string_view kind, std::string_view text) {
    emit("consent:required", json{{"kind", std::string(kind)}, {"text", std::string(text)}});
}

void RealBackend::progress(std::string_view op, std::uint8_t percent, std::string_view text) {
    {
        auto st = lock_state();
        const auto long_op = wire::from_name<LongOp>(op);
        if (percent < 100 && long_op) {
            st->pending = Pending{*long_op, std::string(text), percent};
        } else {
            st->pending.reset();
        }
    }
    emit("progress", json{{"op", std::string(op)}, {"percent", percent}, {"text", std::string(text)}});
}

void RealBackend::emit_state_changed() { emit("state:changed", state_snapshot()); }

void RealBackend::emit_error(ErrorCode code, std::optional<Action> action) {
    const Language lang = english(*this) ? Language::En : Language::ZhCn;
    const copy::ErrorCopy& row = copy::error_copy(code);
    if (!action) action = row.action_in(lang);
    emit("error", ErrorEvent::make(code, row.headline(lang), row.detail(lang), std::move(action)).to_value());
}

}  // namespace vorlo
