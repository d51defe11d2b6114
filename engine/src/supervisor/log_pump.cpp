#include "supervisor/log_pump.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "base/lossy_utf8.hpp"
#include "base/text.hpp"
#include "exit/secret.hpp"
#include "os/io.hpp"
#include "os/log_file.hpp"
#include "supervisor/files.hpp"

namespace vorlo::supervisor {

namespace {

constexpr std::size_t kLogLimit = 1048576;
// A line longer than this is written out in pieces rather than held whole.
constexpr std::size_t kLongestLine = 1 << 20;

// The text without trailing Unicode White_Space.
std::string_view trim_end(std::string_view s) {
    size_t e = s.size();
    while (e > 0) {
        size_t start = e - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80 && e - start < 4) --start;
        size_t n = text::white_space_len(s, start);
        if (n == 0 || start + n != e) break;
        e = start;
    }
    return s.substr(0, e);
}

struct PumpFiles {
    os::Fd error_pipe;
    os::LogFile log;
    Redactor redactor;
};

void write_log_line(PumpFiles& pump, std::string_view raw) {
    std::string line = text::utf8_lossy(raw);
    std::string out = pump.redactor.redact(trim_end(line));
    wipe_string(line);
    out.push_back('\n');
    pump.log.append(out);
    wipe_string(out);
}

// Where to cut a too-long line: at a character boundary. Known secrets are
// already hidden, so no cut can split one.
size_t piece_end(std::string_view pending) {
    size_t cut = pending.size();
    while (cut > 1 && (static_cast<unsigned char>(pending[cut - 1]) & 0xC0) == 0x80) --cut;
    // A lead byte just before the cut starts a character still arriving.
    if (cut > 1 && (static_cast<unsigned char>(pending[cut - 1]) & 0xC0) == 0xC0) --cut;
    return cut;
}

// Writes the complete lines of `pending` and, once it grows past the limit,
// a piece of the line still arriving; keeps the rest.
void write_lines(PumpFiles& pump, std::string& pending) {
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
        write_log_line(pump, std::string_view(pending).substr(start, nl - start));
    std::fill(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(start), '\0');
    pending.erase(0, start);
    if (pending.size() >= kLongestLine) {
        size_t cut = piece_end(pending);
        write_log_line(pump, std::string_view(pending).substr(0, cut));
        std::fill(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(cut), '\0');
        pending.erase(0, cut);
    }
}

}  // namespace

void pump_log(os::Fd error_pipe, os::Fd log, std::filesystem::path log_path, Redactor redactor) {
    PumpFiles pump{std::move(error_pipe), os::LogFile(std::move(log_path), kLogLimit, std::move(log)),
                   std::move(redactor)};
    // Known values are hidden in the raw output, before it is cut into lines
    // or trimmed: one holding a line feed or ending in blanks goes whole.
    StreamRedactor hide(pump.redactor.secrets());
    std::string pending;
    char buf[8192];
    for (;;) {
        auto n = os::read_some(pump.error_pipe.get(), buf, sizeof buf);
        if (!n || *n == 0) break;
        pending += hide.feed(std::string_view(buf, *n));
        std::fill(std::begin(buf), std::end(buf), '\0');
        write_lines(pump, pending);
    }
    pending += hide.finish();
    write_lines(pump, pending);
    if (!pending.empty()) write_log_line(pump, pending);
    wipe_string(pending);
}

}  // namespace vorlo::supervisor
