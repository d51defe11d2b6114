#include "plist_xml.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "base/base64.hpp"
#include "base/text.hpp"

namespace vorlo::plist_xml {

namespace {

// Characters XML 1.0 cannot carry at all, even escaped: C0 controls other
// than tab, line feed and carriage return, and U+FFFE/U+FFFF.
bool xml_forbidden(std::string_view s, size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20) return c != '\t' && c != '\n' && c != '\r';
    return c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
           (static_cast<unsigned char>(s[i + 2]) == 0xBE || static_cast<unsigned char>(s[i + 2]) == 0xBF);
}

// Escaped character data; a carriage return as a reference, since a reader
// turns a raw one into a line feed.
std::optional<std::string> escaped(std::string_view s) {
    if (!text::valid_utf8(s)) return std::nullopt;
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (xml_forbidden(s, i)) return std::nullopt;
        switch (s[i]) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\r': out += "&#13;"; break;
            default: out += s[i];
        }
    }
    return out;
}

std::string real_text(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "+infinity" : "-infinity";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);  // shortest form that reads back the same
    return std::string(buf, r.ptr);
}

struct Writer {
    std::string out;
    std::string error;

    void line(int depth, std::string_view text) {
        out.append(static_cast<size_t>(depth), '\t');
        out += text;
        out += '\n';
    }

    bool text_element(int depth, std::string_view tag, std::string_view raw) {
        auto e = escaped(raw);
        if (!e) {
            error = std::string(tag) + " is not UTF-8 text that XML can carry";
            return false;
        }
        line(depth, "<" + std::string(tag) + ">" + *e + "</" + std::string(tag) + ">");
        return true;
    }

    bool value(int depth, const plist::Value& v) {
        if (auto s = v.string()) return text_element(depth, "string", *s);
        if (auto b = v.boolean()) {
            line(depth, *b ? "<true/>" : "<false/>");
            return true;
        }
        if (auto i = v.integer()) {
            line(depth, "<integer>" + std::to_string(*i) + "</integer>");
            return true;
        }
        if (auto r = v.real()) {
            line(depth, "<real>" + real_text(*r) + "</real>");
            return true;
        }
        if (auto d = v.date()) {
            line(depth, "<date>" + date_text(*d) + "</date>");
            return true;
        }
        if (auto d = v.data()) {
            line(depth, "<data>" + base64::encode(d->bytes) + "</data>");
            return true;
        }
        if (auto u = v.uid()) {
            // A keyed-archive reference in XML is a one-entry dictionary.
            line(depth, "<dict>");
            line(depth + 1, "<key>CF$UID</key>");
            line(depth + 1, "<integer>" + std::to_string(u->value) + "</integer>");
            line(depth, "</dict>");
            return true;
        }
        if (auto a = v.array()) {
            if (a->empty()) {
                line(depth, "<array/>");
                return true;
            }
            line(depth, "<array>");
            for (const auto& item : *a)
                if (!value(depth + 1, item)) return false;
            line(depth, "</array>");
            return true;
        }
        if (auto d = v.dict()) {
            if (d->empty()) {
                line(depth, "<dict/>");
                return true;
            }
            line(depth, "<dict>");
            for (const auto& [k, item] : *d)
                if (!text_element(depth + 1, "key", k) || !value(depth + 1, item)) return false;
            line(depth, "</dict>");
            return true;
        }
        error = "unknown value";
        return false;
    }
};

}  // namespace

std::string date_text(const plist::Date& date) {
    std::time_t t = static_cast<std::time_t>(date.unix_seconds);
    std::tm tm{};
    if (!::gmtime_r(&t, &tm)) return "1970-01-01T00:00:00Z";
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

Result<std::string> write(const plist::Value& value) {
    Writer w;
    w.out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n";
    if (!w.value(0, value)) return err(w.error);
    w.out += "</plist>";
    return w.out;
}

}  // namespace vorlo::plist_xml
