#pragma once
// Wakes the event hub's sender thread from its wait: a non-blocking pipe
// that any thread may write a byte to, and the sender drains.
#include <unistd.h>

#include "os/fd.hpp"

namespace vorlo::rpc {

class SenderWake {
public:
    // False when no pipe could be made; the sender then cannot run.
    bool open() {
        auto pipe = os::make_pipe();
        if (!pipe || !os::set_nonblocking(pipe->read.get()) || !os::set_nonblocking(pipe->write.get())) return false;
        pipe_ = std::move(*pipe);
        return true;
    }
    // A full pipe already holds a wake-up, so a failed write loses nothing.
    void poke() const {
        const char byte = 0;
        if (pipe_.write.valid()) (void)!::write(pipe_.write.get(), &byte, 1);
    }
    void drain() const {
        char bytes[64];
        while (::read(pipe_.read.get(), bytes, sizeof bytes) > 0) {
        }
    }
    int fd() const { return pipe_.read.get(); }

private:
    os::Pipe pipe_;
};

}  // namespace vorlo::rpc
