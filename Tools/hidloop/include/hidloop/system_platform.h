// The platform of the machine the tool was built for: Windows or hidapi.
#pragma once

#include "hidloop/platform.h"

namespace trelvan::hidloop {

Platform &system_platform();

}  // namespace trelvan::hidloop
