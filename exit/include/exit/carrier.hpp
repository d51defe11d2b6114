#pragma once
// Carrier rows of a key-file exit: the one hysteria2 row inside the key file
// and the TCP (VLESS with Reality) rows of the separate carrier file. A bad row
// never makes the key file unusable.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip.hpp"
#include "exit/secret.hpp"

namespace vorlo {

// The fields of a valid hysteria2 row ("salamander" obfuscation implied).
struct Hy2Carrier {
    Ipv4Addr host;
    std::uint16_t port = 0;
    std::uint16_t ports_first = 0;
    std::uint16_t ports_last = 0;
    Secret pw;
    Secret obfspw;
    std::string sni;
    std::string spki;
};

// A key file's hysteria2 carrier state.
class Hy2Header {
public:
    enum class State { Absent, Invalid, Present };

    static Hy2Header absent() { return Hy2Header(State::Absent); }
    static Hy2Header invalid() { return Hy2Header(State::Invalid); }
    static Hy2Header present(Hy2Carrier c) {
        Hy2Header h(State::Present);
        h.carrier_ = std::move(c);
        return h;
    }

    Hy2Header() = default;
    State state() const { return state_; }
    bool is_present() const { return state_ == State::Present; }
    // Only when present.
    const Hy2Carrier& carrier() const { return *carrier_; }

private:
    explicit Hy2Header(State s) : state_(s) {}
    State state_ = State::Absent;
    std::optional<Hy2Carrier> carrier_;
};

struct TcpCarrier {
    Ipv4Addr host;
    std::uint16_t port = 0;
    Secret uuid;  // the VLESS user id is key material
    std::string pbk;
    std::string sid;
    std::string sni;
    std::string fp;
};

namespace identity {

// The "Hy2Carrier" directive lines of a key file (line ends already
// normalised): none gives absent, two or more invalid, one its parsed row.
Hy2Header hy2_header(std::string_view key_file_text, const Ipv4Addr& endpoint);
// host|port|ports|pw|obfs|obfspw|sni|spki, exactly in that order.
std::optional<Hy2Carrier> parse_hy2_row(std::string_view row, const Ipv4Addr& expected_host);
// host, port, uuid, pbk, sid, sni, fp in any order; trailing CR/LF ignored.
std::optional<TcpCarrier> parse_tcp_carrier_row(std::string_view row, const Ipv4Addr& expected_host);
// The rows of a carrier file ("tcp-carriers.txt") that parse, in file order;
// empty lines, "#" lines and rows that do not parse are left out.
std::vector<TcpCarrier> parse_tcp_carriers(std::string_view file_text, const Ipv4Addr& expected_host);

// True when the line is the header directive `name`: "#", optional white
// space, the name, optional white space, "="; `value` gets the trimmed rest.
bool header_directive(std::string_view line, std::string_view name, std::string_view* value = nullptr);

}  // namespace identity
}  // namespace vorlo
