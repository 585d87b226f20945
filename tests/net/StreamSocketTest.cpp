/*
 * Checks the bytes that StreamSocket's << and >> operators put on and take off a TCP connection,
 * and what they log and leave in the target when something fails. The fixture connects a library
 * socket to a raw descriptor; a test drives the stream at one end and spells out the expected
 * bytes at the other, so the library is rarely compared with itself. Failures don't throw here:
 * they show as log lines, a closed socket and kept or changed targets. The tests rely on
 * log.lines() returning only what was logged since the previous call.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "net/net_test_support.h"
#include "support/log_capture.h"
#include "zolvi/base/Archive.h"
#include "zolvi/base/Serializable.h"
#include "zolvi/base/StreamSocket.h"
#include "zolvi/base/ref_ptr.h"

namespace zolvi {
namespace base {
namespace {

using test::bytes;
using test::hex;
using test::readUpTo;
using test::writeAll;

class StreamSocketTest : public ::testing::Test {
  protected:
    // Runs before each test on a new fixture object, so a test may close the socket or leave bytes
    // unread without affecting the next one.
    void SetUp() override {
        pair = test::connectToRawPeer(listener);
        stream = new StreamSocket(pair.socket.get());
    }
    // A stream over a socket that is closed.
    ref_ptr<StreamSocket> closedStream() {
        // The stream was built on this same Socket object, so closing it through the pair is what
        // the stream then meets. The raw peer descriptor stays open and can still watch for the
        // end of the connection.
        pair.socket->close();
        return stream;
    }

    // Declared first, so capturing starts before the sockets exist and ends after they are
    // destroyed.
    test::LogCapture log;
    test::RawListener listener;
    test::ConnectedPair pair;
    // Declared last, so it is released before the pair gives up its own reference to the socket.
    ref_ptr<StreamSocket> stream;
};

// No terminator, because a String16 knows its length. The C string form of the same text, kABZero,
// ends in a 0 unit that is not sent.
const String16 kAB = {0x0041, 0x0042};
const unsigned short kEmpty16[] = {0};
const unsigned short kABZero[] = {0x0041, 0x0042, 0};

// Each value's bytes, as a raw peer receives them.
TEST_F(StreamSocketTest, WritesTheWireFormatByteForByte) {
    // Numbers go out high byte first. Strings carry a four-byte length that counts bytes, not
    // units: kAB has 2 units, so its length is 4, and each unit follows low byte first (41 00 42
    // 00).
    struct Case {
        const char* what;
        // The static type of the operand selects the operator and so the width on the wire, hence
        // the casts: a short of -2 takes two bytes, a plain -2 takes four.
        std::function<void(StreamSocket&)> write;
        std::string wire;
    } cases[] = {
        {"bool true", [](StreamSocket& s) { s << true; }, bytes({0x01})},
        {"bool false", [](StreamSocket& s) { s << false; }, bytes({0x00})},
        {"char", [](StreamSocket& s) { s << 'A'; }, bytes({0x41})},
        {"unsigned char", [](StreamSocket& s) { s << static_cast<unsigned char>(0xFE); },
         bytes({0xFE})},
        {"short -2", [](StreamSocket& s) { s << static_cast<short>(-2); }, bytes({0xFF, 0xFE})},
        {"unsigned short", [](StreamSocket& s) { s << static_cast<unsigned short>(0x1234); },
         bytes({0x12, 0x34})},
        {"int 1", [](StreamSocket& s) { s << 1; }, bytes({0, 0, 0, 1})},
        {"int -2", [](StreamSocket& s) { s << -2; }, bytes({0xFF, 0xFF, 0xFF, 0xFE})},
        {"unsigned int", [](StreamSocket& s) { s << 0xDEADBEEFu; },
         bytes({0xDE, 0xAD, 0xBE, 0xEF})},
        {"long -1", [](StreamSocket& s) { s << -1L; },
         bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"long, all 64 bits", [](StreamSocket& s) { s << 0x0123456789ABCDEFL; },
         bytes({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF})},
        {"unsigned long", [](StreamSocket& s) { s << 0xFEDCBA9876543210UL; },
         bytes({0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10})},
        {"long long", [](StreamSocket& s) { s << -2LL; },
         bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE})},
        {"unsigned long long", [](StreamSocket& s) { s << 1ULL; }, bytes({0, 0, 0, 0, 0, 0, 0, 1})},
        {"float 1", [](StreamSocket& s) { s << 1.0f; }, bytes({0x3F, 0x80, 0, 0})},
        {"float -0", [](StreamSocket& s) { s << -0.0f; }, bytes({0x80, 0, 0, 0})},
        {"double 1", [](StreamSocket& s) { s << 1.0; }, bytes({0x3F, 0xF0, 0, 0, 0, 0, 0, 0})},
        {"string abc", [](StreamSocket& s) { s << std::string("abc"); },
         bytes({0, 0, 0, 3, 'a', 'b', 'c'})},
        {"const char*", [](StreamSocket& s) { s << "abc"; }, bytes({0, 0, 0, 3, 'a', 'b', 'c'})},
        {"16-bit string", [](StreamSocket& s) { s << kAB; },
         bytes({0, 0, 0, 4, 0x41, 0x00, 0x42, 0x00})},
        {"16-bit C string", [](StreamSocket& s) { s << kABZero; },
         bytes({0, 0, 0, 4, 0x41, 0x00, 0x42, 0x00})},
    };
    // The cases share one connection and each reads exactly its own byte count, so surplus bytes
    // from one value would turn up at the start of the next case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.write(*stream);
        EXPECT_EQ(hex(c.wire), hex(readUpTo(pair.peer.get(), c.wire.size())));
    }
    EXPECT_TRUE(log.lines().empty());
}

// Bytes a raw peer sends, as each operator reads them back.
TEST_F(StreamSocketTest, ReadsTheWireFormat) {
    // Split by width, this is 05, 00, 41 and FE for the one-byte types, then FF FE for the short
    // (-2) and 12 34 for the unsigned short.
    writeAll(pair.peer.get(), bytes({0x05, 0x00, 0x41, 0xFE, 0xFF, 0xFE, 0x12, 0x34}));
    // Each flag starts as the opposite of what is expected, so a read that left it untouched would
    // fail.
    bool yes = false, no = true;
    char c = 0;
    unsigned char u = 0;
    short s = 0;
    unsigned short us = 0;
    *stream >> yes >> no >> c >> u >> s >> us;
    EXPECT_TRUE(yes);  // any non-zero byte
    EXPECT_FALSE(no);
    EXPECT_EQ('A', c);
    EXPECT_EQ(0xFE, u);
    EXPECT_EQ(-2, s);
    EXPECT_EQ(0x1234, us);

    writeAll(pair.peer.get(), bytes({0xFF, 0xFF, 0xFF, 0xFE, 0xDE, 0xAD, 0xBE, 0xEF}));
    int i = 0;
    unsigned int ui = 0;
    *stream >> i >> ui;
    EXPECT_EQ(-2, i);
    EXPECT_EQ(0xDEADBEEFu, ui);

    // long and unsigned long read all 64 bits back.
    writeAll(pair.peer.get(), bytes({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}));
    writeAll(pair.peer.get(), bytes({0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}));
    writeAll(pair.peer.get(), bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    // Only the top bit is set, which checks that the unsigned 64-bit read keeps it: the value is 2
    // to the power 63.
    writeAll(pair.peer.get(), bytes({0x80, 0, 0, 0, 0, 0, 0, 0}));
    long l = 0;
    unsigned long ul = 0;
    long long ll = 0;
    unsigned long long ull = 0;
    *stream >> l >> ul >> ll >> ull;
    EXPECT_EQ(0x0123456789ABCDEFL, l);
    EXPECT_EQ(0xFEDCBA9876543210UL, ul);
    EXPECT_EQ(-1LL, ll);
    EXPECT_EQ(0x8000000000000000ULL, ull);

    writeAll(pair.peer.get(), bytes({0x3F, 0x80, 0, 0, 0x7F, 0xF0, 0, 0, 0, 0, 0, 1}));
    float f = 0;
    double d = 0;
    *stream >> f >> d;
    EXPECT_EQ(1.0f, f);
    // A NaN compares unequal even to itself, so the bits are copied out and compared as an
    // integer.
    std::uint64_t bits;
    std::memcpy(&bits, &d, 8);
    EXPECT_EQ(0x7FF0000000000001ULL, bits);  // a signalling NaN, bit for bit
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(StreamSocketTest, ReadsStrings) {
    writeAll(pair.peer.get(), bytes({0, 0, 0, 3, 'a', 'b', 'c', 0, 0, 0, 0}));
    // Both targets start non-empty: a length of 0 has to clear the old text, not leave it.
    std::string text = "old", empty = "old";
    *stream >> text >> empty;
    EXPECT_EQ("abc", text);
    EXPECT_EQ("", empty);  // a length of 0

    // A 16-bit length of 5 consumes 5 bytes and gives 2 units.
    writeAll(pair.peer.get(), bytes({0, 0, 0, 5, 0x41, 0x00, 0x42, 0x00, 0x43, 0x07}));
    String16 units;
    // Shows where the 16-bit read stopped. Had the odd fifth byte been left behind, this would be
    // 0x43 instead of 0x07.
    unsigned char next = 0;
    *stream >> units >> next;
    EXPECT_EQ(kAB, units);
    EXPECT_EQ(0x07, next);
    EXPECT_TRUE(log.lines().empty());
}

// An empty string goes out as a length of 0, so that a reader, which takes
// that for an empty string, stays in step with what follows.
TEST_F(StreamSocketTest, EmptyStringsGoAsAZeroLength) {
    *stream << std::string() << "" << String16() << static_cast<const unsigned short*>(kEmpty16)
            << 7;
    // Four empty strings of four zero bytes each make 16, and the int 7 takes the last four of the
    // 20.
    EXPECT_EQ(hex(bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7})),
              hex(readUpTo(pair.peer.get(), 20)));
    EXPECT_TRUE(log.lines().empty());

    // Read back by the library itself: every value lands where it belongs.
    writeAll(pair.peer.get(), bytes({0, 0, 0, 0, 0, 0, 0, 2, 'h', 'i', 0, 0, 0, 0, 0, 0, 0, 9}));
    std::string empty = "old", text;
    String16 units = kAB;
    // Gets 9 only if the three reads before it consumed exactly 4, 6 and 4 bytes.
    int number = 0;
    *stream >> empty >> text >> units >> number;
    EXPECT_EQ("", empty);
    EXPECT_EQ("hi", text);
    EXPECT_TRUE(units.empty());
    EXPECT_EQ(9, number);
    EXPECT_TRUE(log.lines().empty());
}

// On a closed socket an empty string fails as any other does.
TEST_F(StreamSocketTest, EmptyStringsOnAClosedSocketFail) {
    ref_ptr<StreamSocket> s = closedStream();
    *s << std::string() << String16();
    // Two lines for each string. The narrow string's second line names the peer address, the
    // 16-bit one's does not.
    EXPECT_EQ((std::vector<std::string>{
                  "WARN: Invalid or closed Socket",
                  "WARN: Could not send string to the address 127.0.0.1",
                  "WARN: Invalid or closed Socket",
                  "WARN: Could not send UNICODE string to the socket",
              }),
              log.lines());
}

TEST_F(StreamSocketTest, NullTextsAreRefused) {
    *stream << static_cast<const char*>(nullptr) << static_cast<const unsigned short*>(nullptr)
            << 7;
    // A refused null sends nothing, not even a zero length, so the first four bytes to arrive are
    // the int. The connection stays usable.
    EXPECT_EQ(hex(bytes({0, 0, 0, 7})), hex(readUpTo(pair.peer.get(), 4)));
    EXPECT_EQ((std::vector<std::string>{"WARN: Invalid string while serializing",
                                        "WARN: Invalid UNICODE string while serializing"}),
              log.lines());
}

TEST_F(StreamSocketTest, OperationsOnAClosedSocket) {
    ref_ptr<StreamSocket> s = closedStream();
    struct Case {
        const char* what;
        std::function<void()> op;
        // The exact lines expected, in order; an empty list means the operation must be silent. On
        // a closed socket numbers log one line, strings two, and char reads and writes none.
        std::vector<std::string> lines;
    } cases[] = {
        {"int write", [&] { *s << 1; }, {"WARN: Invalid or closed Socket"}},
        {"long write", [&] { *s << 1L; }, {"WARN: Invalid or closed Socket"}},
        {"bool write", [&] { *s << true; }, {}},
        {"char write", [&] { *s << 'x'; }, {}},
        {"string write",
         [&] { *s << std::string("abc"); },
         {"WARN: Invalid or closed Socket",
          "WARN: Could not send string to the address 127.0.0.1"}},
        {"16-bit string write",
         [&] { *s << kAB; },
         {"WARN: Invalid or closed Socket", "WARN: Could not send UNICODE string to the socket"}},
        {"bool read",
         [&] {
             bool b = true;
             *s >> b;
             // A failed bool read sets the target to false, whereas the char and string reads
             // below keep theirs.
             EXPECT_FALSE(b);
         },
         {"WARN: Could not read from the socket"}},
        {"char read",
         [&] {
             char c = 'q';
             *s >> c;
             EXPECT_EQ('q', c);
         },
         {}},
        {"int read",
         [&] {
             int i;
             *s >> i;
         },
         {"WARN: Invalid or closed Socket"}},
        {"string read",
         [&] {
             std::string t = "keep";
             *s >> t;
             EXPECT_EQ("keep", t);
         },
         {"WARN: Invalid or closed Socket", "WARN: Error while reading string from socket"}},
        {"16-bit string read",
         [&] {
             String16 t = kAB;
             *s >> t;
             EXPECT_EQ(kAB, t);
         },
         {"WARN: Invalid or closed Socket",
          "WARN: Error while reading UNICODE string from socket"}},
    };
    // Discards whatever was logged up to here, so that the first case is compared with its own
    // lines only.
    log.lines();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.op();
        EXPECT_EQ(c.lines, log.lines());
    }
    EXPECT_TRUE(test::seesEnd(pair.peer.get()));
}

// Having no socket differs from having a closed one: bool and char writes and char reads now warn
// too, and a string write logs one line instead of two.
TEST_F(StreamSocketTest, AStreamWithoutASocketWarnsOnEveryOperation) {
    ref_ptr<StreamSocket> s = new StreamSocket(nullptr);
    int i = 5;
    bool b = true;
    char c = 'c';
    std::string t = "t";
    *s << 1 << true << 'x' << std::string("abc");
    *s >> i >> b >> c >> t;
    EXPECT_FALSE(b);
    EXPECT_EQ('c', c);
    EXPECT_EQ("t", t);
    EXPECT_EQ((std::vector<std::string>{
                  "WARN: Invalid or closed Socket",
                  "WARN: Could not write to the socket",
                  "WARN: Could not write to the socket",
                  "WARN: Invalid or closed Socket",
                  "WARN: Invalid or closed Socket",
                  "WARN: Could not read from the socket",
                  "WARN: Could not read from the socket",
                  "WARN: Invalid or closed Socket",
                  "WARN: Error while reading string from socket",
              }),
              log.lines());
}

// A peer that goes away in the middle of a value: the read comes back short,
// the socket is closed and (since it is closed) nothing more is logged for a
// number; a string read reports its failure and keeps the target.
TEST_F(StreamSocketTest, PeerDisappearingMidValue) {
    // Two of the four bytes an int needs. Closing the peer next makes the read meet the end of the
    // stream instead of waiting for the rest.
    writeAll(pair.peer.get(), bytes({0x00, 0x01}));
    pair.peer.reset();
    int value = 0;
    *stream >> value;
    EXPECT_TRUE(pair.socket->isClosed());
    EXPECT_TRUE(log.lines().empty());
    *stream >> value;
    // The first read closed the socket without a word; the second finds it closed already, and
    // that is what gets logged.
    EXPECT_EQ(std::vector<std::string>{"WARN: Invalid or closed Socket"}, log.lines());
}

TEST_F(StreamSocketTest, PeerDisappearingMidString) {
    struct Case {
        const char* what;
        std::string sent;
        std::vector<std::string> lines;
    } cases[] = {
        {"in the length", bytes({0, 0}), {"WARN: Error while reading string from socket"}},
        {"in the body",
         bytes({0, 0, 0, 10, 'a', 'b', 'c'}),
         {"WARN: Error while reading string from socket"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The failed read closes its socket, so each case needs a connection of its own; only the
        // fixture's listener is reused.
        test::ConnectedPair p = test::connectToRawPeer(listener);
        ref_ptr<StreamSocket> s = new StreamSocket(p.socket.get());
        writeAll(p.peer.get(), c.sent);
        p.peer.reset();
        std::string target = "keep";
        *s >> target;
        // The target survives even when part of the body has arrived: in the second case 3 of the
        // 10 announced bytes were received.
        EXPECT_EQ("keep", target);
        EXPECT_TRUE(p.socket->isClosed());
        EXPECT_EQ(c.lines, log.lines());
    }
}

// Lengths above the receive limit are refused before anything is allocated:
// the connection is closed and nothing more is read.
TEST_F(StreamSocketTest, AbsurdLengthsAreRefused) {
    // Asserted first because the message expected below spells out this number: 256 * 1024 * 1024
    // is 268435456.
    ASSERT_EQ(256u * 1024 * 1024, StreamSocket::GetMaxReceiveLength());
    // The length is taken as unsigned, so FF FF FF FF means 4294967295 and not -1.
    writeAll(pair.peer.get(), bytes({0xFF, 0xFF, 0xFF, 0xFF, 'x'}));
    std::string target = "keep";
    *stream >> target;
    EXPECT_EQ("keep", target);
    EXPECT_TRUE(pair.socket->isClosed());
    EXPECT_EQ((std::vector<std::string>{"WARN: Refused to receive 4294967295 bytes from the "
                                        "address 127.0.0.1: the limit is 268435456 bytes",
                                        "WARN: Error while reading string from socket"}),
              log.lines());
    // Closing a TCP socket with unread data, here the 'x', may reset the connection; seesEnd()
    // accepts a reset as well as an orderly end.
    EXPECT_TRUE(test::seesEnd(pair.peer.get()));
}

TEST_F(StreamSocketTest, TheReceiveLimitIsASetting) {
    // The limit is static and would outlast this test. The old value is read when this object is
    // built, so it must come before the change below; the destructor puts it back however the test
    // ends.
    struct Restore {
        unsigned int limit = StreamSocket::GetMaxReceiveLength();
        ~Restore() { StreamSocket::SetMaxReceiveLength(limit); }
    } restore;
    StreamSocket::SetMaxReceiveLength(4);
    // The limit is inclusive and counts bytes: the first string's 2 units are exactly 4 bytes and
    // pass. The second announces 5 and is refused on its length alone, with no body sent.
    writeAll(pair.peer.get(), bytes({0, 0, 0, 4, 0x41, 0, 0x42, 0, 0, 0, 0, 5}));
    String16 units;
    std::string text = "keep";
    *stream >> units >> text;
    EXPECT_EQ(kAB, units);  // at the limit
    EXPECT_EQ("keep", text);
    EXPECT_EQ((std::vector<std::string>{"WARN: Refused to receive 5 bytes from the address "
                                        "127.0.0.1: the limit is 4 bytes",
                                        "WARN: Error while reading string from socket"}),
              log.lines());
}

// A large string arrives whole (read in pieces as it comes).
TEST_F(StreamSocketTest, LargeStringsTravelWhole) {
    std::string big(3 * 1024 * 1024 + 17, '\0');
    // The pattern repeats only every 256 bytes, so pieces that were swapped or shifted by any
    // other distance would show.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    // The length prefix 00 30 00 11 is 3145745, that is 3 * 1024 * 1024 + 17.
    std::string wire = bytes({0, 0x30, 0, 0x11}) + big;
    // Sent from a second thread because the text can exceed what the socket buffers hold; a single
    // thread could block in the send and never reach the read.
    std::thread writer([&] { writeAll(pair.peer.get(), wire); });
    std::string got;
    *stream >> got;
    writer.join();
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of text.
    EXPECT_TRUE(got == big);
}

// Sends three raw bytes with no length, so both sides must agree on the count. It also records
// whether the archive it was given was null.
class Point : public Serializable {
  public:
    void serialize(Archive* archive) const override {
        sawNull = archive == nullptr;
        if (archive) archive->write(data, 3);
    }
    void deserialize(Archive* archive) override {
        sawNull = archive == nullptr;
        if (archive) archive->read(data, 3);
    }
    char data[3] = {'p', 'q', 'r'};
    // Mutable because serialize() is const. It is overwritten on each call and so tells only about
    // the latest one.
    mutable bool sawNull = false;
};

TEST_F(StreamSocketTest, SerializableObjectsWriteThemselvesUnframed) {
    Point point;
    *stream << &point;
    EXPECT_EQ("pqr", readUpTo(pair.peer.get(), 3));
    writeAll(pair.peer.get(), "xyz");
    *stream >> &point;
    // The array has no terminator, so the length is given explicitly.
    EXPECT_EQ("xyz", std::string(point.data, 3));
    EXPECT_FALSE(point.sawNull);

    *stream << static_cast<const Serializable*>(nullptr);
    *stream >> static_cast<Serializable*>(nullptr);
    // A null object is only warned about, in either direction.
    EXPECT_EQ((std::vector<std::string>{"WARN: Attempt to serialize invalid object",
                                        "WARN: Could not deserialize to null object"}),
              log.lines());

    ref_ptr<StreamSocket> none = new StreamSocket(nullptr);
    *none << &point;
    // Without a socket the object is still called, with a null archive, so implementations of
    // serialize() have to check the pointer before using it.
    EXPECT_TRUE(point.sawNull);
}

}  // namespace
}  // namespace base
}  // namespace zolvi
