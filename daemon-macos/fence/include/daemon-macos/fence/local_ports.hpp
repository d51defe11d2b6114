#pragma once
// The user's allowed local ports in the install's state folder: the file
// "allow-local-ports", one port a line. The range the rules hold is in
// ipc/local_ports.hpp.
#include <string_view>

#include "base/fail.hpp"
#include "base/result.hpp"
#include "ipc/local_ports.hpp"

namespace vorlo {

class Sys;
class Layout;

namespace allow_local_ports {

inline constexpr std::string_view kFile = "allow-local-ports";

// One port per line (spaces, tabs and carriage returns ignored, up to five
// digits, leading zeros allowed); lines that are no port the rules hold are
// skipped.
List parse(std::string_view text);
// Ports separated by commas, blanks ignored, read as `parse` reads lines
// (the command line's form).
List parse_list(std::string_view text);

// The list in the install's state folder; empty when the file is missing,
// not a regular file or unreadable.
List read(const Sys& sys, const Layout& layout);
// Writes the list (one port per line, root-owned, 0644) where `read` finds
// it; an empty list leaves an empty file.
Result<void, Fail> write(Sys& sys, const Layout& layout, const List& list);

}  // namespace allow_local_ports
}  // namespace vorlo
