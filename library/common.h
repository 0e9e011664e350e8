// Fatal termination and small helpers shared by the finder.
#pragma once

#include <cstdint>
#include <string>

#include "platform/status.h"

// A termination handler returns a text for the termination log, or nullptr.
typedef const char* (*TTerminationHandler)();

// Ends a program that cannot go on: writes the report to standard output,
// "[EXECUTION ERROR]" and the texts up to the terminating nullptr, then ends
// the process with code. A call made while one is under way (from a
// termination handler) reports a recursive shutdown and exits -128. code is
// taken as a signed 8-bit value (-128 to 127). Called only by a program's
// entry point, once what the program owned has been released.
[[noreturn]] void ExitProgram(int code, ...);
// The same, first running the count handlers that the entry point hands
// over (the last of them first); their texts follow the report under
// "[PROGRAM TERMINATION LOG]" when any returns one.
[[noreturn]] void ExitProgramWith(const TTerminationHandler* handlers, int count, int code, ...);

// Text to standard output; nullptr writes nothing.
void PrintText(const char* text);
// As PrintText, then a line feed unless the text already ends in one.
void PrintLine(const char* text);

// AllocBlocks(count, void** dest1, size_t size1, void** dest2, size_t size2, ...)
// Allocates every block or none (malloc: the owner frees each): ok when it
// obtained all count; else kNoMemory, once it has released what it
// obtained and left nullptr in every destination it wrote (no freed pointer
// stays behind; the destinations after the failed one are left alone).
Status AllocBlocks(int count, ...);

// Copies path into dest up to its last separator (exclusive): "" when there
// is none. dest must hold the whole path. Returns dest.
char* GetFileDir(const char* path, char* dest);

// A size in binary units with one decimal: "5.2 MiB" (KiB, MiB, GiB, TiB,
// PiB, EiB); below 1 KiB the bytes: "512 bytes".
std::string BytesInUnits(uint64_t bytes);
// A size as people read it: the bytes, and from 1 KiB on the units beside
// them: "5500000 bytes (5.2 MiB)".
std::string BytesForPeople(uint64_t bytes);
