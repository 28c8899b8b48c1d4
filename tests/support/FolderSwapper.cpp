#include "FolderSwapper.h"

#include <cstdio>
#include <fcntl.h>

CFolderSwapper::CFolderSwapper(const std::string& a, const std::string& b)
    : m_thread([this, a, b] {
          while (!m_stop.load()) {
              if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0)
                  m_swaps.fetch_add(1);
              else
                  m_failures.fetch_add(1);
          }
      })
{
}

CFolderSwapper::~CFolderSwapper()
{
    m_stop = true;
    m_thread.join();
}
