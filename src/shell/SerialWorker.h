#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// One thread that runs the jobs posted to it one after another, in posting
// order. Stop runs what is queued, then joins.
class CSerialWorker {
public:
    explicit CSerialWorker(const char* name);
    ~CSerialWorker();
    CSerialWorker(const CSerialWorker&) = delete;
    CSerialWorker& operator=(const CSerialWorker&) = delete;

    // false once stopped (the job is dropped).
    bool Post(std::function<void()> job);
    // Waits until every job posted before the call has run (not from a job).
    void Drain();
    void Stop();

private:
    void run();

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<std::function<void()>> m_jobs;
    bool m_running = false;  // a job is under way
    bool m_stop = false;
    std::string m_name;
    std::thread m_thread;
};
