// What a structure check found: problems (the file is not sound) and notes
// (worth knowing, but the file is sound).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tnlutil {

struct CheckResult {
    std::vector<std::string> problems;
    std::vector<std::string> notes;
    uint64_t records = 0;  // records found by the check

    bool sound() const { return problems.empty(); }
    void problem(std::string text) { problems.push_back(std::move(text)); }
    void note(std::string text) { notes.push_back(std::move(text)); }
};

}  // namespace tnlutil
