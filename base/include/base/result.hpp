/*
 * Lets a function report failure through its return value. A failing function returns an
 * Unexpected, whose converting constructor turns it into whatever Result the caller's signature
 * names, while a plain value converts straight to success. Callers test ok() or the bool
 * conversion before they touch value() or error(). The void form keeps a flag and an error in
 * place of the variant.
 */
#pragma once
// Result<T, E>: a value or an error, never both. Parsers and renderers use the
// default error type, one bare upper-case code such as "TUNNEL_URL_INVALID".
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vorlo {

template <class E>
struct Unexpected {
    E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
    return {std::forward<E>(e)};
}

// The common case: fail with a machine code.
inline Unexpected<std::string> err(std::string code) { return {std::move(code)}; }

// The alternatives are addressed by index, not by type, so that T and E may be the same: in
// Result<std::string> both are strings, and index 0 is the value, index 1 the error.
template <class T, class E = std::string>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                !std::is_same_v<std::decay_t<U>, Result> &&
                                                !std::is_same_v<std::decay_t<U>, T>>>
    Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}
    template <class F>
    Result(Unexpected<F> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Precondition: ok(). On a failed Result std::get throws std::bad_variant_access, as error()
    // does on a successful one.
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const { return std::get<1>(v_); }
    E& error() { return std::get<1>(v_); }

    template <class U>
    T value_or(U&& fallback) const& { return ok() ? value() : T(std::forward<U>(fallback)); }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    template <class F>
    Result(Unexpected<F> e) : e_(E(std::move(e.error))), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    // Unlike the general form this does not throw on success; it gives the default-constructed E.
    const E& error() const { return e_; }
    E& error() { return e_; }

private:
    E e_{};
    bool failed_ = false;
};

}  // namespace vorlo
