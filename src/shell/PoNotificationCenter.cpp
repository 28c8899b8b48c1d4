/*
 * Queues named notifications and delivers them on one thread, which the first post starts. Post
 * numbers each entry under the mutex, and deliverLoop takes them in that order, calls the matching
 * observers with the mutex released, and then publishes the number as delivered for Flush to
 * compare. Two locks are at work: the mutex guards the data, deliveryLock covers the calls to
 * observers. The mutex may be taken while deliveryLock is held, so code must not wait for
 * deliveryLock while holding the mutex.
 */
#include "PoNotificationCenter.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "PoThread.h"

namespace {

struct Notification {
    std::string name;
    std::string text;
    // Keeps a null text apart from an empty one, since both are stored as an empty string.
    bool hasText;
    uint64_t serial;
};

struct Observer {
    int id;
    std::string name; // empty: every name
    PO_NOTIFICATION_OBSERVER observer;
    void* context;
};

// Lives for the process: never destroyed, so no thread meets a dead lock.
struct Center {
    std::mutex mutex;
    std::condition_variable wake;     // a notification was posted, or stop
    std::condition_variable progress; // one was delivered
    std::deque<Notification> queue;
    std::vector<Observer> observers;
    int nextId = 1;
    uint64_t posted = 0;
    uint64_t delivered = 0;
    bool stop = false;
    _PO_THREAD* thread = nullptr;
    // Delivery holds this while it calls observers, so that a removed
    // observer is not called after RemoveObserver returns.
    std::recursive_mutex deliveryLock;
};

Center& center()
{
    static Center* c = new Center();
    return *c;
}

const char* const kThreadName = "Notification Center";

void deliverLoop(void*)
{
    Center& c = center();
    std::unique_lock<std::mutex> lock(c.mutex);
    for (;;) {
        c.wake.wait(lock, [&c] { return c.stop || !c.queue.empty(); });
        // A stop request alone does not end the loop; what is still queued goes out first.
        if (c.queue.empty() && c.stop)
            break;
        Notification n = std::move(c.queue.front());
        c.queue.pop_front();
        // A copy, because observers may be added or removed while the mutex is released for the
        // calls.
        std::vector<Observer> observers = c.observers;
        lock.unlock();
        {
            std::lock_guard<std::recursive_mutex> delivery(c.deliveryLock);
            for (const Observer& o : observers) {
                if (!o.name.empty() && o.name != n.name)
                    continue;
                // Removed meanwhile?
                bool present;
                {
                    std::lock_guard<std::mutex> check(c.mutex);
                    present = false;
                    for (const Observer& live : c.observers)
                        present = present || live.id == o.id;
                }
                if (present)
                    o.observer(n.name.c_str(), n.hasText ? n.text.c_str() : nullptr, o.context);
            }
        }
        lock.lock();
        // Set only after the observers have returned, so Flush does not return in the middle of a
        // call.
        c.delivered = n.serial;
        c.progress.notify_all();
    }
}

} // namespace

int PoNotification_AddObserver(const char* name, PO_NOTIFICATION_OBSERVER observer, void* context)
{
    if (!observer)
        return -1;
    Center& c = center();
    std::lock_guard<std::mutex> lock(c.mutex);
    // Ids count up and are not handed out again, so the delivery loop's check by id cannot mistake
    // a new observer for a removed one.
    int id = c.nextId++;
    c.observers.push_back({id, name ? name : "", observer, context});
    return id;
}

void PoNotification_RemoveObserver(int id)
{
    Center& c = center();
    {
        // This scope ends before deliveryLock is taken. Waiting for it with the mutex held would
        // deadlock with a delivery that needs the mutex for its presence check.
        std::lock_guard<std::mutex> lock(c.mutex);
        for (size_t i = 0; i < c.observers.size(); i++) {
            if (c.observers[i].id == id) {
                c.observers.erase(c.observers.begin() + static_cast<long>(i));
                break;
            }
        }
    }
    // Wait for a delivery under way (re-entrant from an observer).
    std::lock_guard<std::recursive_mutex> delivery(c.deliveryLock);
}

int PoNotification_Post(const char* name, const char* text)
{
    if (!name)
        return -1;
    Center& c = center();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!c.thread) {
        c.stop = false;
        c.thread = PoThread_Create(deliverLoop, nullptr, kThreadName);
        if (!c.thread)
            return -1;
    }
    c.queue.push_back({name, text ? text : "", text != nullptr, ++c.posted});
    c.wake.notify_one();
    return 0;
}

void PoNotification_Flush()
{
    Center& c = center();
    std::unique_lock<std::mutex> lock(c.mutex);
    // Fixed at the start, so later posts do not prolong the wait: with 5 posted and 3 delivered it
    // returns once number 5 is done.
    uint64_t target = c.posted;
    c.progress.wait(lock, [&c, target] { return c.delivered >= target || !c.thread; });
}

void PoNotification_Shutdown()
{
    Center& c = center();
    _PO_THREAD* thread;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        thread = c.thread;
        c.stop = true;
        c.wake.notify_all();
    }
    // Waits with the mutex released, because the loop needs it to finish.
    if (thread)
        PoThread_Wait(thread, 1000);
    std::lock_guard<std::mutex> lock(c.mutex);
    c.thread = nullptr;
    c.stop = false;
    c.observers.clear();
    c.queue.clear();
    // Nothing is left to deliver, so a Flush still waiting is let go.
    c.delivered = c.posted;
    c.progress.notify_all();
}
