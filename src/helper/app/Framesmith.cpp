/*
 * Hands the command line to FramesmithMain and returns its result.
 */
#include "FramesmithMain.h"

int main(int argc, char** argv)
{
    return FramesmithMain(argc, argv);
}
