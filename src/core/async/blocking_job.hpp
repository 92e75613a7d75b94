#pragma once
// One round trip to the blocking pool that every job shares: the job runs on
// the pool and the caller resumes on its own executor, an exception of the
// job rethrown there. It is not a template, so a call site compiles to a call
// and a small thunk instead of its own copy of Asio's post-and-dispatch
// operations, which are most of a coroutine-heavy source's code.

#include <boost/asio/thread_pool.hpp>

#include "core/async/runtime.hpp"

namespace kavex::async {

// A borrowed callable; it must outlive the trip (the caller's frame holds it).
class JobRef {
public:
    template <class F>
    explicit JobRef(F& f) : self_(&f), run_([](void* self) { (*static_cast<F*>(self))(); }) {}
    void operator()() const { run_(self_); }

private:
    void* self_;
    void (*run_)(void*);
};

Task<void> run_job_on_pool(boost::asio::thread_pool& pool, JobRef job);

}  // namespace kavex::async
