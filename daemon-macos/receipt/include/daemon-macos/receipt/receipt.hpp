#pragma once
// The install receipt "install.json": the record that an installation exists
// and of the values it was made with. Its presence is what "installed" means.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace vorlo {

class Sys;
class Layout;

struct Receipt {
    std::string id;                              // the install id
    std::uint16_t port = 0;                      // the engine port chosen at install
    std::string group;                           // the install group's name
    std::uint32_t gid = 0;                       // and its gid
    std::map<std::string, std::string> helpers;  // wrap tool name to its SHA-256 (lower-case hex)
    std::string desktop_policy;                  // outcome of the Desktop policy at install
    std::string version;                         // of the daemon that made the install

    // The seven keys in this order, pretty-printed with two spaces, helpers
    // by ascending key, no newline at the end. Fails (with a message) only
    // for text that is not UTF-8.
    Result<std::string> to_json() const;

    bool operator==(const Receipt&) const = default;
};

namespace status {

// The receipt of the install; nothing when "install.json" is missing,
// unreadable or not exactly one JSON object holding the seven keys once
// each with their types (other keys, such as those the command line adds
// after the install, are ignored). Never fails, changes nothing.
std::optional<Receipt> read_receipt(const Sys& sys, const Layout& layout);

}  // namespace status
}  // namespace vorlo
