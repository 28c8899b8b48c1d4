/*
 * Runs posted closures on the thread the inbox lives on: post queues one under the lock and adds
 * to the eventfd, whose notifier calls drain there. Drain resets the counter before it empties the
 * queue, so a post that lands meanwhile makes the descriptor readable again and is not left
 * waiting.
 */
#include "MainThreadInbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QSocketNotifier>

CMainThreadInbox::CMainThreadInbox(QObject* parent)
    : QObject(parent), m_wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    m_notifier = new QSocketNotifier(m_wake, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] { drain(); });
}

CMainThreadInbox::~CMainThreadInbox()
{
    delete m_notifier;
    if (m_wake >= 0)
        close(m_wake);
}

void CMainThreadInbox::post(std::function<void()> work)
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_work.push_back(std::move(work));
    }
    uint64_t one = 1;
    if (m_wake >= 0)
        (void)!write(m_wake, &one, sizeof(one));
}

void CMainThreadInbox::drain()
{
    uint64_t count = 0;
    (void)!read(m_wake, &count, sizeof(count));
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            if (m_work.empty())
                return;
            work = std::move(m_work.front());
            m_work.pop_front();
        }
        // Called with the lock released, so the work may itself post.
        work();
    }
}
