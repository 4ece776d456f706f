// Password protection of classic keyed files: the settings that every file
// written by this implementation shares (password mask, check start value,
// block cipher constants), the block cipher itself and the check value of
// the "EXT" dictionary entry.
//
// The settings live in ONE place: keyedProtectionSettings().  Their defaults
// are used for every file; a host that must read files written with other
// values replaces them once, before opening any file, with
// setKeyedProtectionSettings().  Files written with one set of values cannot
// be read with another.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tnl::keyed {

struct ProtectionSettings {
    uint8_t passwordMask;        // XORed into every stored password byte
    uint16_t checkStart;         // start value of the CRC-16 check of field 3
    uint8_t cipherState[8];      // initial 8-byte cipher state
    std::string cipherKeyTable;  // key bytes (the zero terminator is implied)
    uint8_t cipherSubstitute;    // used at the key table's end
    uint8_t cipherMultiplier1;   // permutation shuffle: position multiplier
    uint8_t cipherMultiplier2;   // permutation shuffle: step multiplier
};

const ProtectionSettings& keyedProtectionSettings();
void setKeyedProtectionSettings(const ProtectionSettings& settings);
// Restores the defaults (tests).
void resetKeyedProtectionSettings();

// Protection modes of the "EXT" entry.
inline constexpr int kProtectNoOpen = 0;
inline constexpr int kProtectReadOnly = 1;
inline constexpr int kProtectNoOpenCiphered = 2;
inline constexpr int kProtectReadOnlyCiphered = 3;
inline constexpr int kPasswordBytesChecked = 8;

// The byte-wise feedback cipher of index nodes and data blocks.
class BlockCipher {
  public:
    BlockCipher();  // key setup from the current settings
    void encipher(uint8_t* data, size_t length) const;
    void decipher(uint8_t* data, size_t length) const;

  private:
    uint8_t state_[8];
    uint8_t startIndex_;
    uint8_t whitening_;
    uint8_t permutation_[256];
    uint8_t inverse_[256];
};

// Field 3 of "EXT": protection mode byte, then the password XORed with the mask.
std::vector<uint8_t> buildPasswordField(const uint8_t* password, int length, int mode);
// Check value: CRC-16 from the check start value over field 3's length byte
// and its first bytes (at most 9: the mode and 8 password bytes), continued
// over the 4 serial number bytes as the header stores them.
uint16_t passwordCheckValue(const uint8_t* field3, int length, const uint8_t serial[4]);

}  // namespace tnl::keyed
