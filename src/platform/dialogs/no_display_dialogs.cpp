// Without a display there are no desktop dialogs to offer.
#include "platform/dialogs/dialogs.h"

namespace platform::dialogs {

std::shared_ptr<DialogService> desktop_dialogs() { return nullptr; }

}  // namespace platform::dialogs
