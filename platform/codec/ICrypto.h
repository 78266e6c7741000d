// ICrypto: the platform's content-decryption interface. The host has no decryption: it is declared so
// that a codec can be configured with a null crypto object, and a non-null one is refused.
#pragma once

#include <utils/RefBase.h>

namespace android {

class ICrypto : public RefBase {
protected:
    ~ICrypto() override = default;
};

}  // namespace android
