// Stands in for RavlonMac in the service tests: runs until a signal ends it.
#include <unistd.h>

int main()
{
    for (;;)
        pause();
}
