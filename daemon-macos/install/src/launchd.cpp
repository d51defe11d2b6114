// The daemon's launchd job.
#include "daemon-macos/install/launchd.hpp"

#include "daemon-macos/sys/layout.hpp"
#include "daemon-macos/sys/sys.hpp"

namespace vorlo::launchd {

namespace fs = std::filesystem;

namespace {

// Apple's published system identifier of the PLIST 1.0 DTD.
constexpr const char* kDoctype =
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">";

// The value goes in as it stands, so a caller escapes anything that may hold markup characters;
// fixed words such as "run" need none.
std::string string_line(const char* indent, const std::string& value) {
    return std::string(indent) + "<string>" + value + "</string>\n";
}

}  // namespace

// Each input character is looked at once and the output never again, so the "&" of an entity is
// not escaped twice: "a<b&c" becomes "a&lt;b&amp;c".
std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string plist_text(const Layout& layout) {
    const std::string program = xml_escape(path_text(Layout::daemon_bin()));
    const std::string log = xml_escape(path_text(layout.state_dir() / kStderrLog));
    std::string t;
    t += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    t += std::string(kDoctype) + "\n";
    t += "<plist version=\"1.0\">\n";
    t += "<dict>\n";
    t += "  <key>Label</key><string>" + std::string(kLabel) + "</string>\n";
    t += "  <key>ProgramArguments</key>\n";
    t += "  <array>\n";
    t += string_line("    ", program);
    t += string_line("    ", "run");
    t += string_line("    ", "--id");
    t += string_line("    ", xml_escape(layout.id()));
    t += "  </array>\n";
    // launchd starts the job as soon as it is loaded and again whenever it exits, so only
    // unloading the job keeps the daemon down.
    t += "  <key>RunAtLoad</key><true/>\n";
    t += "  <key>KeepAlive</key><true/>\n";
    // At least five seconds lie between two starts, which slows a daemon that keeps dying at once.
    t += "  <key>ThrottleInterval</key><integer>5</integer>\n";
    // Property list integers are decimal: 18 is octal 022, so a file created with 0666 ends up
    // 0644.
    t += "  <key>Umask</key><integer>18</integer>\n";
    t += "  <key>StandardOutPath</key><string>/dev/null</string>\n";
    t += "  <key>StandardErrorPath</key><string>" + log + "</string>\n";
    t += "</dict>\n";
    t += "</plist>\n";
    return t;
}

// The old job is unloaded first so that bootstrap reads the property list now on disk. That result
// is ignored, because on a first install there is no job to unload.
Result<void, Fail> load_job(const Runner& run) {
    (void)run({kLaunchctl, "bootout", kTarget});
    const std::string plist = path_text(Layout::daemon_plist());
    if (run({kLaunchctl, "bootstrap", "system", plist})) return {};
    // A job launchd still holds refuses a bootstrap; a restart brings it up.
    if (run({kLaunchctl, "kickstart", "-k", kTarget})) return {};
    return unexpected(Fail("DAEMON_LOAD_FAILED", kTarget));
}

// Without a program, the daemon binary already in place stays and only the job is written and
// loaded again.
Result<void, Fail> install_daemon(Sys& sys, const Layout& layout, const std::optional<fs::path>& program) {
    if (program) {
        VORLO_TRY_VOID(sys.ensure_dir(Layout::libexec_base(), 0755, Owner::root_wheel()));
        VORLO_TRY_VOID(sys.install_file(*program, Layout::daemon_bin(), 0755, Owner::root_wheel()));
    }
    const fs::path plist = Layout::daemon_plist();
    VORLO_TRY_VOID(sys.ensure_shared_dir(plist.parent_path()));
    VORLO_TRY_VOID(sys.write_atomic(plist, plist_text(layout), 0644, Owner::root_wheel()));
    // Loading comes after both files are written, since launchd starts the program at once.
    VORLO_TRY_VOID(load_job([&](const std::vector<std::string>& argv) { return sys.run(argv).ok; }));
    sys.note_launchd_job(kLabel, true);
    sys.step("LaunchDaemon " + std::string(kLabel) + " installed and loaded");
    return {};
}

bool daemon_loaded(Sys& sys) { return sys.launchd_job_loaded(kLabel, Layout::daemon_plist()); }

// The job is unloaded before its files go, or launchd would keep trying to restart a program that
// is no longer there. A job that was not loaded is no failure.
Result<void, Fail> remove_daemon(Sys& sys) {
    (void)sys.run({kLaunchctl, "bootout", kTarget});
    return remove_daemon_files(sys);
}

// Sends launchd no command, so a daemon that is still running is not stopped by this.
Result<void, Fail> remove_daemon_files(Sys& sys) {
    sys.note_launchd_job(kLabel, false);
    // The property list goes first: if removing the program then fails, launchd finds no job to
    // start at the next boot.
    VORLO_TRY_VOID(sys.remove_file(Layout::daemon_plist()));
    VORLO_TRY_VOID(sys.remove_file(Layout::daemon_bin()));
    return {};
}

}  // namespace vorlo::launchd
