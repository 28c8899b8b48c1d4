#pragma once
#include <string>

// The test control socket of a RavlonMac started with RAVLON_TEST_CONTROL.

// One command on the program's control socket: its answer, or "" when
// nothing answered.
std::string control(const std::string& path, const std::string& command);

// Waits until the answer to command holds part.
bool waitControl(const std::string& path, const std::string& command, const std::string& part, int ms = 15000);
