#include "backend/health_tools.hpp"

#include "backend/process.hpp"
#include "base/lossy_utf8.hpp"

namespace vorlo::health {

std::optional<CommandOutput> run_with_deadline(const std::filesystem::path& program,
                                               const std::vector<std::string>& args, unsigned deadline_s) {
    process::Command c;
    c.program = program;
    c.args = args;
    c.env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
    c.deadline = std::chrono::seconds(deadline_s);
    c.poll = std::chrono::milliseconds(20);
    auto r = process::run(c);
    if (!r) return std::nullopt;
    return CommandOutput{text::utf8_lossy(r->out), r->success, text::utf8_lossy(r->err)};
}

}  // namespace vorlo::health

namespace vorlo::health_scan {

std::optional<std::pair<bool, std::string>> run_tool(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args,
                                                     const std::filesystem::path& home) {
    process::Command c;
    c.program = program;
    c.args = args;
    c.env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin:/opt/homebrew/bin", "HOME=" + home.string(),
             "TERM=dumb", "NO_COLOR=1"};
    c.deadline = std::chrono::seconds(3);
    c.poll = std::chrono::milliseconds(15);
    c.capture_stderr = false;
    auto r = process::run(c);
    if (!r) return std::nullopt;
    return std::pair{r->success, text::utf8_lossy(r->out)};
}

}  // namespace vorlo::health_scan
