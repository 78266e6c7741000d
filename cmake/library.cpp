// libravlo: the sources live in the layers' libraries. This unit names the facade, which draws it (and,
// through it, the engine and the pipelines) out of its library into libravlo.
#include "interface/RavloWrapper.h"

namespace {
__attribute__((used)) android::status_t (android::RavloWrapper::*const kFacade)(
    const android::sp<android::RavloWrapperListener>&) = &android::RavloWrapper::setListener;
}  // namespace
