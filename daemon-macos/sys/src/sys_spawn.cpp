#include "sys_spawn.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text.hpp"
#include "os/spawn.hpp"

namespace vorlo::sys_detail {

namespace {

// The program path: as given when it names a folder, else the first
// executable match along the fixed tool PATH (not the daemon's own PATH).
std::string resolve(const std::string& prog) {
    if (prog.find('/') != std::string::npos) return prog;
    for (std::string_view dir : text::split(kToolPath, ':')) {
        std::string cand = std::string(dir) + "/" + prog;
        struct stat st {};
        if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0)
            return cand;
    }
    return {};
}

}  // namespace

SpawnResult spawn_tool(const std::vector<std::string>& argv, const std::optional<std::string_view>& input,
                       bool capture_err) {
    SpawnResult res;
    if (argv.empty()) {
        res.start_error = EINVAL;
        return res;
    }
    std::string prog = resolve(argv[0]);
    if (prog.empty()) {
        res.start_error = ENOENT;
        return res;
    }

    os::SpawnSpec spec;
    spec.program = prog;
    spec.args.assign(argv.begin() + 1, argv.end());
    spec.env = {std::string("PATH=") + kToolPath};
    spec.in = input ? os::Stdio::pipe() : os::Stdio::null();
    spec.out = os::Stdio::pipe();
    spec.err = capture_err ? os::Stdio::pipe() : os::Stdio::null();
    auto child = os::spawn(spec);
    if (!child) {
        res.start_error = child.error().err;
        return res;
    }
    res.started = true;

    // The input goes in while both outputs are read, so neither side blocks
    // on a full pipe; a child that closes its input early only ends it.
    os::ChildOutput got;
    (void)os::communicate(*child, input.value_or(std::string_view()), got);
    res.out = std::move(got.out);
    res.err = std::move(got.err);
    auto status = child->wait();
    if (status) res.exited_zero = os::exited_ok(*status);
    return res;
}

}  // namespace vorlo::sys_detail
