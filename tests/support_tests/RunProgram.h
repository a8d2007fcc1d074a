#pragma once
// Runs a program from an argument vector (no shell), found on PATH, and collects what it wrote.

#include <string>
#include <vector>

namespace qm::test {

struct ProgramResult {
    int exitCode = -1; // -1 when it could not start or did not exit normally
    std::string out;
    std::string err;
};

ProgramResult RunProgram(const std::vector<std::string>& args);

} // namespace qm::test
