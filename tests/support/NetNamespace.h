#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Runs body in a forked child inside a fresh network namespace whose loopback
// is up, and gives back the text the body returned. nullopt when no private
// namespace can be made here (not root): the caller skips.
std::optional<std::string> RunInNetNamespace(const std::function<std::string()>& body);

// Runs a program with an argument vector (no shell) and waits: its exit code,
// or -1 when it could not run.
int RunProgram(const std::vector<std::string>& argv);
