/*
 * Routes the queue's plain-function callback to the living recorder through a static pointer; the
 * handler appends under the mutex while the test reads copies. Only one recorder may live at a
 * time, since a second would take over that pointer and clear it when destroyed.
 */
#pragma once
// Records the MQ_DISPLAY_CHANGED messages posted while it lives; starts and
// releases the process-wide message queue around the test.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "PoMessageQueue.h"

class DisplayPosts {
public:
    DisplayPosts()
    {
        // Set before the queue starts, because the handler drops messages while the pointer is
        // null.
        instance() = this;
        PoMessageQueue_Init(handler);
    }
    ~DisplayPosts()
    {
        PoMessageQueue_Release();
        instance() = nullptr;
    }

    std::vector<uint32_t> Params()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_params;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_params.clear();
    }
    // Waits until a post with this parameter arrived.
    bool WaitFor(uint32_t param, int ms = 5000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            // Earlier posts match too, so call Clear first when waiting for a new one.
            for (uint32_t p : Params())
                if (p == param)
                    return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    static uint32_t Pack(int width, int height)
    {
        // Height goes in the high half, width in the low: 640 x 480 gives 0x01E00280.
        return (static_cast<uint32_t>(height) << 16) | (static_cast<uint32_t>(width) & 0xFFFF);
    }

private:
    static DisplayPosts*& instance()
    {
        static DisplayPosts* p = nullptr;
        return p;
    }
    static int handler(uint32_t id, void* param, void*)
    {
        DisplayPosts* self = instance();
        if (self && id == MQ_DISPLAY_CHANGED) {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            // The pointer carries the number itself and is never dereferenced.
            self->m_params.push_back(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(param)));
        }
        return 0;
    }

    std::mutex m_mutex;
    std::vector<uint32_t> m_params;
};
