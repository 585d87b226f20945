// Uuid.cpp: generation and formatting through the runtime's UUID facility.
#include "zolvi/base/Uuid.h"

#include <apr_uuid.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "core/report.h"
#include "zolvi/base/Base.h"

namespace zolvi {
namespace base {

namespace {

constexpr unsigned int kSize = 16;
static_assert(sizeof(apr_uuid_t) == kSize, "apr_uuid_t is not 16 bytes");

// The generator keeps its last time stamp, sequence and node in unguarded
// process-wide variables, so two threads must not run it at once.
std::mutex& generatorLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

Uuid::Uuid() {
    Base::Init();
    apr_uuid_t uuid;
    {
        std::lock_guard<std::mutex> guard(generatorLock());
        apr_uuid_get(&uuid);
    }
    std::memcpy(_bytes, uuid.data, kSize);
}

Uuid::Uuid(const unsigned char* data, unsigned int size) {
    if (size != kSize) {
        char line[96];
        std::snprintf(line, sizeof line,
                      "FATAL: Can not create UUID from %u bytes data (expected %u)", size, kSize);
        detail::reportFailure(FATAL, EINVAL, line);
    }
    std::memset(_bytes, 0, kSize);
    if (data) std::memcpy(_bytes, data, size < kSize ? size : kSize);
}

Uuid::Uuid(const Uuid& other) { std::memcpy(_bytes, other._bytes, kSize); }

Uuid& Uuid::operator=(const Uuid& other) {
    std::memmove(_bytes, other._bytes, kSize);
    return *this;
}

std::string Uuid::toString() const {
    apr_uuid_t uuid;
    std::memcpy(uuid.data, _bytes, kSize);
    char text[APR_UUID_FORMATTED_LENGTH + 1];
    apr_uuid_format(text, &uuid);
    try {
        return std::string(text, APR_UUID_FORMATTED_LENGTH);
    } catch (const std::bad_alloc&) {
        detail::reportOutOfMemory("Could not format the UUID");
        return std::string();
    }
}

bool Uuid::operator==(const Uuid& other) const {
    return std::memcmp(_bytes, other._bytes, kSize) == 0;
}

bool Uuid::operator!=(const Uuid& other) const { return !(*this == other); }

}  // namespace base
}  // namespace zolvi
