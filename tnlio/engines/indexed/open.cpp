// Opening an indexed file: the header is read once, the File gets a
// FileControl of its own (indexed files share none) and is linked into the
// Environment.
#include <cstring>
#include <new>

#include "engines/indexed/indexed_file.h"
#include "frame/engine_openers.h"
#include "frame/environment.h"
#include "frame/errors.h"
#include "platform/file_io.h"

namespace tnl {

File* openIndexed(const OpenRequest& request, int32_t* err) {
    using namespace indexed;
    // Every failure path closes the request's descriptor. err is written only when it is non-null.
    auto fail = [&](int32_t number) -> File* {
        platform::closeFile(request.fd);
        if (err != nullptr) *err = number;
        return nullptr;
    };

    uint8_t header[kHeaderBytes];
    // A file shorter than the header, or a failed read, is reported as a bad file type.
    if (platform::readAt(request.fd, header, sizeof header, 0) != kHeaderBytes)
        return fail(kErrBadFileType);
    const Header h = decodeHeader(header);

    auto* control = new (std::nothrow) IndexedControl();
    auto* f = new (std::nothrow) IndexedFile();
    // Deleting a null pointer does nothing, so both are freed whichever allocation failed.
    if (control == nullptr || f == nullptr) {
        delete control;
        delete f;
        return fail(kErrNoMemory);
    }
    try {
        // The buffer holds the record length plus 9 bytes, the same size stored as
        // recordBufferSize below.
        f->recordBuffer.assign(static_cast<size_t>(h.recordLength) + 9, 0);
    } catch (const std::bad_alloc&) {
        delete control;
        delete f;
        return fail(kErrNoMemory);
    }

    control->fd = request.fd;
    control->osHandle = request.fd;
    control->kind = KIND_INDEXED;
    if (request.path != nullptr) {
        std::strncpy(control->path, request.path, sizeof control->path - 1);
    }
    platform::identityOf(request.fd, control->identity);
    std::memcpy(control->header, header, sizeof header);
    control->recordLength = h.recordLength;
    control->recordBufferSize = static_cast<int32_t>(h.recordLength) + 9;
    control->maxRecords = h.maxRecords;
    control->recordCount = h.recordCount;
    control->separator = separatorOf(h);

    f->control = control;
    f->ops = &indexedOps();
    f->kind = KIND_INDEXED;
    f->writable = request.writable ? 1 : 0;
    f->flags = 0;
    // The buffer starts with a kKeyLength length byte followed by kKeyLength '0' characters.
    f->recordBuffer[0] = static_cast<uint8_t>(kKeyLength);
    std::memset(f->recordBuffer.data() + 1, '0', kKeyLength);
    f->keyBuffers[0][0] = 0xFF;

    // The File is linked only after it is fully set up, and only while envLock is held.
    LockScope guard(request.env->envLock);
    linkFile(request.env, f);
    return f;
}

}  // namespace tnl
