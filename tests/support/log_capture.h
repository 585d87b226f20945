// log_capture.h: collects the lines the library writes to its log during a
// test.
#ifndef ZOLVI_TESTS_SUPPORT_LOG_CAPTURE_H
#define ZOLVI_TESTS_SUPPORT_LOG_CAPTURE_H

#include <string>
#include <vector>

#include "zolvi/base/Notify.h"

namespace zolvi {
namespace test {

// While alive, messages up to NOTICE go to the in-memory buffer; lines()
// returns those written since construction (or the previous lines() call).
// The destructor sends the log back to standard output and error.
class LogCapture {
  public:
    LogCapture() : _level(base::getNotifyLevel()) {
        base::setNotifyLevel(base::NOTICE);
        base::setNotifyOutputBuffer(base::BUFFER);
        _seen = base::getNotificationBuffer().size();
    }
    ~LogCapture() {
        base::setNotifyOutputBuffer(base::STDOUT_STDERR);
        base::setNotifyLevel(_level);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() {
        std::string all = base::getNotificationBuffer();
        std::vector<std::string> result;
        std::size_t start = _seen;
        while (start < all.size()) {
            std::size_t end = all.find('\n', start);
            if (end == std::string::npos) end = all.size();
            result.push_back(all.substr(start, end - start));
            start = end + 1;
        }
        _seen = all.size();
        return result;
    }

  private:
    base::NotifySeverity _level;
    std::size_t _seen;
};

}  // namespace test
}  // namespace zolvi

#endif  // ZOLVI_TESTS_SUPPORT_LOG_CAPTURE_H
