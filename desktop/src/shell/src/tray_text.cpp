#include "shell/tray_text.hpp"

#include <cstdio>

#include "core/light.hpp"
#include "texts/translate.hpp"

namespace vorlo::tray {

namespace {

const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const nlohmann::json& obj, const char* key) {
    const auto* v = member(obj, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

const nlohmann::json& exit_of(const nlohmann::json& state) {
    static const nlohmann::json none = nlohmann::json::object();
    const auto* e = member(state, "exit");
    return e ? *e : none;
}

// The exit's name when it counts as set: text, and its kind is not "none".
std::optional<std::string> exit_name(const nlohmann::json& state) {
    const auto& exit = exit_of(state);
    if (text_member(exit, "kind") == "none") return std::nullopt;
    return text_member(exit, "name");
}

// Reads exactly n decimal digits at pos.
bool digits(std::string_view s, std::size_t& pos, int n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (int i = 0; i < n; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    pos += n;
    return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

int days_in_month(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : kDays[m - 1];
}

}  // namespace

std::string light_of(const nlohmann::json& state) { return text_member(state, "light").value_or("off"); }

std::optional<std::int64_t> parse_rfc3339(std::string_view s) {
    std::size_t p = 0;
    int y, mo, d, h, mi, sec;
    if (!digits(s, p, 4, y) || !expect(s, p, '-') || !digits(s, p, 2, mo) || !expect(s, p, '-') ||
        !digits(s, p, 2, d))
        return std::nullopt;
    if (p >= s.size() || (s[p] != 'T' && s[p] != 't' && s[p] != ' ')) return std::nullopt;
    ++p;
    if (!digits(s, p, 2, h) || !expect(s, p, ':') || !digits(s, p, 2, mi) || !expect(s, p, ':') ||
        !digits(s, p, 2, sec))
        return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 || sec > 60)
        return std::nullopt;
    if (p < s.size() && s[p] == '.') {
        std::size_t start = ++p;
        while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
        if (p == start) return std::nullopt;
    }
    std::int64_t offset = 0;
    if (p < s.size() && (s[p] == 'Z' || s[p] == 'z')) {
        ++p;
    } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
        int sign = s[p++] == '-' ? -1 : 1;
        int oh, om;
        if (!digits(s, p, 2, oh) || !expect(s, p, ':') || !digits(s, p, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        offset = sign * (oh * 3600 + om * 60);
    } else {
        return std::nullopt;
    }
    if (p != s.size()) return std::nullopt;
    return days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset;
}

std::int64_t seconds_left(const nlohmann::json& state, TimePoint now) {
    auto text = text_member(state, "temp_allow_until");
    if (!text) return 0;
    auto until = parse_rfc3339(*text);
    if (!until) return 0;
    auto now_s = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
    return *until - now_s;
}

std::string countdown_text(std::int64_t seconds) {
    if (seconds < 1) seconds = 0;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
    return buf;
}

bool service_silent(const nlohmann::json& state) {
    return light_of(state) == "blocked" && text_member(exit_of(state), "condition") == "service_silent";
}

std::string icon_state(const nlohmann::json& state) {
    if (service_silent(state)) return "silent";
    std::string shown = light_of(state);
    if (shown == "needs_look") {
        const auto reason = light::reason_of(text_member(state, "detail").value_or(""));
        if (reason && light::working(*reason)) return "working";
    }
    return shown;
}

std::string status_word(std::string_view lang, const nlohmann::json& state, TimePoint now) {
    std::string light = light_of(state);
    // A pause's headline holds the time left when the state was made.
    if (light == "allowed_temp") {
        std::string time = countdown_text(seconds_left(state, now));
        return copy::translate(lang, "light.allowed_temp", {{"time", time}});
    }
    // The window's word: the headline the light's reason gave the state.
    if (auto headline = text_member(state, "headline");
        headline && headline->find_first_not_of(" \t\r\n") != std::string::npos)
        return *headline;
    return copy::translate(lang, "light." + light);
}

std::string exit_line(std::string_view lang, const nlohmann::json& state) {
    const auto& exit = exit_of(state);
    auto name = text_member(exit, "name");
    if (text_member(exit, "kind") == "none" || !name) return copy::translate(lang, "tray.exit_none");
    const auto* latency = member(exit, "latency_ms");
    if (latency && latency->is_number_integer()) {
        std::string ms = latency->dump();
        return copy::translate(lang, "tray.exit", {{"name", *name}, {"ms", ms}});
    }
    return copy::translate(lang, "tray.exit_plain", {{"name", *name}});
}

std::string tooltip(std::string_view lang, const nlohmann::json& state, TimePoint now) {
    std::string word = status_word(lang, state, now);
    if (auto name = exit_name(state)) return copy::translate(lang, "tray.tooltip_exit", {{"word", word}, {"name", *name}});
    return copy::translate(lang, "tray.tooltip", {{"word", word}});
}

std::string repair_answer_text(std::string_view lang, const nlohmann::json& answer, const nlohmann::json& state,
                               TimePoint now) {
    if (const auto* service = member(answer, "service"); service && member(*service, "answering") &&
                                                         *member(*service, "answering") == true)
        return copy::translate(lang, "tray.repair_answering", {{"word", status_word(lang, state, now)}});
    if (const auto* ok = member(answer, "ok"); ok && *ok == true) return copy::translate(lang, "health.fixed");
    // The code's text, told apart by its detail where a text names both.
    const auto& known = copy::load_tables().find(std::string_view("zh-CN"))->second.texts;
    if (const auto code = text_member(answer, "error_code")) {
        if (const auto detail = text_member(answer, "detail"); detail && known.contains("err." + *code + "." + *detail))
            return copy::translate(lang, "err." + *code + "." + *detail);
        if (known.contains("err." + *code)) return copy::translate(lang, "err." + *code);
    }
    return copy::translate(lang, "common.failed");
}

}  // namespace vorlo::tray
