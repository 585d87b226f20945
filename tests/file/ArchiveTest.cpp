#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "file/file_test_support.h"
#include "support/log_capture.h"
#include "zolvi/base/Archive.h"
#include "zolvi/base/File.h"
#include "zolvi/base/Serializable.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {
namespace {

// An archive over a fixed buffer that keeps the default getAvailable.
class BufferArchive : public Archive {
  public:
    unsigned int write(const void* data, unsigned int size) override {
        _text.append(static_cast<const char*>(data), size);
        return size;
    }
    unsigned int read(void* data, unsigned int size) override {
        unsigned int n = static_cast<unsigned int>(std::min<size_t>(size, _text.size() - _read));
        std::memcpy(data, _text.data() + _read, n);
        _read += n;
        return n;
    }

  private:
    std::string _text;
    size_t _read = 0;
};

// An application object that travels through any archive.
class Point : public Serializable {
  public:
    Point(int x, int y) : x(x), y(y) {}
    void serialize(Archive* archive) const override {
        if (!archive) return;
        archive->write(&x, sizeof x);
        archive->write(&y, sizeof y);
    }
    void deserialize(Archive* archive) override {
        if (!archive) return;
        // A read may give fewer bytes than asked for.
        test::readFully(archive, &x, sizeof x);
        test::readFully(archive, &y, sizeof y);
    }
    int x;
    int y;
};

TEST(ArchiveTest, DefaultAvailableIsOne) {
    BufferArchive archive;
    EXPECT_EQ(archive.getAvailable(), 1u);
    const Archive& base = archive;
    EXPECT_EQ(base.getAvailable(), 1u);
}

TEST(ArchiveTest, SerializableTravelsThroughAFileSeenAsAnArchive) {
    test::TempDir dir;
    test::LogCapture log;
    ref_ptr<File> file = new File;
    ASSERT_TRUE(file->open(dir / "points", File::READ | File::WRITE | File::CREATE));
    Archive* archive = file.get();
    // The Archive part is not the start of the object: Referenced comes first.
    EXPECT_NE(static_cast<void*>(archive), static_cast<void*>(file.get()));

    Point(3, -7).serialize(archive);
    EXPECT_EQ(file->getSize(), 2 * sizeof(int));
    unsigned long long start = 0;
    ASSERT_TRUE(file->seek(start, 0));
    EXPECT_EQ(archive->getAvailable(), 2 * sizeof(int));  // File's own answer
    Point back(0, 0);
    back.deserialize(archive);
    EXPECT_EQ(back.x, 3);
    EXPECT_EQ(back.y, -7);

    back.deserialize(nullptr);  // a stream without a channel passes null
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace base
}  // namespace zolvi
