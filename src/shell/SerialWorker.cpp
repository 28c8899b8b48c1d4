/*
 * Keeps one thread that takes jobs from a locked queue and runs them in order. Post and Stop wake
 * it, and it signals m_idle when the queue has run dry, which Drain waits for.
 */
#include "SerialWorker.h"

#include <pthread.h>

CSerialWorker::CSerialWorker(const char* name) : m_name(name != nullptr ? name : "worker")
{
    m_thread = std::thread([this] { run(); });
}

CSerialWorker::~CSerialWorker()
{
    Stop();
}

bool CSerialWorker::Post(std::function<void()> job)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_stop)
            return false;
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
    return true;
}

void CSerialWorker::Drain()
{
    std::unique_lock<std::mutex> lock(m_lock);
    m_idle.wait(lock, [this] { return m_jobs.empty() && !m_running; });
}

void CSerialWorker::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stop = true;
    }
    m_wake.notify_one();
    // A thread cannot join itself, so a call from within a job just sets the flag.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

void CSerialWorker::run()
{
    pthread_setname_np(pthread_self(), m_name.substr(0, 15).c_str());
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stop || !m_jobs.empty(); });
        if (m_jobs.empty()) {
            m_idle.notify_all();
            return;
        }
        std::function<void()> job = std::move(m_jobs.front());
        m_jobs.pop_front();
        m_running = true;
        // The lock is released during the job so that others, or the job itself, can post;
        // m_running keeps Drain waiting although the queue may be empty.
        lock.unlock();
        job();
        lock.lock();
        m_running = false;
        if (m_jobs.empty())
            m_idle.notify_all();
    }
}
