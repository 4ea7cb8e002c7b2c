// The operating-system code of the statistics reports: major and minor
// version, service-pack text, "64" or "32" and the code-page class, written
// one after the other ("611640" for Windows 7 SP1, 64-bit, code page 936).
#pragma once

#include <cstdint>
#include <string>

// Replaces `out` with the code; the result of GetNtVersionNumbers.
bool GetOsCode(std::string& out);

// The version numbers of the running system; false when they could not be
// obtained (both 9 when the system library is missing, untouched when it lacks
// the version export).
bool GetNtVersionNumbers(std::int32_t& major, std::int32_t& minor);

// Replaces `out` with the service-pack major number as decimal text; "0" and
// false when the system does not answer.
bool GetServicePackText(std::string& out);

// Replaces `out` with the class of the ANSI code page: "0" for the Chinese
// code pages, "1" for 1252, "2" for every other.
void GetCodePageClass(std::string& out);
