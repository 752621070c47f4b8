#include "pack/crc.h"

#if SORVANE_HOST_CRC_LIBDEFLATE
#include <libdeflate.h>
#else
#include "package/crc32.h"
#endif

namespace sorvane::pack {

uint32_t host_crc32(uint32_t crc, const void* data, size_t n) {
    if (n == 0) return crc;
#if SORVANE_HOST_CRC_LIBDEFLATE
    return libdeflate_crc32(crc, data, n);
#else
    return crc32_accumulate(crc, static_cast<const uint8_t*>(data), n);
#endif
}

}  // namespace sorvane::pack
