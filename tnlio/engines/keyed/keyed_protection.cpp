/*
 * Keeps one process-wide ProtectionSettings, built from defaults() on first use, and derives three
 * things from it: the block cipher's key schedule, the masked password field and that field's
 * CRC-16 check value. BlockCipher copies what it needs from the settings when it is constructed,
 * so a cipher built before setKeyedProtectionSettings keeps the older values. Both encipher and
 * decipher restart from the same saved state on every call, so data split across several calls
 * must be split the same way on both sides.
 */
#include "engines/keyed/keyed_protection.h"

#include <mutex>
#include <utility>

#include "frame/crc16.h"

namespace tnl::keyed {

namespace {

ProtectionSettings defaults() {
    return ProtectionSettings{
        0x5A,
        0x1D0F,
        {0x3C, 0xA5, 0x17, 0xE2, 0x69, 0x0B, 0xD4, 0x81},
        "Tarnel keyed block key",
        0x47,
        0x35,
        0x8D,
    };
}

std::mutex settingsMutex;
// The function-local static is initialised on the first call only, so defaults() runs once and
// every later set overwrites this same object.
ProtectionSettings& current() {
    static ProtectionSettings s = defaults();
    return s;
}

}  // namespace

const ProtectionSettings& keyedProtectionSettings() {
    return current();
}

void setKeyedProtectionSettings(const ProtectionSettings& settings) {
    std::lock_guard<std::mutex> guard(settingsMutex);
    current() = settings;
}

void resetKeyedProtectionSettings() {
    setKeyedProtectionSettings(defaults());
}

BlockCipher::BlockCipher() {
    const ProtectionSettings& s = keyedProtectionSettings();
    for (int i = 0; i < 8; ++i) state_[i] = s.cipherState[i];
    whitening_ = 0;
    const std::string& table = s.cipherKeyTable;
    size_t next = 0;
    // Each of the 32 rounds takes the next key table byte. At the table's end, or at an embedded
    // zero, it uses the substitute byte and resumes reading at index 1, not 0. whitening_ ends as
    // the XOR of all 32 bytes. Round r changes state byte r % 8 by XOR, addition or subtraction,
    // chosen by r % 3; for example, round 4 adds to state_[4].
    for (int round = 0; round < 32; ++round) {
        uint8_t kb;
        if (next < table.size() && table[next] != '\0') {
            kb = static_cast<uint8_t>(table[next++]);
        } else {
            kb = s.cipherSubstitute;
            next = 1;
        }
        whitening_ ^= kb;
        uint8_t& st = state_[round % 8];
        switch (round % 3) {
            case 0:
                st ^= kb;
                break;
            case 1:
                st = static_cast<uint8_t>(st + kb);
                break;
            default:
                st = static_cast<uint8_t>(st - kb);
                break;
        }
    }
    // The start index is the sum of state bytes 1 to 3 modulo 8; for example, 10 + 20 + 3 = 33
    // gives index 1.
    startIndex_ = static_cast<uint8_t>((state_[1] + state_[2] + state_[3]) % 8);
    for (int i = 0; i < 256; ++i) permutation_[i] = static_cast<uint8_t>(i);
    unsigned r = whitening_;
    // Every swap keeps permutation_ a permutation of 0..255, so the inverse_ table filled after
    // the shuffle is complete and exact.
    for (unsigned j = 0; j < 256; ++j) {
        const unsigned k = ((r + j) * s.cipherMultiplier1) % 256;
        std::swap(permutation_[j], permutation_[k]);
        r = (r * s.cipherMultiplier2) % 256;
    }
    for (int i = 0; i < 256; ++i) inverse_[permutation_[i]] = static_cast<uint8_t>(i);
}

// Each byte is substituted, XORed with the state byte at index, and that intermediate value is
// written back as feedback before whitening. The next index depends on the substituted byte and
// the updated state, both of which decipher can recover.
void BlockCipher::encipher(uint8_t* data, size_t length) const {
    uint8_t st[8];
    for (int i = 0; i < 8; ++i) st[i] = state_[i];
    unsigned index = startIndex_;
    for (size_t i = 0; i < length; ++i) {
        const uint8_t looked = permutation_[data[i]];
        const uint8_t v = static_cast<uint8_t>(looked ^ st[index]);
        st[index] = v;
        data[i] = static_cast<uint8_t>(v ^ whitening_);
        index = (looked + st[looked % 8]) % 8;
    }
}

void BlockCipher::decipher(uint8_t* data, size_t length) const {
    uint8_t st[8];
    for (int i = 0; i < 8; ++i) st[i] = state_[i];
    unsigned index = startIndex_;
    for (size_t i = 0; i < length; ++i) {
        // The steps of encipher run in reverse: removing the whitening gives v, XOR with the same
        // state byte gives the substituted byte, and storing v keeps the state identical to the
        // enciphering side.
        const uint8_t v = static_cast<uint8_t>(data[i] ^ whitening_);
        const uint8_t looked = static_cast<uint8_t>(v ^ st[index]);
        st[index] = v;
        data[i] = inverse_[looked];
        index = (looked + st[looked % 8]) % 8;
    }
}

// A length of 0 gives a field of just the mode byte.
std::vector<uint8_t> buildPasswordField(const uint8_t* password, int length, int mode) {
    std::vector<uint8_t> field;
    field.push_back(static_cast<uint8_t>(mode));
    const uint8_t mask = keyedProtectionSettings().passwordMask;
    for (int i = 0; i < length; ++i) field.push_back(static_cast<uint8_t>(password[i] ^ mask));
    return field;
}

uint16_t passwordCheckValue(const uint8_t* field3, int length, const uint8_t serial[4]) {
    uint8_t buf[10];
    // buf[0] holds the full length while at most 9 bytes are hashed; length 12 hashes the byte 12
    // and then the first 9 field bytes.
    const int n = length > 9 ? 9 : length;
    buf[0] = static_cast<uint8_t>(length);
    for (int i = 0; i < n; ++i) buf[1 + i] = field3[i];
    uint16_t crc =
        tnl::crc16(keyedProtectionSettings().checkStart, buf, static_cast<size_t>(n + 1));
    return tnl::crc16(crc, serial, 4);
}

}  // namespace tnl::keyed
