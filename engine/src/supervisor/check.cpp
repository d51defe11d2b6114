#include "supervisor/check.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/lossy_utf8.hpp"
#include "base/text.hpp"
#include "supervisor/child.hpp"
#include "supervisor/files.hpp"

namespace vorlo::supervisor {

namespace {

constexpr std::size_t kCheckLines = 4;
constexpr std::size_t kCheckBytes = 600;
// Checker output kept for the refusal text; the rest is read and dropped.
constexpr std::size_t kCheckOutputCap = 1 << 20;

// The checker's refusal: the first non-blank lines, redacted, joined and cut
// at a character boundary.
std::string refusal_text(std::string_view raw, const Redactor& redactor) {
    std::string decoded = text::utf8_lossy(raw);
    std::vector<std::string> kept;
    std::vector<std::string_view> lines = text::split(decoded, '\n');
    for (size_t i = 0; i < lines.size(); ++i) {
        if (kept.size() == kCheckLines) break;
        std::string_view line = lines[i];
        // Only a carriage return that ended a line goes; the last piece had
        // no line feed after it.
        if (i + 1 < lines.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (text::trim_unicode(line).empty()) continue;
        kept.push_back(redactor.redact(line));
    }
    std::string joined;
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i) joined += " | ";
        joined += kept[i];
    }
    if (joined.size() > kCheckBytes) {
        size_t cut = kCheckBytes;
        while (cut > 0 && (static_cast<unsigned char>(joined[cut]) & 0xC0) == 0x80) --cut;
        joined.resize(cut);
    }
    return joined;
}

// Known values are hidden in the raw output before it is cut into lines, so
// one holding a line feed goes whole. Output past the cap keeps whole lines
// only: field masking works on lines.
std::string hidden_output(std::string_view raw, bool cut, const Redactor& redactor) {
    StreamRedactor hide(redactor.secrets());
    std::string errors = hide.feed(raw);
    if (!cut) {
        errors += hide.finish();
        return errors;
    }
    size_t keep = errors.rfind('\n');
    keep = keep == std::string::npos ? 0 : keep + 1;
    std::fill(errors.begin() + static_cast<std::ptrdiff_t>(keep), errors.end(), '\0');
    errors.resize(keep);
    return errors;
}

}  // namespace

EngineResult check_config(const EngineSpec& spec, const RenderedConfig& config) {
    Redactor redactor = engine_redactor(config.secrets);
    auto checker = spawn_engine(spec, {"check", "-c", "stdin", "--disable-color"});
    if (!checker) return unexpected(io_err(checker.error()));
    os::Deadline deadline = os::Deadline::after(spec.check_wait);
    // The configuration goes in while the error output is read, so neither
    // side can block the other on a full pipe.
    os::ChildOutput got;
    auto exchanged = os::communicate(*checker, config.json, got, deadline, os::OutputCaps{0, kCheckOutputCap});
    Result<int, Fail> status = unexpected(exchanged ? Fail{} : exchanged.error());
    if (exchanged) status = checker->wait(deadline);
    if (!status) {
        // A checker that hangs would hold the daemon's core lock with it: it
        // counts as one that could not run, so the back-off tries again.
        checker->kill_and_wait();
        wipe_string(got.err);
        return unexpected(io_err(status.error()));
    }
    if (os::exited_ok(*status)) {
        wipe_string(got.err);
        return {};
    }
    std::string errors = hidden_output(got.err, got.err_cut, redactor);
    wipe_string(got.err);
    std::string text = refusal_text(errors, redactor);
    wipe_string(errors);
    return unexpected(Fail("CONFIG_INVALID", std::move(text)));
}

}  // namespace vorlo::supervisor
