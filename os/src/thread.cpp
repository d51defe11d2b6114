#include "os/thread.hpp"

#include <pthread.h>

namespace vorlo::os {

namespace {

void* run_body(void* body) {
    (*static_cast<const std::function<void()>*>(body))();
    return nullptr;
}

}  // namespace

Result<void, Fail> run_with_stack(std::size_t stack_bytes, const std::function<void()>& body) {
    pthread_attr_t attr;
    if (int e = pthread_attr_init(&attr); e != 0) return unexpected(fail_error_only("pthread_attr_init", e));
    int e = pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread;
    if (e == 0) e = pthread_create(&thread, &attr, run_body, const_cast<std::function<void()>*>(&body));
    pthread_attr_destroy(&attr);
    if (e != 0) return unexpected(fail_error_only("pthread_create", e));
    pthread_join(thread, nullptr);
    return {};
}

}  // namespace vorlo::os
