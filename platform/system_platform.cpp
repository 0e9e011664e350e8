// The platform of the shipped programs: the system's own.
#ifdef _WIN32
#include "platform/win32_internal.h"
using SystemPlatform = Win32Platform;
#else
#include "platform/posix_internal.h"
using SystemPlatform = PosixPlatform;
#endif

std::unique_ptr<Platform> NewSystemPlatform() { return std::make_unique<SystemPlatform>(); }
