// TlsContext.cpp: the settings of one side's TLS connections, made by
// tls_platform.h.
#include "zolvi/base/TlsContext.h"

#include <cerrno>

#include "core/report.h"
#include "net/tls_platform.h"

namespace zolvi {
namespace base {

TlsContext::TlsContext() = default;

TlsContext::TlsContext(const TlsContext& other) : Referenced(other), _state(other._state) {}

TlsContext& TlsContext::operator=(const TlsContext& other) {
    Referenced::operator=(other);
    _state = other._state;
    return *this;
}

TlsContext::~TlsContext() = default;

bool TlsContext::create(Side side, const TlsOptions& options) {
    // A context is made once: a second create answers false and leaves the state already in place
    // untouched. After a failed create the state is null, so create may be tried again.
    if (_state) {
        detail::reportFailure(WARN, EINVAL, "WARN: TlsContext created already. Could not create.");
        return false;
    }
    // MakeTlsContext has reported its own loading failures by now, so a null answer is only turned
    // into false.
    _state = detail::MakeTlsContext(side == SERVER, options);
    return _state != nullptr;
}

bool TlsContext::isCreated() const { return _state != nullptr; }

TlsContext::Side TlsContext::getSide() const {
    // An object without a state also answers CLIENT, so only isCreated tells the two apart.
    return _state && detail::IsServerContext(*_state) ? SERVER : CLIENT;
}

}  // namespace base
}  // namespace zolvi
