#pragma once
// The event connection: a thread that subscribes to the daemon, relays its
// events and notices when the daemon comes and goes, and the backend's side
// of those callbacks.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorlo {

class RealBackend;

// What the subscriber thread calls.
class DaemonEvents {
public:
    virtual ~DaemonEvents() = default;
    virtual void on_event(std::string_view name, const nlohmann::json& payload) = 0;
    // The subscription has been accepted.
    virtual void on_connected() = 0;
    // The daemon holds the connection open and answers nothing: the
    // subscription, or the question put to it after a quiet spell, went
    // unanswered for the answer wait.
    virtual void on_silent() = 0;
    // After on_silent on an accepted subscription: something arrived again.
    virtual void on_answering() = 0;
    // lost: an accepted subscription broke and could not be made again;
    // false: the very first attempt after start failed.
    virtual void on_disconnected(bool lost) = 0;
};

// Monotonic time and sleeping for the subscriber's pauses; tests give their
// own so that no test waits out the back-off.
class Pacer {
public:
    virtual ~Pacer() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual void sleep(std::chrono::milliseconds step) = 0;
    // Waits `total` in steps of at most 200 ms, looking at the stop flag
    // before each; false as soon as it is raised.
    virtual bool pause(std::chrono::milliseconds total, const std::atomic<bool>& stop);
};

class SteadyPacer final : public Pacer {
public:
    std::chrono::steady_clock::time_point now() override;
    void sleep(std::chrono::milliseconds step) override;
};

// How the subscriber tells a daemon that has stopped answering from a quiet
// one: after `quiet` with nothing read it asks the daemon a question, which
// a running daemon answers at once, busy or not; no answer within
// `answer_wait` is silence. A frame begun has `answer_wait` for its rest.
struct SubscriberTimes {
    std::chrono::milliseconds quiet = std::chrono::seconds(5);
    std::chrono::milliseconds answer_wait = std::chrono::seconds(3);
};

// The subscriber thread's body: connect, subscribe, read events. A lost
// subscription is made again at once, and only when that fails (or the one
// made so is lost within a second too) is the backend told it was lost;
// after a failed attempt pause 2, 4, 8, then every 10 s (back to 2 s after
// each accepted subscription). A subscribe or a question that goes
// unanswered tells on_silent and is waited for on, the connection kept: a
// stopped daemon answers once it runs again (on_connected or on_answering).
// Ends within 200 ms of the stop flag, but for a connect under way.
void run_subscriber(const std::filesystem::path& socket_path, DaemonEvents& events, const std::atomic<bool>& stop,
                    Pacer& pacer, const SubscriberTimes& times = {});

// The backend's callbacks: they reach the backend only while it exists and
// never keep it alive.
class BackendEvents final : public DaemonEvents {
public:
    explicit BackendEvents(std::weak_ptr<RealBackend> backend) : backend_(std::move(backend)) {}

    void on_event(std::string_view name, const nlohmann::json& payload) override;
    void on_connected() override;
    void on_silent() override;
    void on_answering() override;
    void on_disconnected(bool lost) override;

private:
    std::weak_ptr<RealBackend> backend_;
};

}  // namespace vorlo
