#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A second X client for input tests: a window of its own covering an area
// of the screen, with the keyboard focus, that records every key, button and
// motion event it receives, translated with its own view of the keyboard
// map as any application would.
class XInputRecorder {
public:
    struct Event {
        int type = 0;          // KeyPress, KeyRelease, ButtonPress, ButtonRelease, MotionNotify
        unsigned detail = 0;   // keycode or button
        unsigned state = 0;    // modifier and button mask before the event
        int x = 0, y = 0;      // root coordinates
        unsigned long time = 0;
        uint32_t keysym = 0;   // keys: the symbol the map gives
        uint32_t ch = 0;       // keys: its character, 0 for none
    };

    XInputRecorder() = default;
    ~XInputRecorder();
    XInputRecorder(const XInputRecorder&) = delete;
    XInputRecorder& operator=(const XInputRecorder&) = delete;

    // Opens its connection, maps the window and takes the focus; false on
    // failure.
    bool Start(const std::string& display, int x, int y, int width, int height);
    void Stop();

    std::vector<Event> Events();
    void Clear();
    // Waits until every event the server generated before this call has
    // been read (a message sent to the window comes back behind them).
    bool Sync(int ms = 5000);
    // Waits until at least n events of the type have arrived.
    bool WaitForCount(int type, size_t n, int ms = 5000);
    // The characters of the key presses so far, UTF-8.
    std::string Text();

    // Queried from this connection: the pointer and the keys held.
    bool Pointer(int* x, int* y, unsigned* mask);
    bool KeyIsDown(unsigned keycode);
    // The symbols the server's map gives a keycode now (all groups and levels).
    std::vector<uint32_t> SymbolsOf(unsigned keycode);

private:
    void run();

    void* m_dpy = nullptr;       // ::Display*, events thread only
    void* m_query = nullptr;     // ::Display* for the queries
    unsigned long m_window = 0;
    std::thread m_thread;
    bool m_stop = false;
    std::mutex m_lock;
    std::vector<Event> m_events;
    int m_wake[2] = {-1, -1};
    unsigned long m_markersSent = 0;
    unsigned long m_markersSeen = 0;
};

// UTF-8 of a code point.
std::string XInputRecorder_Utf8(uint32_t ch);
