#pragma once
#include <QObject>

#include <deque>
#include <functional>
#include <mutex>

class QSocketNotifier;

// Work handed to the thread that owns the inbox (the main thread) from any
// other thread, run there in posting order. The hand-over is our own lock
// and an eventfd, so thread checkers see it. Work still queued when the
// inbox is destroyed is dropped.
class CMainThreadInbox : public QObject {
public:
    explicit CMainThreadInbox(QObject* parent = nullptr);
    ~CMainThreadInbox() override;
    void post(std::function<void()> work);

private:
    void drain();

    std::mutex m_lock;
    std::deque<std::function<void()>> m_work;
    int m_wake;
    QSocketNotifier* m_notifier;
};
