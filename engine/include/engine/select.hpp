#pragma once
// Path selection for a key-file exit: start the engine in each candidate
// transport mode, measure how reliably and how fast it carries traffic, and
// leave it running in the best one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "exit/mode.hpp"

namespace vorlo {

// What selection needs of a running engine; the daemon's is EngineProber.
class PathProber {
public:
    virtual ~PathProber() = default;
    // Whether the engine runs in the mode and the Claude API host answers through it.
    virtual bool try_mode(const Mode& mode, std::optional<std::uint32_t> hy2_rate_mbps) = 0;
    // How many of 6 test requests through the running engine succeeded.
    virtual std::uint32_t reliability_successes() = 0;
    // Upload speed through the running engine in bytes per second, 0 when not measured.
    virtual std::uint64_t measure_upload_bps() = 0;
};

struct ModeTry {
    Mode mode;
    std::optional<std::uint32_t> rate;
    bool operator==(const ModeTry&) const = default;
};

// Starts modes for the selection and remembers every attempt.
class Recorder {
public:
    explicit Recorder(PathProber& inner) : inner_(inner) {}
    bool try_mode(const Mode& mode, std::optional<std::uint32_t> rate);
    PathProber& inner() { return inner_; }

    std::vector<ModeTry> tried;
    std::optional<Mode> last;

private:
    PathProber& inner_;
};

// Upload speeds in bytes per second; 0: not measured, not started or unreliable.
struct Speeds {
    std::uint64_t direct = 0;  // "direct:" with the interface name
    std::uint64_t system = 0;
    std::uint64_t hy2_direct = 0;
    std::uint64_t hy2 = 0;
    std::uint64_t tcp_direct = 0;
    std::uint64_t tcp = 0;

    // "direct=…,system=…,hy2-direct=…,hy2=…,tcp-direct=…,tcp=…"
    static std::string record(const Speeds& speeds);
    static std::optional<Speeds> parse_record(std::string_view text);

    // The field of a mode; none for "proxy".
    std::uint64_t* field(const Mode& mode);
    std::uint64_t of(const Mode& mode) const;

    bool operator==(const Speeds&) const = default;
};

struct Selection {
    std::optional<Mode> mode;  // the engine was left running in it
    std::uint64_t upload_bps = 0;
    Speeds speeds;
    std::vector<std::string> unreliable;  // "UNRELIABLE:<mode>:<n>/6"
    std::string detail;
    std::vector<ModeTry> tried;
};

namespace select {

std::vector<Mode> transport_candidates(const std::optional<std::string>& interface_name, bool hy2_available,
                                       bool tcp_available);

// The hysteria2 upload rate for the measured speeds, 2 to 50 Mbps, or 10.
std::uint32_t brutal_up_mbps(const Speeds& speeds);

// Fails (with the "UNRELIABLE:" entries joined by ",") only when some mode
// started but none was reliable.
Result<Selection> select_at_setup(PathProber& prober, const std::optional<std::string>& interface_name,
                                  bool hy2_available, bool tcp_available);

}  // namespace select
}  // namespace vorlo
