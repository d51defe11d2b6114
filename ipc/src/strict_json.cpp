/*
 * Parses JSON text under limits on nesting and repeated keys, and answers with either the value or
 * a Failure that holds a reason and a byte offset. parse turns away a NUL first, then feeds
 * nlohmann's SAX parser through two MarkingIter, whose reads update one pointer held by parse.
 * Builder takes the parser's events, fills root, and reads that pointer when it refuses. An event
 * that returns false stops the parser, so input past a refusal is never stored.
 */
#include "ipc/strict_json.hpp"

#include <iterator>
#include <optional>
#include <vector>

namespace vorlo::strict_json {

using nlohmann::json;

namespace {

// Walks the text for the parser and remembers the last byte it read, so a
// refusal found in a SAX event can name its offset.
class MarkingIter {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    MarkingIter(const char* p, const char** mark) : p_(p), mark_(mark) {}
    // The mark moves on a read, not on an increment. The end of the text is not dereferenced, so a
    // text cut short is refused at its final byte.
    reference operator*() const {
        *mark_ = p_;
        return *p_;
    }
    MarkingIter& operator++() {
        ++p_;
        return *this;
    }
    MarkingIter operator++(int) {
        MarkingIter old = *this;
        ++p_;
        return old;
    }
    bool operator==(const MarkingIter& o) const { return p_ == o.p_; }

private:
    const char* p_;
    const char** mark_;
};

// Builds the value from the parser's events. Only the chain of open
// containers is held; each is the last element of its parent, which stays
// put while it is filled.
class Builder : public nlohmann::json_sax<json> {
public:
    Builder(Limits limits, const char* begin, const char* const* mark) : limits_(limits), begin_(begin), mark_(mark) {}

    json root;
    std::optional<Failure> failure;

    bool null() override { return put(nullptr); }
    bool boolean(bool v) override { return put(v); }
    bool number_integer(number_integer_t v) override { return put(v); }
    bool number_unsigned(number_unsigned_t v) override { return put(v); }
    bool number_float(number_float_t v, const string_t&) override { return put(v); }
    bool string(string_t& v) override { return put(std::move(v)); }
    bool binary(binary_t& v) override { return put(json::binary(std::move(v))); }
    bool start_object(std::size_t) override { return open(json::object()); }
    bool key(string_t& k) override {
        json& obj = *open_.back();
        // When repeated keys are allowed, the lookup below finds the old member and the next value
        // replaces it, so the last one wins.
        if (!limits_.repeated_keys && obj.contains(k)) {
            refuse(Refusal::DuplicateKey);
            failure->key = k;
            return false;
        }
        slot_ = &obj[k];
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return refuse(Refusal::Malformed);
    }

private:
    json* place(json v) {
        if (open_.empty()) {
            root = std::move(v);
            return &root;
        }
        json& top = *open_.back();
        if (top.is_array()) {
            top.push_back(std::move(v));
            return &top.back();
        }
        *slot_ = std::move(v);
        return slot_;
    }
    bool put(json v) {
        place(std::move(v));
        return true;
    }
    bool open(json container) {
        // The check comes before the container is stored. With max_depth 16, the sixteenth open
        // container passes and the seventeenth is refused.
        if (open_.size() >= limits_.max_depth) return refuse(Refusal::TooDeep);
        open_.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }
    bool refuse(Refusal r) {
        // The mark is null until a byte is read, so an empty text is refused at offset 0.
        const std::size_t at = *mark_ ? static_cast<std::size_t>(*mark_ - begin_) : 0;
        failure = Failure{r, at};
        return false;
    }

    Limits limits_;
    const char* begin_;
    const char* const* mark_;
    std::vector<json*> open_;
    // Set by key and used by the next value. Keys of a nested object overwrite it, which is
    // harmless because the outer slot was used when that object was placed.
    json* slot_ = nullptr;
};

}  // namespace

std::string_view code(Refusal r) {
    switch (r) {
        case Refusal::Malformed: return "malformed";
        case Refusal::TooDeep: return "too_deep";
        case Refusal::DuplicateKey: return "duplicate_key";
    }
    return "malformed";
}

std::string describe(const Failure& f) { return std::string(code(f.refusal)) + " at byte " + std::to_string(f.offset); }

std::string reader_message(const Failure& f) {
    if (f.refusal == Refusal::DuplicateKey) return "duplicate field `" + f.key + "`";
    return describe(f);
}

Result<json, Failure> parse(std::string_view text, Limits limits) {
    // The parser takes a NUL byte for the end of the input and would accept
    // whatever follows it; no JSON text holds one unescaped.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        return unexpected(Failure{Refusal::Malformed, nul});
    }
    const char* mark = nullptr;
    Builder sax(limits, text.data(), &mark);
    // The last argument makes the parser insist on the end of the text after one value: "{} {}" is
    // refused at byte 3.
    const bool ok = json::sax_parse(MarkingIter(text.data(), &mark), MarkingIter(text.data() + text.size(), &mark),
                                    &sax, nlohmann::json::input_format_t::json, true);
    if (!ok || sax.failure) return unexpected(sax.failure.value_or(Failure{Refusal::Malformed, text.size()}));
    // root is a member, so without the move it would be copied, and a copy recurses through the
    // nesting.
    return std::move(sax.root);
}

}  // namespace vorlo::strict_json
