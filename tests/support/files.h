// File helpers for tests at the fixed paths inside the sandbox.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tovutest {

// Writes content to path (parents created), replacing it. Aborts the test binary on failure.
void WriteFile(const std::string &path, const std::string &content, mode_t mode = 0644);
// Whole content of path; empty when missing.
std::string ReadFile(const std::string &path);
bool FileExists(const std::string &path);
// Runs argv (no shell) and returns its exit status; its output goes to *output when given.
int Run(const std::vector<std::string> &argv, std::string *output = nullptr);
// Whether the process is gone, or only waits to be reaped, within the seconds given: a killed
// process takes a moment to end.
bool ProcessGoneWithin(pid_t pid, int seconds);

}  // namespace tovutest
