/*
 * Points XDG_CONFIG_HOME at a directory made by mkdtemp and later restores or unsets it; the
 * environment is process-wide, so nested objects must end in reverse order of creation.
 */
#include "ConfigHome.h"

#include <cstdlib>
#include <filesystem>

ScopedConfigHome::ScopedConfigHome()
{
    if (const char* old = getenv("XDG_CONFIG_HOME")) {
        m_previous = old;
        m_hadPrevious = true;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "ravlon-config-XXXXXX").string();
    if (mkdtemp(pattern.data()))
        m_path = pattern;
    setenv("XDG_CONFIG_HOME", m_path.c_str(), 1);
}

ScopedConfigHome::~ScopedConfigHome()
{
    if (m_hadPrevious)
        setenv("XDG_CONFIG_HOME", m_previous.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
    std::error_code ignored;
    if (!m_path.empty())
        std::filesystem::remove_all(m_path, ignored);
}
