#pragma once
#include <string>

// A fresh temporary directory as $XDG_CONFIG_HOME for the life of the object,
// so settings written by a test land there; removed afterwards. Callers that
// have read settings before call PoConf_Reset after creating it.
class ScopedConfigHome {
public:
    ScopedConfigHome();
    ~ScopedConfigHome();
    ScopedConfigHome(const ScopedConfigHome&) = delete;
    ScopedConfigHome& operator=(const ScopedConfigHome&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
    std::string m_previous;
    bool m_hadPrevious = false;
};
