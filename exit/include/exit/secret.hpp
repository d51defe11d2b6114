#pragma once
// Secret: key material (private keys, passwords, user ids). Its storage is
// overwritten with zeros when released, and it has no display or stream form,
// so it cannot reach a log line by accident; read it with expose().
#include <string>
#include <string_view>

namespace vorlo {

class Secret {
public:
    Secret() = default;
    explicit Secret(std::string_view text);
    Secret(const Secret& other);
    Secret(Secret&& other) noexcept;
    Secret& operator=(const Secret& other);
    Secret& operator=(Secret&& other) noexcept;
    ~Secret();

    const std::string& expose() const { return value_; }
    bool empty() const { return value_.empty(); }
    std::size_t size() const { return value_.size(); }

    bool operator==(const Secret& other) const { return value_ == other.value_; }

private:
    void wipe() noexcept;
    std::string value_;
};

// Wipes a plain string's whole buffer (capacity included) and clears it.
void wipe_string(std::string& s) noexcept;

}  // namespace vorlo
