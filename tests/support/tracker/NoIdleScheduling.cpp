// Loaded into the tests' Tracker file miner (LD_PRELOAD). The miner lowers its own
// priority as far as it goes (nice 19) and puts its threads in the idle scheduling
// class (SCHED_IDLE): it runs only when little else is runnable, so beside a busy
// suite it may wait minutes for its first file, however little there is to index.
// Here both requests are taken as done and the miner keeps the priority it was
// started with; any other scheduling call goes through unchanged.
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

extern "C" int pthread_setschedparam(pthread_t thread, int policy, const sched_param* param) {
    if (policy == SCHED_IDLE)
        return 0;
    using Call = int (*)(pthread_t, int, const sched_param*);
    static const auto next = reinterpret_cast<Call>(::dlsym(RTLD_NEXT, "pthread_setschedparam"));
    return next ? next(thread, policy, param) : 0;
}

extern "C" int nice(int) {
    return ::getpriority(PRIO_PROCESS, 0);
}
