#pragma once
// The state.get answers kept between changes, one per language: the compact
// text of the snapshot, current until the next tick or command. Readers take
// it from any thread without the core lock.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ipc/records.hpp"

namespace vorlo {

class KeptState {
public:
    // The kept text for `lang` when nothing has been marked changed since it
    // was built; otherwise none.
    std::shared_ptr<const std::string> get(Language lang) const {
        std::lock_guard<std::mutex> g(lock_);
        const Entry& e = entries_[index(lang)];
        return e.generation == generation_ ? e.text : nullptr;
    }
    // Read before building, under the core lock, and handed to keep().
    std::uint64_t generation() const {
        std::lock_guard<std::mutex> g(lock_);
        return generation_;
    }
    // Keeps `text` for `lang`, built as of `generation`.
    void keep(Language lang, std::uint64_t generation, std::string text) {
        auto held = std::make_shared<const std::string>(std::move(text));
        std::lock_guard<std::mutex> g(lock_);
        entries_[index(lang)] = Entry{generation, std::move(held)};
    }
    // Something the snapshot shows may have changed: every kept text is
    // stale from now on.
    void changed() {
        std::lock_guard<std::mutex> g(lock_);
        ++generation_;
    }

private:
    struct Entry {
        std::uint64_t generation = 0;
        std::shared_ptr<const std::string> text;
    };
    static std::size_t index(Language lang) { return language::english(lang) ? 1 : 0; }

    mutable std::mutex lock_;
    std::uint64_t generation_ = 1;
    std::array<Entry, 2> entries_{};
};

}  // namespace vorlo
