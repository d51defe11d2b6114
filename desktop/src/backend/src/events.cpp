// The subscriber thread, the mapping of daemon events to interface events,
// and the backend's emitters.
#include "backend/events.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "backend/daemon_client.hpp"
#include "backend/real_backend.hpp"
#include "backend/wire_readers.hpp"
#include "core/copy.hpp"
#include "ipc/frames.hpp"
#include "ipc/progress_steps.hpp"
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
constexpr auto kSubscribeTimeout = 30s;
constexpr auto kEventReadTimeout = 5s;  // how often the stop flag is looked at while subscribed
constexpr auto kStateGetTimeout = 30s;

enum class Ready { Yes, No, Stopped };

// Waits until `fd` has bytes (or its end) to read, up to `limit`, looking at
// the stop flag every kStopCheck, so an app that quits is not held up by a
// quiet daemon.
Ready wait_readable(int fd, std::chrono::milliseconds limit, const std::atomic<bool>& stop) {
    const auto deadline = os::Deadline::after(limit);
    for (;;) {
        if (stop.load()) return Ready::Stopped;
        pollfd p{fd, POLLIN, 0};
        const int slice = std::min(deadline.poll_timeout(), static_cast<int>(kStopCheck.count()));
        const int n = ::poll(&p, 1, slice < 0 ? static_cast<int>(kStopCheck.count()) : slice);
        if (n > 0) return Ready::Yes;
        if (n < 0 && errno != EINTR) return Ready::Yes;  // the read reports it
        if (deadline.passed()) return Ready::No;
    }
}

// Sends "subscribe" (id 0, no `lang`) and waits for its answer, skipping
// other frames. Only an answer with ok true is an accepted subscription.
bool subscribe(int fd, const std::atomic<bool>& stop) {
    const auto deadline = os::Deadline::after(DaemonClient::kSendTimeout);
    if (!rpc::write_frame(fd, Request{0, "subscribe", json::object()}, deadline)) return false;
    for (;;) {
        if (wait_readable(fd, kSubscribeTimeout, stop) != Ready::Yes) return false;
        auto frame = app_wire::read_frame(fd, os::Deadline::after(kSubscribeTimeout));
        if (!frame) return false;
        const Response* r = frame->response();
        if (r && r->id == 0) return r->ok;
    }
}

// Reads events until the stream breaks (false) or the stop flag is seen
// (true).
bool relay_events(int fd, DaemonEvents& events, const std::atomic<bool>& stop) {
    for (;;) {
        const Ready ready = wait_readable(fd, kEventReadTimeout, stop);
        if (ready == Ready::Stopped) return true;
        if (ready == Ready::No) continue;  // a quiet stream only means no event
        auto frame = app_wire::read_frame(fd, os::Deadline::after(kEventReadTimeout));
        if (frame) {
            if (const EventFrame* e = frame->event()) events.on_event(e->event, e->payload);
            continue;
        }
        // A quiet stream only means no event; a frame cut off by the
        // deadline leaves the stream out of step, so that one ends it.
        if (frame.error().kind == FrameError::Kind::TimedOut && !frame.error().started) continue;
        return false;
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
                    Pacer& pacer) {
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
        bool accepted = false;
        if (auto fd = DaemonClient::connect(socket_path)) {
            accepted = subscribe(fd->get(), stop);
            if (stop.load()) return;
            if (accepted) {
                lost = false;
                events.on_connected();
                const auto since = pacer.now();
                if (relay_events(fd->get(), events, stop)) return;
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
        State chosen = std::move(*pushed);
        // The daemon pushes its own language; English texts need a fresh ask.
        if (english(*b)) {
            if (auto asked = b->daemon_call(Command::StateGet, json::object(), kStateGetTimeout)) {
                if (auto st = app_wire::read_state(*asked)) chosen = std::move(*st);
            }
        }
        b->remember_state(chosen);
        b->emit("state:changed", b->state_snapshot(std::move(chosen)));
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
    auto b = backend_.lock();
    if (!b) return;
    b->lock_state()->daemon_up = true;
    b->emit("state:changed", b->fetch_state());
}

void BackendEvents::on_disconnected(bool lost) {
    auto b = backend_.lock();
    if (!b) return;
    {
        auto st = b->lock_state();
        st->daemon_up = false;
        st->cached_state.reset();
    }
    if (lost) b->emit_state_changed();
}

void RealBackend::ensure_subscriber() {
    std::weak_ptr<RealBackend> self = weak_from_this();
    std::lock_guard lock(threads_mutex_);
    if (subscriber_.running() || self.expired() || quitting_.load()) return;
    auto started = os::StoppableThread::start(
        [events = BackendEvents(self), path = config_.socket_path, pacer = seams_.pacer](const os::StopSignal& stop) mutable {
            os::name_thread("brenmoor-daemon-events");
            run_subscriber(path, events, stop.flag(), *pacer);
        });
    if (!started) {
        std::fputs("spawn subscriber thread\n", stderr);
        std::abort();
    }
    subscriber_ = std::move(*started);
}

void RealBackend::emit(std::string_view event, const json& payload) {
    if (auto h = hooks()) h->emit(event, payload);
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
