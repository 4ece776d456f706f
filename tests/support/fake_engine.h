// A minimal engine for testing the frame: it opens any local kind as a File
// whose FileControl is shared by identity, records the calls it receives and
// can be told to fail.
#pragma once

#include <string>
#include <vector>

#include "frame/engine_openers.h"
#include "frame/file.h"

namespace tnl::test {

struct FakeFile : File {
    std::string openedPath;
    int32_t failCommitWith = 0;  // raise this number from commitTX
    bool throwBadAlloc = false;  // read throws std::bad_alloc
};

// Calls seen by the fake engine, e.g. "open:2", "commit:<id>", "read".
std::vector<std::string>& fakeCalls();
// Appends to fakeCalls() (safe from several threads).
void recordCall(std::string call);

// Installs the fake engine for every kind; the destructor restores the table.
class FakeEngineScope {
  public:
    FakeEngineScope();
    ~FakeEngineScope();

  private:
    EngineOpeners saved_;
};

File* openFake(const OpenRequest& request, int32_t* err);

}  // namespace tnl::test
