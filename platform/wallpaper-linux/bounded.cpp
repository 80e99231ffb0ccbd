#include "bounded.h"

#include <glib.h>

#include <utility>

// Some calls the desktop setters need have no time limit and cannot be
// cancelled: GSettings' write and sync (dconf's back end waits on the session
// bus for as long as it stays silent, out of reach of any timeout of ours) and
// connecting to the X server. Such a call runs on a thread of its own, and the
// run waits for it for a bounded time. A call still going then is abandoned:
// the refresh is at its end, and the process exits soon after, ending the
// thread. The thread shares nothing with the run but the Job it holds a
// reference to, and blocks only inside the library it called, whose state
// ending the process cannot corrupt. A child process is the other bounded way,
// but this process is multithreaded by then (libcurl, GDBus), where a child may
// not use GLib between fork and exec, and daywall has no command line through
// which to start a copy of itself.

namespace {

struct Job {
    std::function<void()> work;
    GMutex lock{};
    GCond ended{};
    bool done = false;
    // The waiting side and the thread; the last to let go frees the Job.
    int holders = 2;
};

void release(Job* job) {
    g_mutex_lock(&job->lock);
    bool last = --job->holders == 0;
    g_mutex_unlock(&job->lock);
    if (!last) return;
    g_mutex_clear(&job->lock);
    g_cond_clear(&job->ended);
    delete job;
}

gpointer runJob(gpointer data) {
    auto* job = static_cast<Job*>(data);
    job->work();
    g_mutex_lock(&job->lock);
    job->done = true;
    g_cond_signal(&job->ended);
    g_mutex_unlock(&job->lock);
    release(job);
    return nullptr;
}

}  // namespace

bool runBounded(std::function<void()> work, int timeoutMs) {
    auto* job = new Job;
    job->work = std::move(work);
    g_mutex_init(&job->lock);
    g_cond_init(&job->ended);
    GThread* thread = g_thread_try_new("daywall-bounded", runJob, job, nullptr);
    if (thread == nullptr) {
        job->holders = 1;
        release(job);
        return false;
    }
    g_thread_unref(thread);

    gint64 deadline = g_get_monotonic_time() + gint64{timeoutMs} * G_TIME_SPAN_MILLISECOND;
    g_mutex_lock(&job->lock);
    while (!job->done)
        if (!g_cond_wait_until(&job->ended, &job->lock, deadline)) break;
    bool done = job->done;
    g_mutex_unlock(&job->lock);
    release(job);
    return done;
}
