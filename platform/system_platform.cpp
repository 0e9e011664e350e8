// The platform of the shipped programs: the system's own.
#include "platform/native_platform.h"

std::unique_ptr<Platform> NewSystemPlatform() { return std::make_unique<NativePlatform>(); }
