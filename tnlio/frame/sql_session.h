// The common head of a catalog handle (SQLSession).  The catalog code extends
// it; the frame only needs the list link and the id for lookups and teardown.
#pragma once

#include <cstdint>

struct SQLSession {
    SQLSession* next = nullptr;
    int32_t id = 0;
    virtual ~SQLSession() = default;
};
