// CRC-16 with the reflected polynomial 0xA001 (CRC-16/ARC), four bits at a
// time, from a caller-given start value, with no final inversion.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tnl {

uint16_t crc16(uint16_t start, const void* data, size_t length);

}  // namespace tnl
