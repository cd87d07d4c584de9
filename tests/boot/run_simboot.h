// Runs the simboot tool the build made, for tests of its console.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace boottest {

// Runs simboot with `args`; returns its exit status and output.
inline int RunSimboot(const std::string& args, std::string& output) {
  const std::string command = std::string(SIMBOOT_PATH) + " " + args + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace boottest
