// Unsigned LEB128 numbers: seven bits per byte, low bits first, the high bit
// set on every byte but the last. The catalogue stores its packed hash lists
// and its key counts this way.
//
// Threads: any; no state.
#ifndef ZV_CATALOGUE_VARINT_H_
#define ZV_CATALOGUE_VARINT_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace zv::catalogue {

// Appends `value` to *out (1 to 10 bytes).
void PutVarint(uint64_t value, std::string* out);

// Reads one number from data[*pos ..size) into *value and moves *pos past
// it. False, with *pos unchanged, when the bytes end inside the number or it
// runs past 64 bits (damaged data).
bool GetVarint(const uint8_t* data, size_t size, size_t* pos, uint64_t* value);

}  // namespace zv::catalogue

#endif  // ZV_CATALOGUE_VARINT_H_
