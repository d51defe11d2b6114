/*
 * Derives an install's group name and port from a hash of its id, so equal ids give equal results
 * with nothing stored.
 */
#include "ipc/install_id.hpp"

#include "base/hex.hpp"
#include "base/sha256.hpp"

namespace vorlo::layout {

bool id_valid(std::string_view id) {
    if (id.empty() || id.size() > 32) return false;
    auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!lower_or_digit(id.front())) return false;
    for (char c : id)
        if (!lower_or_digit(c) && c != '-') return false;
    return true;
}

// Eight hex digits keep 32 bits of the hash, so different ids can in principle share a name.
std::string group_name(std::string_view id) { return "vastel_" + sha256_hex(id).substr(0, 8); }

std::uint16_t default_port(std::string_view id) {
    std::string digits = sha256_hex(id).substr(0, 4);
    unsigned n = 0;
    for (char c : digits) {
        int d = hex::digit_value(c);
        if (d < 0) return 47000;
        n = n * 16 + static_cast<unsigned>(d);
    }
    // Stays within 47000 to 47899: digits "0400" are 1024, 1024 % 900 is 124, giving 47124.
    return static_cast<std::uint16_t>(47000 + n % 900);
}

std::filesystem::path job_path() {
    return std::filesystem::path("/Library/LaunchDaemons") / (std::string(kJobLabel) + ".plist");
}

}  // namespace vorlo::layout
