#pragma once
// Mode: the transport a running exit uses; stored in the exit record and the
// engine status, shown in the state as the route, chosen by path selection.
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace vorlo {

class Mode {
public:
    enum class Kind { System, Hy2Direct, Hy2, TcpDirect, Tcp, Proxy, Direct };

    Mode() = default;
    explicit Mode(Kind kind) : kind_(kind) {}
    static Mode direct(std::string interface_name);

    // Exact text of the table ("system" … "proxy"), or "direct:" plus a valid
    // physical interface name; case matters, nothing is trimmed.
    static std::optional<Mode> parse(std::string_view text);
    std::string as_string() const;

    Kind kind() const { return kind_; }
    // The interface name of a Direct mode; empty for the others.
    const std::string& interface_name() const { return nic_; }

    bool operator==(const Mode& o) const { return kind_ == o.kind_ && nic_ == o.nic_; }

private:
    Kind kind_ = Kind::System;
    std::string nic_;
};

// The display form is the text form.
std::ostream& operator<<(std::ostream& os, const Mode& m);

namespace mode {
// "en", "bridge" or "pdp_ip" followed by 1 to 4 ASCII digits.
bool physical_nic_valid(std::string_view name);
// "hy2" or "hy2-direct": the modes that carry a hysteria2 upload rate.
bool is_hy2(const Mode& m);
}  // namespace mode

}  // namespace vorlo
