// The filtered-read exports: the upper key bound, the stored conditions and
// the three forms of the filtered read.
#include <cstring>

#include "filter/filter_forwarders.h"
#include "filter/read_first_request.h"
#include "filter/restrict_store.h"
#include "filter/restricted_read.h"
#include "frame/api_entry.h"
#include "frame/errors.h"
#include "frame/file.h"
#include "tnlio.h"

namespace {

using tnl::callSlot;
using tnl::raiseError;

// The File's position after a filtered read, as ZDK_getpos reports it.
int32_t positionOf(File* f) {
    try {
        return f->ops->getpos(f);
    } catch (const tnl::RaisedError&) {
        return -1;
    }
}

int32_t restrictedRead(File* f, void* buffer, int32_t bufferLength, int32_t readFlags, void* keyOut,
                       uint8_t* keyOutLength, int32_t* positionOut, int32_t filterFlags) {
    return callSlot(f, [&] {
        int32_t result = 0;
        try {
            result = f->ops->restrictedRead(f, buffer, bufferLength, readFlags, keyOut,
                                            keyOutLength, filterFlags);
        } catch (const tnl::RaisedError&) {
            result = -1;
        }
        if (positionOut != nullptr) *positionOut = positionOf(f);
        return result;
    });
}

// True when the File's conditions go to the Views library (a view with a
// Views object) instead of its own slots.
bool conditionsGoToViews(File* f) {
    const tnl::FilterForwarders& fwd = tnl::filterForwarders();
    return f->kind == KIND_VIEW && fwd.viewHasObject != nullptr && fwd.viewHasObject(f);
}

// Stores one condition of a local File, or hands it to the Views library;
// slot -1 clears the stored conditions (of any kind).  Raises on failure.
int32_t putCondition(File* f, int32_t slot, const ZDRestrictInfo* info) {
    if (slot != -1 && info == nullptr) raiseError(f, tnl::kErrInfoMissing);
    if (conditionsGoToViews(f)) {
        const tnl::FilterForwarders& fwd = tnl::filterForwarders();
        if (fwd.viewPutRestrict == nullptr) raiseError(f, tnl::kErrBadFileType);
        return fwd.viewPutRestrict(f, slot, info);
    }
    if (slot == -1) {
        tnl::clearConditions(f, 0);
        return 0;
    }
    tnl::storeCondition(f, slot, *info);
    return 0;
}

}  // namespace

extern "C" {

TNLIO_API int32_t ZDK_PutMaxKeyInfo(ZDFile* f, const void* key, int32_t length) {
    if (!tnl::validFileHandle(f)) return -1;
    tnl::storeMaxKey(f, key, length);
    return 0;
}

TNLIO_API int32_t ZDK_PutRestrictInfo(ZDFile* f, int32_t slot, const ZDRestrictInfo* info) {
    if (!tnl::validFileHandle(f)) return -1;
    return tnl::guarded(f, [&]() -> int32_t {
        if (slot < -1 || slot >= tnl::kRestrictSlots) raiseError(f, tnl::kErrLength);
        if (f->kind == KIND_REMOTE) {
            const tnl::FilterForwarders& fwd = tnl::filterForwarders();
            if (fwd.remotePutRestrict == nullptr) raiseError(f, tnl::kErrBadFileType);
            return fwd.remotePutRestrict(f, slot, info);
        }
        return putCondition(f, slot, info);
    });
}

TNLIO_API int32_t ZDK_RestrictedRead(ZDFile* f, void* buffer, int32_t bufferLength,
                                     int32_t readFlags, void* keyOut, uint8_t* keyOutLength,
                                     int32_t* positionOut, int32_t, int32_t, int32_t filterFlags) {
    return restrictedRead(f, buffer, bufferLength, readFlags, keyOut, keyOutLength, positionOut,
                          filterFlags);
}

TNLIO_API int32_t ZDK_read_ODBC(ZDFile* f, void* buffer, int32_t bufferLength, int32_t readFlags,
                                void* keyOut, uint8_t* keyOutLength, int32_t, int32_t) {
    return restrictedRead(f, buffer, bufferLength, readFlags, keyOut, keyOutLength, nullptr, 0);
}

TNLIO_API int32_t ZDK_read_FIRST(ZDFile* f, void* buffer, int32_t bufferLength, int32_t readFlags,
                                 void* keyOut, uint8_t* keyOutLength, int32_t* positionOut,
                                 const void* upperBound, int32_t upperBoundLength,
                                 const void* request, int32_t requestLength) {
    if (!tnl::validFileHandle(f)) return -1;
    if (f->kind == KIND_REMOTE) {
        const tnl::FilterForwarders& fwd = tnl::filterForwarders();
        return tnl::guarded(f, [&]() -> int32_t {
            if (fwd.remoteReadFirst == nullptr) raiseError(f, tnl::kErrBadFileType);
            return fwd.remoteReadFirst(f, buffer, bufferLength, readFlags, keyOut, keyOutLength,
                                       positionOut, upperBound, upperBoundLength, request,
                                       requestLength);
        });
    }
    const int32_t stored = callSlot(f, [&]() -> int32_t {
        // The whole request is checked before anything is stored, so that a
        // malformed one changes nothing.
        tnl::ReadFirstRequest req;
        if (!tnl::parseReadFirstRequest(request, requestLength, req))
            raiseError(f, tnl::kErrLength);
        // Conditions of an earlier, longer request must not filter this one:
        // the slots above this request's count are cleared, and a view's
        // conditions (which the Views library keeps without slot numbers) are
        // cleared before the new ones are handed over.
        const bool views = conditionsGoToViews(f);
        if (views) putCondition(f, -1, nullptr);
        for (int32_t i = 0; i < req.count; ++i) putCondition(f, i, &req.conditions[i]);
        if (!views) tnl::clearConditions(f, req.count);
        tnl::storeMaxKey(f, upperBound, upperBoundLength & 0xFF);
        // A start key that is not found leaves the position at the next
        // higher key; the seek's own result does not matter.
        try {
            f->ops->seek(f, req.startKey, req.startKeyLength, req.keyNumber);
        } catch (const tnl::RaisedError&) {
        }
        return req.count > 0 ? 1 : 0;
    });
    if (stored < 0) return -1;
    return restrictedRead(f, buffer, bufferLength, readFlags, keyOut, keyOutLength, positionOut,
                          stored == 1 ? tnl::kFilterApplyConditions : 0);
}

}  // extern "C"
