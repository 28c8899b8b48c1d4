// RavlonMacService: keeps this user's RavlonMac running.
#include "ServiceMain.h"

int main(int argc, char** argv)
{
    return RavlonMacService_Main(argc, argv);
}
