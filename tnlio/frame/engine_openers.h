// The open functions of the file engines, as the open dispatcher calls them.
// Each returns the new File (linked into the Environment, FileControl set) or
// null with the error number in *err.  An engine owns the descriptor it is
// given from the moment it is called (it closes it on failure).
#pragma once

#include <cstdint>

struct Environment;
struct File;

namespace tnl {

struct OpenRequest {
    Environment* env = nullptr;
    const char* path = nullptr;  // resolved path (remote: the path on the server)
    int fd = -1;                 // local kinds: descriptor positioned at 0
    const char* password = nullptr;
    int32_t passwordLength = 0;
    uint16_t openFlags = 0;
    bool writable = false;
    bool allFlags = false;  // kind 21: open flags were 0xFFFF
};

using EngineOpenFn = File* (*)(const OpenRequest& request, int32_t* err);

struct EngineOpeners {
    EngineOpenFn keyed;    // kind 2
    EngineOpenFn keyed2;   // kind 21
    EngineOpenFn indexed;  // kind 3
    EngineOpenFn view;     // kind 22
    EngineOpenFn remote;   // kind 23
};

// The table the dispatcher uses; tests may replace entries.
EngineOpeners& engineOpeners();

File* openKeyed(const OpenRequest& request, int32_t* err);
File* openKeyed2(const OpenRequest& request, int32_t* err);
File* openIndexed(const OpenRequest& request, int32_t* err);
File* openView(const OpenRequest& request, int32_t* err);
File* openRemote(const OpenRequest& request, int32_t* err);

// Remote client hooks the frame calls (the remote engine provides them).
// Connects the Environment to host:port and opens the remote session; 0 or an
// error number.
int32_t remoteConnect(Environment* env, const char* host, int32_t port);
// Forwards a changed mode to the server (no-op without a connection).
void remoteForwardMode(Environment* env, int32_t mode, int64_t value);
// Forwards a transaction call; returns the server's result, or 0 when there is
// no connection.
int32_t remoteTransaction(Environment* env, int32_t which);
// The server's version (mode 11), or -5.
int64_t remoteServerVersion(Environment* env);
// Closes the Environment's connection (teardown).
void remoteDisconnect(Environment* env);

}  // namespace tnl
