// Paths as the finder composes them: a name added to a directory, a
// relative path made whole.
#pragma once

#include <cstddef>
#include <string>

#include "platform/platform.h"

// A separator goes between directory and name unless the directory ends in
// one; an empty directory gets one too.
bool NeedsSeparator(const char* dir, size_t dirLength);
// Adds name to path, with a separator between them where one is needed.
void AppendName(std::string* path, const std::string& name);
// Makes a relative path whole, from the current directory; the failure of
// reading that (kNoMemory when memory is short) leaves the path as it was.
Status MakeAbsolute(Platform& platform, std::string* path);
