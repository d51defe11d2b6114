// The background update worker: a check right after start and then daily,
// with the newer release's package downloaded ahead. It never installs, never
// keeps the backend alive while it sleeps, and ends when the backend quits.
#include <algorithm>
#include <optional>

#include "backend/answers.hpp"
#include "backend/real_backend.hpp"
#include "backend/update.hpp"
#include "os/thread_name.hpp"

namespace vorlo::update {

using nlohmann::json;

namespace {

// One pass; answers how long to wait before the next, or nothing when the
// backend began quitting meanwhile (nothing of the pass cut short is kept).
std::optional<std::chrono::seconds> one_pass(RealBackend& b) {
    const UpdateCheck checked = check(b);
    if (b.quitting().load()) return std::nullopt;
    bool retry = checked.reason && checked.reason->starts_with("FETCH:");
    const UpdateCheck copy = b.lock_state()->update_check;

    if (copy.available && !copy.download) {
        auto got = download(updates_dir(b), copy, {}, download_options(b));
        if (b.quitting().load()) return std::nullopt;
        if (!got) {
            cache_put(b, "download", json{{"error", got.error()}, {"ok", false}});
            note_download_failure(b, copy, got.error());
            retry = true;
        } else {
            cache_put(b, "download", json{{"ok", true}, {"version", answer::optional_text_value(copy.version)}});
            {
                auto st = b.lock_state();
                if (st->update_check.version == copy.version) st->update_check.download = *got;
            }
            b.emit_state_changed();
        }
    } else {
        cache_put(b, "download", json{{"skipped", copy.available ? "ALREADY" : "NO_UPDATE"}});
    }
    return retry ? kRetrySoon : kNextDay;
}

}  // namespace

void background_worker(std::weak_ptr<RealBackend> weak, const os::StopSignal& stop, const Sleeper& sleep) {
    // The wait the last pass asked for, while an offered release waits for
    // a daemon to weigh it in shorter steps.
    std::optional<std::chrono::seconds> unweighed;
    for (;;) {
        if (stop.requested()) return;
        std::optional<std::chrono::seconds> wait;
        {
            const auto backend = weak.lock();
            if (!backend) return;
            if (unweighed && !weigh(*backend)) {
                wait = std::min(kAskDaemonSoon, *unweighed);
                *unweighed -= *wait;
                if (unweighed->count() == 0) unweighed.reset();
            } else if (unweighed) {
                wait = *unweighed;
                unweighed.reset();
            } else {
                wait = one_pass(*backend);
                if (wait && !weigh(*backend)) {
                    unweighed = *wait - kAskDaemonSoon;
                    wait = kAskDaemonSoon;
                }
            }
            if (backend->quitting().load()) return;
        }  // the strong reference goes before the sleep
        if (!wait || stop.requested()) return;
        if (sleep) {
            sleep(*wait, stop);
        } else {
            stop.wait_for(*wait);
        }
    }
}

void worker_thread(std::weak_ptr<RealBackend> backend, const Sleeper& sleep, const os::StopSignal& stop) {
    // Linux keeps 15 bytes of a thread name; name_thread cuts it there.
    os::name_thread("brenmoor-background");
    try {
        background_worker(std::move(backend), stop, sleep);
    } catch (const std::exception&) {
        // Out of memory or threads: the app goes on without background checks.
    }
}

}  // namespace vorlo::update
