#pragma once
// LaunchAgent property lists for the process tests, in XML or binary form.
#include <string>
#include <vector>

#include "base/plist.hpp"
#include "plist_test_util.hpp"

namespace vorlo::testing {

inline std::string xml_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else out += c;
    }
    return out;
}

// An agent dictionary; an empty label, argument list or program is left out.
inline plist::Value agent(const std::string& label, const std::vector<std::string>& args,
                          const std::string& program = "") {
    plist::Dict d;
    if (!label.empty()) d.emplace_back("Label", label);
    if (!program.empty()) d.emplace_back("Program", program);
    if (!args.empty()) {
        plist::Array a;
        for (const auto& arg : args) a.emplace_back(arg);
        d.emplace_back("ProgramArguments", std::move(a));
    }
    return plist::Value(std::move(d));
}

// The XML form of a dictionary of strings and arrays of strings, as launchd
// agents are written.
inline std::string xml_plist(const plist::Value& v) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n";
    for (const auto& [key, item] : *v.dict()) {
        out += "\t<key>" + xml_escape(key) + "</key>\n";
        if (auto s = item.string()) {
            out += "\t<string>" + xml_escape(*s) + "</string>\n";
        } else if (auto a = item.array()) {
            out += "\t<array>\n";
            for (const auto& e : *a) {
                if (auto es = e.string()) out += "\t\t<string>" + xml_escape(*es) + "</string>\n";
                else if (auto ei = e.integer()) out += "\t\t<integer>" + std::to_string(*ei) + "</integer>\n";
            }
            out += "\t</array>\n";
        } else if (auto b = item.boolean()) {
            out += *b ? "\t<true/>\n" : "\t<false/>\n";
        }
    }
    return out + "</dict>\n</plist>\n";
}

}  // namespace vorlo::testing
