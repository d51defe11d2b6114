/*
 * Test double for the shell's side of the backend: it notes each event, autostart request and
 * opened address, and lets a test choose the answer to open_url. One mutex covers the three lists
 * and that answer, so the backend may call from its own threads while a test reads.
 */
#pragma once
// Shell hooks that record what the backend asked of the shell.
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/shell_hooks.hpp"

namespace vorlo::testing {

class RecordingHooks final : public ShellHooks {
public:
    struct Emitted {
        std::string event;
        nlohmann::json payload;
    };

    void emit(std::string_view event, const nlohmann::json& payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), payload});
    }
    void apply_autostart(bool enable) override {
        std::lock_guard lock(mutex_);
        autostart_.push_back(enable);
    }
    bool open_url(std::string_view address) override {
        std::lock_guard lock(mutex_);
        urls_.emplace_back(address);
        return open_answer_;
    }
    std::optional<std::filesystem::path> app_data_dir() const override { return std::nullopt; }
    std::optional<std::filesystem::path> resource_dir() const override { return std::nullopt; }
    std::string app_version() const override { return "0.1.7"; }

    // The readers return copies, so a test can walk the list while further events arrive.
    std::vector<Emitted> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<bool> autostart_calls() const {
        std::lock_guard lock(mutex_);
        return autostart_;
    }
    std::vector<std::string> urls() const {
        std::lock_guard lock(mutex_);
        return urls_;
    }
    void answer_open_url(bool opened) {
        std::lock_guard lock(mutex_);
        open_answer_ = opened;
    }

private:
    // Mutable because the const readers lock it too.
    mutable std::mutex mutex_;
    std::vector<Emitted> events_;
    std::vector<bool> autostart_;
    std::vector<std::string> urls_;
    // Opening an address succeeds unless a test says otherwise through answer_open_url.
    bool open_answer_ = true;
};

}  // namespace vorlo::testing
