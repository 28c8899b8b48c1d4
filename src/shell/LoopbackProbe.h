#pragma once
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

// Whether system sound can be captured: the sound server's loopback (the
// monitor of the default output) is looked for on a thread of its own, since
// the server may take its time, and the answer comes back on the owner's
// thread. A check that was cancelled, restarted or outlived its owner
// delivers nothing.
class CLoopbackProbe {
public:
    // owner: the object on whose thread answers run (it must outlive this).
    explicit CLoopbackProbe(QObject* owner);
    ~CLoopbackProbe();
    CLoopbackProbe(const CLoopbackProbe&) = delete;
    CLoopbackProbe& operator=(const CLoopbackProbe&) = delete;

    // Starts a check (a running one is dropped): done gets the monitor's
    // name, empty when there is none.
    void start(std::function<void(const QString& monitor)> done);
    void cancel();
    // A check was started and has neither answered nor been dropped.
    bool checking() const { return m_checking; }

    // Tests: waits up to timeoutMs until no check thread runs any more (a
    // dropped one goes on to its end beside the program); true when none runs.
    static bool WaitForAll(int timeoutMs);

private:
    struct Target {
        std::mutex lock;
        QObject* owner = nullptr;
        uint64_t check = 0;
    };
    std::shared_ptr<Target> m_target;
    bool m_checking = false;
};
