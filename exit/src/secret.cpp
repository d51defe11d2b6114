#include "exit/secret.hpp"

#include <sodium.h>

#include <utility>

namespace vorlo {

void wipe_string(std::string& s) noexcept {
    // The buffer holds capacity() bytes plus the terminator.
    if (s.capacity() > 0) sodium_memzero(s.data(), s.capacity());
    s.clear();
}

Secret::Secret(std::string_view text) : value_(text) {}

Secret::Secret(const Secret& other) : value_(other.value_) {}

// A moved short string leaves its bytes in the source's inline buffer, so the
// source is wiped after the move. Moving (not copying) keeps this from
// allocating, which a noexcept move must not do.
Secret::Secret(Secret&& other) noexcept : value_(std::move(other.value_)) { other.wipe(); }

Secret& Secret::operator=(const Secret& other) {
    if (this != &other) {
        wipe();
        value_ = other.value_;
    }
    return *this;
}

Secret& Secret::operator=(Secret&& other) noexcept {
    if (this != &other) {
        wipe();
        value_ = std::move(other.value_);
        other.wipe();
    }
    return *this;
}

Secret::~Secret() { wipe(); }

void Secret::wipe() noexcept { wipe_string(value_); }

}  // namespace vorlo
