// The wire forms of the catalog's fixed-layout records (table, column, file,
// key and segment descriptions) as the fetch and describe requests carry
// them. Fields are listed in wire order; the catalog code copies them to and
// from its own records.
#pragma once

#include <cstdint>
#include <string>

#include "net/wire_codec.h"

namespace tnl::net {

// One table of REQ_FETCH_TABLE.
struct WireTable {
    char name[65] = {};
    char ddText6[81] = {};
    char path[207] = {};
    char tableOptions[128] = {};
    char ddText3[81] = {};
    char ddText7[16] = {};
    char ddText11[81] = {};
    char dictionaryKey[8] = {};
    std::string textA;  // caller-owned variable texts; the library sends them empty
    std::string textB;
    int32_t flag = 0;
    uint8_t separator = 0;
    uint8_t securityLevel = 0;
    // Travels as its low byte; the company record follows only when non-zero.
    int32_t hasCompanyParams = 0;
    int32_t companyParamsLength = 0;
    char companyParams[2048] = {};
    int32_t sortTable = 0;

    // Shortest encoding of one table (bounds a received count).
    static constexpr size_t kMinWireBytes =
        8 * 4 + 65 + 81 + 207 + 128 + 81 + 16 + 81 + 8 + 4 + 4 + 4 + 3 + 4;

    template <class IO>
    void layout(IO& io) {
        io.fixed(name);
        io.fixed(ddText6);
        io.fixed(path);
        io.fixed(tableOptions);
        io.fixed(ddText3);
        io.fixed(ddText7);
        io.fixed(ddText11);
        io.fixed(dictionaryKey);
        io.counted(textA, kVariableTextLimit);
        io.counted(textB, kVariableTextLimit);
        io.i32(flag);
        io.u8(separator);
        io.u8(securityLevel);
        uint8_t present = static_cast<uint8_t>(hasCompanyParams);
        io.u8(present);
        if (IO::reading()) hasCompanyParams = present;
        if (present != 0) {
            io.i32(companyParamsLength);
            io.fixed(companyParams);
        }
        io.i32(sortTable);
    }
    static constexpr size_t kVariableTextLimit = 65535;
};

// One column of REQ_FETCH_COLUMN.
struct WireColumn {
    char name[64] = {};
    char format[64] = {};
    char className[32] = {};
    char reserved160[81] = {};
    char dimensions[11] = {};
    char reserved252[81] = {};
    char reserved333[81] = {};
    char reserved414[251] = {};
    char reserved665[41] = {};
    char mustBe[64] = {};
    char recordType[64] = {};
    char sameAs[64] = {};
    std::string textA;
    std::string textB;
    int32_t flags = 0;
    int32_t fieldNumber = 0;
    int32_t offset = 0;
    int32_t storage = 0;
    int32_t type = 0;
    int32_t length = 0;
    int32_t scale = 0;
    int32_t reserved = 0;
    int32_t rightWidth = 0;
    int32_t separator = 0;
    // NUL travels as '0' (the receiver turns '0' back into NUL).
    char mustBeOperator = 0;

    static constexpr size_t kMinWireBytes =
        12 * 4 + 64 + 64 + 32 + 81 + 11 + 81 + 81 + 251 + 41 + 64 + 64 + 64 + 8 + 40 + 1;
    static constexpr size_t kVariableTextLimit = 65535;

    template <class IO>
    void layout(IO& io) {
        io.fixed(name);
        io.fixed(format);
        io.fixed(className);
        io.fixed(reserved160);
        io.fixed(dimensions);
        io.fixed(reserved252);
        io.fixed(reserved333);
        io.fixed(reserved414);
        io.fixed(reserved665);
        io.fixed(mustBe);
        io.fixed(recordType);
        io.fixed(sameAs);
        io.counted(textA, kVariableTextLimit);
        io.counted(textB, kVariableTextLimit);
        io.i32(flags);
        io.i32(fieldNumber);
        io.i32(offset);
        io.i32(storage);
        io.i32(type);
        io.i32(length);
        io.i32(scale);
        io.i32(reserved);
        io.i32(rightWidth);
        io.i32(separator);
        uint8_t op = mustBeOperator == 0 ? '0' : static_cast<uint8_t>(mustBeOperator);
        io.u8(op);
        if (IO::reading()) mustBeOperator = op == '0' ? 0 : static_cast<char>(op);
    }
};

// The answer of REQ_DESCRIBE_FILE: 13 int32 then 2 bytes, in record order.
struct WireFileDescription {
    int32_t maxRecordsLow = 0;
    int32_t maxRecordsHigh = 0;
    int32_t recordCountLow = 0;
    int32_t recordCountHigh = 0;
    int32_t valueCLow = 0;
    int32_t valueCHigh = 0;
    int32_t serialNumber = 0;
    int32_t flags = 0;
    int32_t kindCode = 0;
    int32_t maxDataLength = 0;
    int32_t keyCount = 0;
    int32_t blockSizeK = 0;
    int32_t segmentCount = 0;
    uint8_t flagsC = 0;
    uint8_t separator = 0;

    template <class IO>
    void layout(IO& io) {
        for (int32_t* v : {&maxRecordsLow, &maxRecordsHigh, &recordCountLow, &recordCountHigh,
                           &valueCLow, &valueCHigh, &serialNumber, &flags, &kindCode,
                           &maxDataLength, &keyCount, &blockSizeK, &segmentCount}) {
            io.i32(*v);
        }
        io.u8(flagsC);
        io.u8(separator);
    }
};

// One key of REQ_DESCRIBE_INDEX.
struct WireKeyDescription {
    int32_t keyLength = 0;
    int32_t segmentCount = 0;
    int32_t keyFlags = 0;
    uint8_t callerByte = 0;
    char name[25] = {};

    static constexpr size_t kMinWireBytes = 4 * 3 + 1 + 4 + 25;

    template <class IO>
    void layout(IO& io) {
        io.i32(keyLength);
        io.i32(segmentCount);
        io.i32(keyFlags);
        io.u8(callerByte);
        io.fixed(name);
    }
};

// One segment of REQ_DESCRIBE_INDEX. On the wire the segment offset (the
// last field of the stored description) comes first after the two bytes,
// followed by the field number and the length.
struct WireSegmentDescription {
    uint8_t flags = 0;
    uint8_t attribute = 0;
    int32_t fieldNumber = 0;
    int32_t length = 0;
    int32_t offset = 0;

    static constexpr size_t kMinWireBytes = 2 + 12;

    template <class IO>
    void layout(IO& io) {
        io.u8(flags);
        io.u8(attribute);
        io.i32(offset);
        io.i32(fieldNumber);
        io.i32(length);
    }
};

}  // namespace tnl::net
