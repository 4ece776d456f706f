/*
 * tnlio — record-level access to the runtime's data files.
 *
 * This is the only interface callers see: every export, handle type and
 * fixed-layout record of the data access library.  All functions use the C
 * calling convention, take handles and plain buffers and report failures by
 * number (ZDK_geterrno / ZDK_strerr).
 */
#ifndef TNLIO_H
#define TNLIO_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define TNLIO_API __declspec(dllexport)
#else
#define TNLIO_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Library version reported by ZDGetEnvMode mode 10. */
#define TNLIO_VERSION 8200000

/* Opaque handles.  A File handle is the File's address; ZD_NO_FILE (all bits
 * set) stands for "no File" and is what a failed open returns. */
typedef struct Environment ZDEnv;
typedef struct File ZDFile;
typedef struct SQLSession ZDSession;

#define ZD_NO_FILE ((ZDFile*)(intptr_t)-1)

/* File kinds. */
#define KIND_KEYED 2
#define KIND_INDEXED 3
#define KIND_KEYED2 21
#define KIND_VIEW 22
#define KIND_REMOTE 23
#define KIND_REMOTE_CACHED 24

/* Open flags. */
#define ZD_OPEN_READONLY 0x200
#define ZD_OPEN_EXCLUSIVE 0x400

/* Read flags: the low byte selects the record. */
#define ZD_READ_CURRENT 1
#define ZD_READ_NEXT 2
#define ZD_READ_PREVIOUS 3
#define ZD_READ_LOCK 0x1000
#define ZD_READ_RELEASE_KEPT 0x2000

/* Write modes. */
#define ZD_WRITE_INSERT 1
#define ZD_WRITE_REPLACE 2
#define ZD_WRITE_EITHER 3
#define ZD_WRITE_KEEP_POSITION 4
#define ZD_WRITE_KEEP_LOCK 0x1000

/* Special results. */
#define ZD_RESULT_BUFFER_SHORT (-2)
#define ZD_RESULT_END_OF_RANGE (-4)
#define ZD_RESULT_BAD_MODE (-5)
#define ZD_RESULT_TX_ACTIVE (-36)
#define ZD_RESULT_TX_NONE (-37)

/* Filter condition operators and flags (low bits of opFlags). */
#define ZD_OP_ALWAYS 0
#define ZD_OP_EQ 1
#define ZD_OP_NE 2
#define ZD_OP_LE 3
#define ZD_OP_LT 4
#define ZD_OP_GE 5
#define ZD_OP_GT 6
#define ZD_COND_NUMERIC 0x8000
#define ZD_COND_ZERO_MATCHES_EMPTY 0x10000

/* One filter condition as passed to ZDK_PutRestrictInfo.  The six integers
 * come first; the value pointer sits where a stored condition keeps its own
 * value pointer (after a 32-bit capacity field, here unused). */
typedef struct ZDRestrictInfo {
    int32_t field;       /* 1 = first data field */
    int32_t offset;      /* bytes skipped at the start of the field */
    int32_t maxLength;   /* most bytes of the field compared */
    int32_t opFlags;     /* operator 0..6 | ZD_COND_* */
    int32_t decimals;    /* implied decimal places of a numeric field */
    int32_t valueLength; /* length of value; 0 accepts the record */
    int32_t reserved;    /* unused; keeps value at the stored layout's place */
    const char* value;   /* the value bytes */
} ZDRestrictInfo;

/* Browsing callbacks for a host program; every entry takes the Environment
 * first.  find-first returns a find handle, or -1 when nothing matched. */
typedef struct ZDCallbackTable {
    intptr_t (*findFirst)(ZDEnv* env, const char* pattern, char nameOut[256]);
    int32_t (*findNext)(ZDEnv* env, intptr_t handle, char nameOut[256]);
    void (*findClose)(ZDEnv* env, intptr_t handle);
    uint32_t (*fileMode)(ZDEnv* env, const char* path);
    uint16_t (*remoteRequest)(ZDEnv* env, const char* s1, const char* s2, const char* s3,
                              const char* s4, const char* s5, const char* s6);
} ZDCallbackTable;

TNLIO_API extern ZDCallbackTable zdk_callback;

/* ---- Environments, lookups and modes ---------------------------------- */
TNLIO_API ZDEnv* ZDK_AllocEnv(void);
TNLIO_API void ZDK_DeAllocEnv(ZDEnv* env);
TNLIO_API void ZD_SocketClosed(int64_t socket);
/* Positive modes take an Environment, mode -1 takes a File.  String modes
 * pass the text's address as the value. */
TNLIO_API int64_t ZDSetEnvMode(void* handle, int32_t mode, int64_t value);
/* Positive modes read an Environment, negative modes a File.  String modes
 * return the address of the Environment's array. */
TNLIO_API int64_t ZDGetEnvMode(void* handle, int32_t mode);
TNLIO_API ZDEnv* GetLocalEnvironmentById(int32_t id);
TNLIO_API ZDFile* GetLocalFileById(int32_t id);
TNLIO_API ZDSession* GetLocalSQLSessionById(int32_t id);
TNLIO_API int32_t GetNumConnections(void);
TNLIO_API int32_t GetNumOpenFiles(void);
/* Ids of handles, for callers that pass them on (the server does). */
TNLIO_API int32_t ZDGetEnvId(ZDEnv* env);
TNLIO_API int32_t ZDGetFileId(ZDFile* file);
/* Stores the 64-bit connection value that ZD_SocketClosed matches. */
TNLIO_API void ZDSetEnvSocket(ZDEnv* env, int64_t socket);

