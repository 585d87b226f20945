#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ipc/ipc_test_support.h"
#include "support/log_capture.h"
#include "zolvi/base/SharedMemory.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {
namespace {

using test::ForkedPeer;
using test::HandShake;

bool startsWith(const std::string& line, const std::string& prefix) {
    return line.compare(0, prefix.size(), prefix) == 0;
}

// The file behind the mapping that holds `address` ("" for none), from
// /proc/self/maps.
std::string mappedFileOf(const void* address) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    const auto target = reinterpret_cast<std::uintptr_t>(address);
    while (std::getline(maps, line)) {
        std::uintptr_t from = 0, to = 0;
        if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR, &from, &to) != 2) continue;
        if (target < from || target >= to) continue;
        size_t slash = line.find('/');
        return slash == std::string::npos ? "" : line.substr(slash);
    }
    return "";
}

bool exists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

class SharedMemoryTest : public ::testing::Test {
  protected:
    SharedMemoryTest() : filename("/tmp/" + test::uniqueIpcName("shm")) {}
    void TearDown() override { ::unlink(filename.c_str()); }
    std::string filename;
};

TEST_F(SharedMemoryTest, RefusalsLeaveTheObjectEmpty) {
    test::LogCapture log;
    ref_ptr<SharedMemory> memory = new SharedMemory;
    EXPECT_FALSE(memory->create(0, filename));
    EXPECT_FALSE(memory->create(4096, ""));
    EXPECT_FALSE(memory->attach(""));
    EXPECT_EQ(memory->getSize(), 0u);
    EXPECT_EQ(memory->getBaseAddress(), nullptr);
    EXPECT_FALSE(memory->destroy());
    std::vector<std::string> expected = {
        "WARN: Could not create shared memory with size=0",
        "WARN: Could not create shared memory without a filename",
        "WARN: Could not attach shared memory without a filename",
        "WARN: SharedMemory not created. Could not getSize.",
        "WARN: SharedMemory not created. Could not getBaseAddress.",
    };
    EXPECT_EQ(log.lines(), expected);
}

TEST_F(SharedMemoryTest, AHeldBlockRefusesASecondCreateOrAttach) {
    ref_ptr<SharedMemory> memory = new SharedMemory;
    ASSERT_TRUE(memory->create(1000, filename));
    void* base = memory->getBaseAddress();
    test::LogCapture log;
    EXPECT_FALSE(memory->create(2000, filename + "-2"));
    EXPECT_FALSE(memory->attach(filename));
    std::vector<std::string> expected = {
        "WARN: SharedMemory is already created. Could not create",
        "WARN: SharedMemory is already created. Could not attach",
    };
    EXPECT_EQ(log.lines(), expected);
    EXPECT_EQ(memory->getSize(), 1000u);
    EXPECT_EQ(memory->getBaseAddress(), base);
    EXPECT_TRUE(memory->destroy());
    EXPECT_FALSE(memory->destroy());
}

TEST_F(SharedMemoryTest, AttachOfAMissingBlockIsReported) {
    test::LogCapture log;
    ref_ptr<SharedMemory> memory = new SharedMemory;
    EXPECT_FALSE(memory->attach(filename));
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(startsWith(lines[0], "WARN: Could not attach SharedMemory. ")) << lines[0];
    EXPECT_GT(lines[0].size(), std::strlen("WARN: Could not attach SharedMemory. "));
}

TEST_F(SharedMemoryTest, ABlockCreatedInOneProcessIsSharedWithAnother) {
    ref_ptr<SharedMemory> memory = new SharedMemory;
    ASSERT_TRUE(memory->create(4096, filename));
    EXPECT_EQ(memory->getSize(), 4096u);
    char* mine = static_cast<char*>(memory->getBaseAddress());
    ASSERT_NE(mine, nullptr);
    // The system object behind the block, to see it gone afterwards.
    const std::string segment = mappedFileOf(mine);
    ASSERT_FALSE(segment.empty());
    EXPECT_TRUE(exists(segment)) << segment;
    std::strcpy(mine, "from the creator");
    HandShake written;
    ForkedPeer peer([&] {
        // The fork's inherited mapping is let go of first: the peer sees the
        // block only through its own attach.
        ref_ptr<SharedMemory> attached = new SharedMemory;
        if (!attached->attach(filename)) return 1;
        if (attached->getSize() != 4096) return 2;
        char* theirs = static_cast<char*>(attached->getBaseAddress());
        if (std::strcmp(theirs, "from the creator") != 0) return 3;
        std::strcpy(theirs + 100, "from the peer");
        written.send();
        // Detaching answers false and leaves the block to its creator.
        return attached->destroy() ? 4 : 0;
    });
    ASSERT_EQ(written.receive(), '!');
    EXPECT_EQ(peer.wait(), 0);
    EXPECT_STREQ(mine + 100, "from the peer");
    EXPECT_EQ(memory->getSize(), 4096u);
    EXPECT_TRUE(memory->destroy());
    EXPECT_FALSE(exists(segment)) << segment;
    // Nothing is left: a new attach fails.
    test::LogCapture log;
    ref_ptr<SharedMemory> late = new SharedMemory;
    EXPECT_FALSE(late->attach(filename));
}

TEST_F(SharedMemoryTest, ReleasingTheCreatorDestroysTheBlock) {
    std::string segment;
    {
        ref_ptr<SharedMemory> memory = new SharedMemory;
        ASSERT_TRUE(memory->create(64, filename));
        segment = mappedFileOf(memory->getBaseAddress());
    }
    EXPECT_FALSE(segment.empty());
    EXPECT_FALSE(exists(segment)) << segment;
    test::LogCapture log;
    ref_ptr<SharedMemory> late = new SharedMemory;
    EXPECT_FALSE(late->attach(filename));
}

TEST_F(SharedMemoryTest, CopiesShareOneBlock) {
    ref_ptr<SharedMemory> memory = new SharedMemory;
    ASSERT_TRUE(memory->create(128, filename));
    test::LogCapture log;
    ref_ptr<SharedMemory> copy = new SharedMemory(*memory);
    EXPECT_EQ(copy->getBaseAddress(), memory->getBaseAddress());
    copy = nullptr;  // the original still holds the block
    EXPECT_EQ(memory->getSize(), 128u);
    ref_ptr<SharedMemory> second = new SharedMemory(*memory);
    EXPECT_TRUE(second->destroy());
    EXPECT_EQ(memory->getSize(), 0u);  // gone for every copy
}

}  // namespace
}  // namespace base
}  // namespace zolvi
