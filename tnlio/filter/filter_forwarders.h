// Where filter calls leave this library's own evaluation: remote Files (kind
// 23) send them to the server, views (kind 22) hand them to the Views
// library.  The remote client and the Views engine install their entries at
// start-up; while an entry is null the call answers error 5 for that kind.
#pragma once

#include <cstdint>

#include "tnlio.h"

struct File;

namespace tnl {

struct FilterForwarders {
    // Kind 23: ZDK_PutRestrictInfo as the server should run it.
    int32_t (*remotePutRestrict)(File* f, int32_t slot, const ZDRestrictInfo* info) = nullptr;
    // Kind 23: the whole ZDK_read_FIRST request, sent to the server.
    int32_t (*remoteReadFirst)(File* f, void* buffer, int32_t bufferLength, int32_t readFlags,
                               void* keyOut, uint8_t* keyOutLength, int32_t* positionOut,
                               const void* upperBound, int32_t upperBoundLength,
                               const void* request, int32_t requestLength) = nullptr;
    // Kind 22: true when the view has a Views object (its conditions then go to
    // the Views library); slot -1 clears the view's conditions.
    bool (*viewHasObject)(File* f) = nullptr;
    int32_t (*viewPutRestrict)(File* f, int32_t slot, const ZDRestrictInfo* info) = nullptr;
};

FilterForwarders& filterForwarders();

}  // namespace tnl