/* ---- Opening and closing ---------------------------------------------- */
TNLIO_API ZDFile* ZDK_OpenExt(ZDEnv* env, const char* path, const char* password,
                              int32_t passwordLength, uint16_t openFlags, int32_t* errorOut);
TNLIO_API ZDFile* ZDK_openEx(const char* path, const char* password, int32_t passwordLength,
                             uint16_t openFlags);
TNLIO_API ZDFile* ZDK_open(const char* path);
TNLIO_API int32_t ZDK_close(ZDFile* file);

/* ---- Record access ------------------------------------------------------ */
TNLIO_API int32_t ZDK_ExtReadDirect(ZDFile* file, void* buffer, int32_t bufferLength,
                                    int32_t readFlags, int32_t offset, int32_t address);
TNLIO_API int32_t ZDK_read(ZDFile* file, void* buffer, int32_t bufferLength, int32_t readFlags);
TNLIO_API int32_t ZDK_ExtWrite(ZDFile* file, const void* record, int32_t recordLength,
                               const void* key, int32_t keyLength, int32_t writeMode,
                               int32_t position);
TNLIO_API int32_t ZDK_insert(ZDFile* file, const void* record, int32_t recordLength,
                             const void* key, int32_t keyLength);
TNLIO_API int32_t ZDK_update(ZDFile* file, const void* record, int32_t recordLength,
                             const void* key, int32_t keyLength);
TNLIO_API int32_t ZDK_write(ZDFile* file, const void* record, int32_t recordLength, const void* key,
                            int32_t keyLength);
TNLIO_API int32_t ZDK_remove(ZDFile* file, const void* key, int32_t keyLength);
TNLIO_API int32_t ZDK_seek(ZDFile* file, const void* key, int32_t keyLength, int32_t keyNumber);
TNLIO_API int32_t ZDK_getpos(ZDFile* file);
TNLIO_API int32_t ZDK_setpos(ZDFile* file, int32_t address);
TNLIO_API int32_t ZDK_GetKey(ZDFile* file, void* buffer, int32_t bufferLength, int32_t keyNumber);
TNLIO_API int32_t ZDK_keyadjust(ZDFile* file, void* key, int32_t keyLength, int32_t keyNumber);
TNLIO_API int32_t ZDK_UnlockRecord(ZDFile* file, int32_t address);
TNLIO_API int32_t ZDK_dict(ZDFile* file, int32_t entry, void* buffer, int32_t bufferLength);
TNLIO_API int32_t ZDK_dict_add(ZDFile* file, int32_t entry, const void* data, int32_t length);
TNLIO_API int32_t ZDK_RawReadMode(ZDFile* file, int32_t mode);
TNLIO_API int32_t ZDK_SetPswd(ZDFile* file, const char* password, int32_t length,
                              int32_t protectionMode);
TNLIO_API int32_t ZDK_geterrno(ZDFile* file);
TNLIO_API const char* ZDK_strerr(ZDFile* file);

/* ---- Filtered reads ----------------------------------------------------- */
/* keyOutLength is in/out: on entry the capacity of keyOut (0 = as many bytes
 * as the stored upper bound is long), on return the key length written. */
TNLIO_API int32_t ZDK_RestrictedRead(ZDFile* file, void* buffer, int32_t bufferLength,
                                     int32_t readFlags, void* keyOut, uint8_t* keyOutLength,
                                     int32_t* positionOut, int32_t reserved1, int32_t reserved2,
                                     int32_t filterFlags);
TNLIO_API int32_t ZDK_read_ODBC(ZDFile* file, void* buffer, int32_t bufferLength, int32_t readFlags,
                                void* keyOut, uint8_t* keyOutLength, int32_t reserved1,
                                int32_t reserved2);
/* request/requestLength: the packed big-endian request (conditions, start key
 * and key number).  Every count and length in it is checked against
 * requestLength. */
TNLIO_API int32_t ZDK_read_FIRST(ZDFile* file, void* buffer, int32_t bufferLength,
                                 int32_t readFlags, void* keyOut, uint8_t* keyOutLength,
                                 int32_t* positionOut, const void* upperBound,
                                 int32_t upperBoundLength, const void* request,
                                 int32_t requestLength);
TNLIO_API int32_t ZDK_PutMaxKeyInfo(ZDFile* file, const void* key, int32_t length);
TNLIO_API int32_t ZDK_PutRestrictInfo(ZDFile* file, int32_t slot, const ZDRestrictInfo* info);

/* ---- Transactions -------------------------------------------------------- */
TNLIO_API int32_t ZDK_BeginTX(ZDEnv* env);
TNLIO_API int32_t ZDK_CommitTX(ZDEnv* env);
TNLIO_API int32_t ZDK_RollbackTX(ZDEnv* env);

#ifdef __cplusplus
}
#endif

#endif /* TNLIO_H */
