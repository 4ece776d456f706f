// The tnlutil subcommands.  Each takes the whole argv and the index of its
// first own argument, and returns the process exit status.
#pragma once

namespace tnlutil {

int runInfo(int argc, char** argv, int first);
int runDump(int argc, char** argv, int first);
int runLoad(int argc, char** argv, int first);
int runRemove(int argc, char** argv, int first);
int runCreate(int argc, char** argv, int first);
int runCheck(int argc, char** argv, int first);

}  // namespace tnlutil
