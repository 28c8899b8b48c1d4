/*
 * Reads the kernel's System V segment table afresh on each call; the per-user check filters that
 * list and passes over segments already marked for removal.
 */
#include "SharedSegments.h"

#include <fstream>
#include <sys/shm.h>
#include <sstream>
#include <string>

std::vector<SupportSegment> Support_SharedSegments()
{
    std::vector<SupportSegment> out;
    std::ifstream in("/proc/sysvipc/shm");
    std::string line;
    std::getline(in, line); // the column names
    while (std::getline(in, line)) {
        // key shmid perms size cpid lpid nattch uid ...
        std::istringstream fields(line);
        SupportSegment s;
        long long key = 0;
        unsigned long long size = 0;
        pid_t lastPid = 0;
        // The perms column is octal: 1600 reads as SHM_DEST (01000) plus mode 0600. A row that
        // does not parse is skipped.
        if (!(fields >> key >> s.id >> std::oct >> s.mode >> std::dec >> size >> s.creator >> lastPid >> s.attached >>
              s.uid))
            continue;
        s.key = key_t(key);
        s.size = size_t(size);
        out.push_back(s);
    }
    return out;
}

bool Support_UserHasSegments(uid_t uid)
{
    for (const SupportSegment& s : Support_SharedSegments())
        if (s.uid == uid && !(s.mode & SHM_DEST))
            return true;
    return false;
}
